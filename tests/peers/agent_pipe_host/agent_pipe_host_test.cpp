// agent_pipe_host as the desktop app's tests use it: a child process serving
// the real pipe server on a socket in a temporary directory, clients in
// child processes (tests/peers/desktop_client.py with an audit session of
// their own, in a local user session of the fake login manager on a private
// system bus), scenes asked for over its control socket (scene.py).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/service_peer.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

using namespace std::chrono_literals;
using vpntolvek::platform::testing::BackgroundProgram;
using vpntolvek::platform::testing::run_program;
using vpntolvek::platform::testing::TempDir;

// Runs the pipe host as a child process and checks what its clients, its record file and its exit
// code show. Host sets up a temporary directory, a private bus and the fake login manager, then
// starts the program and waits for its ready line; only after that can clients connect or scenes
// be asked for. Tests read client output line by line, so each read uses up lines and the order of
// the checks matters. The last test needs no Host, since its scripts fail before anything is
// served.
const std::string kPeers = VT_PEERS_DIR;
const std::string kScript = kPeers + "/agent_pipe_host/published.json";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The description is pasted in as raw JSON, so the caller passes either a quoted string with its
// quotes or the bare word null. The request id is put between quotes here.
std::string create_command(std::string_view request_id, std::string_view description) {
  return R"({"type":"resource_command","payload":{"type":"create","payload":{"request_id":")" + std::string(request_id) +
         R"(","expected_namespace_generation":5,"display_name":"Nova câmera","label":"nova","origin_scheme":"https",)"
         R"("origin_host":"127.0.0.2","origin_port":8443,"description":)" +
         std::string(description) + "}}}";
}

// Member order matters. The paths and the bus are built from `dir`, so it comes first; destruction
// runs the other way, so the handles of the host and the login manager go before the bus and the
// directory they use.
struct Host {
  TempDir dir{"vt-agent-pipe-host"};
  std::filesystem::path socket = dir.path() / "VpnTolvek.Desktop.v1";
  std::filesystem::path control = dir.path() / "control";
  std::filesystem::path record = dir.path() / "record.jsonl";
  std::filesystem::path systemd = dir.path() / "systemd1.script";
  std::filesystem::path sessions = dir.path() / "sessions";
  vpntolvek::platform::testing::PrivateSystemBus bus{dir.path() / "bus"};
  std::unique_ptr<BackgroundProgram> login1;
  std::unique_ptr<BackgroundProgram> program;
  // The host's first output line, or empty if none came; tests assert it before they use the host.
  std::optional<std::string> ready;

  // `from_session`: started by a process inside an audit session of its own,
  // as from a test runner in a login.
  explicit Host(const std::string& script = kScript, bool from_session = false,
                 const std::string& host_program = ::vpntolvek::testing::in_build(VT_AGENT_PIPE_HOST)) {
    // The name c0 is the one client() passes in VT_FAKE_LOGIN_SESSION, so the two have to change
    // together.
    vpntolvek::platform::testing::write_text(sessions, "c0 0 local user\n");
    login1 = bus.start_service(VT_BINARY_DIR + "/tests/peers/fake_login1/fake_login1", {sessions.string()});
    EXPECT_TRUE(login1) << "the fake login manager did not start";
    std::vector<std::string> args{socket.string(), script, "--control", control.string(), "--record",
                                  record.string(), "--systemd-script", systemd.string()};
    if (from_session) {
      // With -c, Python's sys.argv is "-c" followed by the rest, so sys.argv[1] is the host
      // program and sys.argv[1:] its full argument list. Writing a login uid gives the process an
      // audit session, which the host then has to leave. execv keeps the process id, so
      // program->pid() is still the host's.
      args.insert(args.begin(), {"-c",
                                 "import os, sys\n"
                                 "open('/proc/self/loginuid', 'w').write('0')\n"
                                 "os.execv(sys.argv[1], sys.argv[1:])\n",
                                 ::vpntolvek::testing::in_build(VT_AGENT_PIPE_HOST)});
      program = std::make_unique<BackgroundProgram>(VT_PYTHON, args);
    } else {
      program = std::make_unique<BackgroundProgram>(host_program, args);
    }
    // The host prints this line after binding the pipe and the control socket, so callers can
    // connect at once without retrying.
    ready = program->read_line(30s);
  }

  // env sets the session variable and then becomes Python. The caller's options go last, after the
  // fixed arguments of the connect command.
  std::unique_ptr<BackgroundProgram> client(std::vector<std::string> options) const {
    std::vector<std::string> args{"VT_FAKE_LOGIN_SESSION=c0", VT_PYTHON, kPeers + "/desktop_client.py", "connect",
                                  socket.string(), "--own-session", "--read-timeout", "30"};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<BackgroundProgram>("/usr/bin/env", args);
  }

  // Returns the host's answer without its line feed. The exit code is not looked at: a failed run
  // shows up as an answer that differs from the expected one.
  std::string scene(const std::string& name) const {
    auto outcome = run_program(VT_PYTHON, {kPeers + "/agent_pipe_host/scene.py", control.string(), name}, std::nullopt,
                               {}, 30s);
    return outcome.out.substr(0, outcome.out.find('\n'));
  }

  // SIGTERM, then the exit code once its output has ended.
  int terminate() {
    auto kill = run_program("/bin/kill", {"-TERM", std::to_string(program->pid())}, std::nullopt, {}, 10s);
    EXPECT_EQ(kill.exit_code, 0) << kill.err;
    // Reading to the end of the output waits for the host to finish by itself before stop() is
    // asked for the exit code.
    while (program->read_line(30s)) {
    }
    return program->stop();
  }
};

// The first frame line that starts with `prefix`; the pushes of the current
// values that every new connection gets come in no fixed order.
std::optional<std::string> frame_starting(BackgroundProgram& client, std::string_view prefix) {
  // Skipped lines are gone, so a caller looking for several frames must ask for them in the order
  // they arrive. The result is empty when the output ends, a read times out, or 16 lines pass
  // without a match.
  for (int i = 0; i < 16; ++i) {
    auto line = client.read_line(30s);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

// Both prefixes leave two objects open, the outer one and "frame", so the full frames expected
// below end with two more closing braces than their payload needs.
constexpr std::string_view kEvent = R"({"frame":{"type":"event","payload":)";
constexpr std::string_view kResource = R"({"frame":{"type":"resource_event","payload":)";

TEST(AgentPipeHost, ServesTheScriptedStateAndRecordsTheCreateAsReceived) {
  Host host;
  ASSERT_TRUE(host.ready);
  // The comma after the process id makes the match exact: without it, 412 would also match 4123.
  EXPECT_TRUE(host.ready->starts_with(R"({"ready":true,"pid":)" + std::to_string(host.program->pid()) + ","))
      << *host.ready;
  // The host writes this file before it prints the ready line, so it can be read without waiting.
  EXPECT_EQ(read_all(host.systemd), "active " + std::to_string(host.program->pid()) + "\n")
      << "fake_systemd1 names this process as the service's main process";

  const std::string request = "11111111-1111-4111-8111-111111111111";
  auto client = host.client({"--command", create_command(request, R"("Entrada")")});
  // Plain read_line here, not frame_starting, because the hello has to be the very first frame and
  // the operational snapshot the second.
  EXPECT_EQ(client->read_line(30s),
            R"({"frame":{"type":"server_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}}})");
  auto operational = client->read_line(30s);
  ASSERT_TRUE(operational);
  EXPECT_NE(operational->find(R"("remote":{"sequence":1,)"), std::string::npos) << *operational;
  EXPECT_NE(operational->find(R"("address":{"type":"https","host":"ctr-1042.dralvex.tolvek.app"})"), std::string::npos);
  EXPECT_NE(operational->find(R"("transport":{"state":"connected")"), std::string::npos);

  // This operation id comes from the script's queued reply, not from the request, so it shows that
  // the answer went through the scripted coordinator.
  EXPECT_EQ(frame_starting(*client, std::string(kResource) + R"({"type":"operation_accepted")"),
            std::string(kResource) + R"({"type":"operation_accepted","payload":{"request_id":")" + request +
                R"(","operation_ids":["0d9c8b7a-6f5e-4d3c-8b2a-190807060501"]}}}})");
  client->stop();

  // The coordinator got the form's fields unchanged, under an operation id of its own.
  const std::string recorded = read_all(host.record);
  // The server's log lines go to the same file, so the mutation is searched for and not expected
  // on the first line.
  const auto at = recorded.find(R"({"mutation":{"kind":"create","operation_id":")");
  ASSERT_NE(at, std::string::npos) << recorded;
  const auto line = recorded.substr(at, recorded.find('\n', at) - at);
  // The comparison starts at the quote that closes the operation id, which leaves the id itself
  // out. The two closing braces end the mutation and the object around it.
  EXPECT_EQ(line.substr(line.find(R"(","expected_namespace_generation")")),
            R"(","expected_namespace_generation":5,"display_name":"Nova câmera","label":"nova","origin_scheme":"https",)"
            R"("origin_host":"127.0.0.2","origin_port":8443,"description":"Entrada"}})");
}

// The hello names the build's own version: a build of another version (the
// next build's version object) says so on the pipe, which is what the app
// compares with its own to offer the newer copy.
TEST(AgentPipeHost, TheHelloNamesTheBuildsVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {::vpntolvek::testing::in_build(VT_AGENT_PIPE_HOST), VT_PROJECT_VERSION},
      {::vpntolvek::testing::in_build(VT_AGENT_PIPE_HOST_NEXT), VT_NEXT_VERSION},
  };
  for (const auto& [program, version] : cases) {
    // A new Host for each build gives it its own directory, sockets and bus; the one before is
    // destroyed at the end of its round.
    Host host(kScript, false, program);
    ASSERT_TRUE(host.ready) << program;
    auto client = host.client({});
    EXPECT_EQ(client->read_line(30s), R"({"frame":{"type":"server_hello","payload":{"protocol_version":5,"binary_version":")" +
                                          version + R"("}}})")
        << program;
    client->stop();
  }
}

TEST(AgentPipeHost, ScenesChangeWhatTheConnectionsSee) {
  Host host;
  ASSERT_TRUE(host.ready);
  auto watcher = host.client({});
  // Using up the starting lifecycle push proves that the watcher is connected, and keeps the later
  // search for the same prefix from returning the starting value instead of the restricted one.
  ASSERT_TRUE(frame_starting(*watcher, std::string(kEvent) + R"({"type":"dralvex_state_changed")"));

  struct Case {
    std::string scene, answer;
  };
  // The scenes build on each other in this order. "bad" is in the script but has a step that
  // cannot be applied, so it answers "failed" with the reason; "nobody" is not in the script at
  // all.
  for (const Case& c : {Case{"restricted", "applied restricted"}, Case{"create_applied", "applied create_applied"},
                        Case{"reconnecting", "applied reconnecting"},
                        Case{"bad", "failed bad: unknown transport state sideways"},
                        Case{"nobody", "unknown nobody"}}) {
    EXPECT_EQ(host.scene(c.scene), c.answer);
  }
  // The frames pushed while the scenes ran are read only now. The two searches move forward
  // through the same output, so the management frame must come after this one.
  EXPECT_EQ(frame_starting(*watcher, std::string(kEvent) + R"({"type":"dralvex_state_changed")"),
            std::string(kEvent) +
                R"({"type":"dralvex_state_changed","payload":{"request_id":null,"snapshot":{"revision":8,"state":{"type":"restricted","payload":{"contract_id":1042,"reason":"restricted"}}}}}}})");

  EXPECT_EQ(frame_starting(*watcher, std::string(kResource) + R"({"type":"management_changed")"),
            std::string(kResource) +
                R"({"type":"management_changed","payload":{"projection_generation":9,"online":true,"capable":true}}}})");

  // The scripted answer serves the first create only; the next gets an id
  // of the coordinator's, and after "offline" the refusal.
  auto twice = host.client({"--command", create_command("22222222-2222-4222-8222-222222222221", "null"), "--command",
                            create_command("22222222-2222-4222-8222-222222222222", "null")});
  // The first create takes the one queued reply; the second finds the queue empty and gets a
  // random id. Both go over one connection, which keeps their order certain.
  auto first = frame_starting(*twice, std::string(kResource) + R"({"type":"operation_accepted")");
  auto second = frame_starting(*twice, std::string(kResource) + R"({"type":"operation_accepted")");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("0d9c8b7a-6f5e-4d3c-8b2a-190807060501"), std::string::npos) << *first;
  EXPECT_EQ(second->find("0d9c8b7a-6f5e-4d3c-8b2a-190807060501"), std::string::npos) << *second;
  // The answer is sent after the scene's steps have been applied, so the client started next meets
  // the offline state.
  EXPECT_EQ(host.scene("offline"), "applied offline");
  auto refused = host.client({"--command", create_command("33333333-3333-4333-8333-333333333333", "null")});
  EXPECT_EQ(frame_starting(*refused, std::string(kResource) + R"({"type":"command_rejected")"),
            std::string(kResource) +
                R"({"type":"command_rejected","payload":{"request_id":"33333333-3333-4333-8333-333333333333","code":"resource_management_offline"}}}})");
}

TEST(AgentPipeHost, SigtermEndsTheServerAndItsConnectionsWithZero) {
  Host host;
  ASSERT_TRUE(host.ready);
  auto client = host.client({});
  // Waiting for a first line makes sure the connection is being served before the signal is sent;
  // otherwise its closing would not be tested.
  ASSERT_TRUE(client->read_line(30s));
  EXPECT_EQ(host.terminate(), 0);
  EXPECT_TRUE(frame_starting(*client, R"({"end":"closed"})"));
}

// The desktop app's check of its server (root, outside any audit session,
// the unit's main process as the service manager names it) passes.
TEST(AgentPipeHost, PassesTheAppsCheckOfTheServiceProcess) {
  Host host(kScript, /*from_session=*/true);
  ASSERT_TRUE(host.ready);
  // 4294967295 is the largest 32-bit unsigned number, the kernel's value for an unset audit
  // session. It shows that the host left the session it was started in, and "elevated" that it
  // runs as root.
  EXPECT_TRUE(host.ready->ends_with(R"(,"elevated":true,"sessionid":4294967295})")) << *host.ready;

  // Started after the ready line, because the host writes the process id into this script file
  // before printing it.
  auto systemd = host.bus.start_service(VT_BINARY_DIR + "/tests/peers/fake_systemd1/fake_systemd1", {host.systemd.string()});
  ASSERT_TRUE(systemd);

  vpntolvek::async::Runtime runtime{vpntolvek::async::RuntimeOptions{.worker_threads = 1}};
  auto connection = vpntolvek::platform::connect_local_now(runtime.executor(), host.socket);
  ASSERT_TRUE(connection);
  // The check works on the open connection's own handle, so the connection is closed only
  // afterwards.
  auto checked = vpntolvek::platform::validate_service_peer(connection->native_handle(),
                                                            vpntolvek::platform::kAgentServiceUnit,
                                                            vpntolvek::platform::system_service_manager());
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message());
  connection->close();
}

TEST(AgentPipeHost, ABadScriptIsRefusedWithItsReason) {
  TempDir dir("vt-agent-pipe-host-bad");
  struct Case {
    std::string text, reason;
  };
  // The cases fail at different stages: "[" in the JSON parser; a missing type, an unknown type, a
  // missing member and a nameless scene while the script is read; "sideways" and the overview only
  // when the start steps are applied. The overview is well formed but refused, as no
  // dralvex_session step came before it.
  for (const Case& c : {
           Case{"[", "EOF while parsing"},
           Case{R"({"start":[{"state":{"type":"unauthenticated"}}]})", R"(a step without a "type")"},
           Case{R"({"start":[{"type":"teleport"}]})", R"(unknown step type "teleport")"},
           Case{R"({"start":[{"type":"auth"}]})", R"(step "auth": a member is missing)"},
           Case{R"({"start":[{"type":"transport_state","state":"sideways"}]})", "start: unknown transport state sideways"},
           Case{R"({"start":[{"type":"dralvex_overview","sequence":1,"overview":{"contract_id":1,"policy_generation":1,"reason":null,"resource":null}}]})",
                "the overview was not taken"},
           Case{R"({"scenes":[{"steps":[]}]})", "a scene without a name"},
       }) {
    SCOPED_TRACE(c.text);
    const auto script = dir.path() / "script.json";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the host starts. Truncating clears the previous case from the shared path.
    std::ofstream(script, std::ios::trunc) << c.text;
    auto outcome = run_program(::vpntolvek::testing::in_build(VT_AGENT_PIPE_HOST), {(dir.path() / "sock").string(), script.string()}, std::nullopt, {},
                               30s);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    // Empty output means the ready line was never printed, so nobody waiting for it would take the
    // host as started.
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
