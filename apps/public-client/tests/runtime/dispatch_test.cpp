/*
 * Checks what the agent prints, returns and leaves on disk for its command flags, mostly by
 * running the built program as a child with a chosen environment. The first two tests call
 * format_update_check_report directly; the others start the program and look at its output, exit
 * code or files. Tests that need a folder tree make a temporary one and pass it in through
 * VPNTOLVEK_SYSTEM_ROOT or CLIENT_PRODUCT_DATA_DIR, which keeps them independent of each other.
 * With usable settings --debug does not return, so those tests run it in the background and wait
 * for its log file before they touch the socket.
 */
#include "runtime/dispatch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vpntolvek/platform/testing.hpp"

#include <map>
#include <string>
#include <vector>

#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace {

// A live process the agent may pin: the test itself, the agent's parent.
std::string test_pid() { return std::to_string(vpntolvek::platform::current_process_id()); }

using vpntolvek::runtime::format_update_check_report;
namespace update_check = vpntolvek::runtime::update_check;

TEST(UpdateCheckReport, UpToDateIsOneLine) {
  // The closing newline is part of the report itself, here and in the longer form below.
  EXPECT_EQ(format_update_check_report("0.1.101", update_check::UpToDate{.version = "0.1.101", .release_id = "r-42"}),
            "VPN Tolvek Client is up to date. Current version: 0.1.101. Latest release: 0.1.101 (r-42)\n");
}

// The current version, 0.1.101, has no place in this form: the version in brackets belongs to the
// release that is ready.
TEST(UpdateCheckReport, UpdateReadyIsThreeLines) {
  const update_check::UpdateReady ready{
      .release_id = "r-43",
      .version = "0.1.102",
      .bytes = 10485760,
      .bundle_path = "/var/lib/vpntolvek/downloads/r-43/bundle.zip",
      .manifest_path = "/var/lib/vpntolvek/downloads/r-43/manifest.json",
  };
  // The size appears as plain digits without a unit or separators.
  EXPECT_EQ(format_update_check_report("0.1.101", ready),
            "VPN Tolvek Client update ready. Release: r-43 (0.1.102). Bytes: 10485760.\n"
            "Bundle: /var/lib/vpntolvek/downloads/r-43/bundle.zip\n"
            "Manifest: /var/lib/vpntolvek/downloads/r-43/manifest.json\n");
}

// Runs the built agent as a child process with exactly the environment `env`.
vpntolvek::platform::testing::ProgramOutcome run_agent(const std::vector<std::string>& args,
                                                       const std::map<std::string, std::string>& env) {
  // Because the environment is replaced and not extended, a CLIENT_ variable set in the shell that
  // runs the tests cannot change a result.
  return vpntolvek::platform::testing::run_program(std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek", args,
                                                   env);
}

TEST(Dispatch, SelfCheckWithAValidEnvironmentPrintsNothing) {
  // Both elements spell out their map type, since the braced list must deduce a single element
  // type. The empty map shows that the defaults alone pass; " 12 " shows that spaces around a
  // number are tolerated.
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"CLIENT_MAX_TUNNEL_STREAMS", " 12 "},
                                                             {"CLIENT_STANDARD_AUTHORIZE_URL",
                                                              "http://localhost:8080/authorize"}}}) {
    const auto r = run_agent({"--self-check"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(Dispatch, SelfCheckReportsTheConfigurationError) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Unset and empty differ: an absent variable falls back to a default, while one that is set but
  // blank is an error, and three spaces count as blank. A single cause is printed without a
  // number, indented by four spaces; the pipe error further down has more than one and numbers
  // them from 0.
  const Case cases[] = {
      {{{"CLIENT_MAX_TUNNEL_STREAMS", "   "}}, "Error: CLIENT_MAX_TUNNEL_STREAMS must not be empty when set\n"},
      {{{"CLIENT_MAX_TUNNEL_STREAMS", ""}}, "Error: CLIENT_MAX_TUNNEL_STREAMS must not be empty when set\n"},
      {{{"CLIENT_UPDATE_CHANNEL", "\xff"}},
       "Error: failed to read CLIENT_UPDATE_CHANNEL\n\nCaused by:\n    environment variable was not valid unicode\n"},
      {{{"CLIENT_MAX_TUNNEL_STREAMS", "5x"}},
       "Error: CLIENT_MAX_TUNNEL_STREAMS must be an unsigned integer\n\nCaused by:\n    invalid digit found in string\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent({"--self-check"}, c.env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(Dispatch, DebugFailsOnAnInvalidSettingBeforeAnythingElse) {
  // Only the bad setting makes this run end by itself, which is why the waiting run_agent can be
  // used with --debug here.
  const auto invalid = run_agent({"--debug"}, {{"CLIENT_STANDARD_TOKEN_URL", "http://example.com/oauth/token"}});
  EXPECT_EQ(invalid.err, "Error: CLIENT_STANDARD_TOKEN_URL must be an HTTP(S) endpoint at /oauth/token\n");
  EXPECT_EQ(invalid.exit_code, 1);

}

// The foreground client in a temporary system root: it prints nothing and runs
// until killed; a second agent finds the pipe taken and says so.
TEST(Dispatch, DebugRunsQuietlyAndASecondAgentCannotBindThePipe) {
  vpntolvek::platform::testing::TempDir dir("vt-dispatch-debug");
  // The test lays out run and var/lib itself; the agent adds its own vpntolvek folders beneath
  // them.
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::create_directories(dir.path() / "var/lib");
  const std::map<std::string, std::string> env{{"VPNTOLVEK_SYSTEM_ROOT", dir.path().string()}};
  const std::string agent = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek";
  // Declared after dir, so it is destroyed first and the folder outlives the agent that works in
  // it.
  vpntolvek::platform::testing::BackgroundProgram first(agent, {"--debug"}, env);
  const auto socket = dir.path() / "run/vpntolvek/VpnTolvek.Desktop.v1";
  const auto log = dir.path() / "var/lib/vpntolvek/logs/client.log";
  // Polls for the start-up line, bounded.
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The poll gives up after 1000 waits of 10 ms, about ten seconds, without failing by itself.
  // Stopping here keeps the second agent from being started when no first one holds the socket.
  ASSERT_TRUE(std::filesystem::exists(socket));
  // The same environment gives the same root and so the same socket path, which is what makes the
  // two agents collide.
  const auto second = vpntolvek::platform::testing::run_program(agent, {"--debug"}, env);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  // rfind with start 0 matches only at the beginning, so this is a prefix check; causes after the
  // first are left open.
  EXPECT_EQ(second.err.rfind("Error: failed to bind desktop named pipe\n\nCaused by:\n"
                             "    0: failed to create initial desktop named pipe\n", 0), 0u)
      << second.err;
  EXPECT_EQ(first.read_line(std::chrono::milliseconds(50)), std::nullopt);  // nothing on the console
  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  // The leading space and the closing newline are part of the search, so a longer category name
  // that merely begins this way would not match. The fresh root holds no credential, hence this
  // category.
  EXPECT_NE(lines.str().find(" auth_diagnostic category=startup_credential_missing\n"), std::string::npos);
}

// Another account owns the folder above the system root and swaps the root
// for a link to a folder only root may use: the agent refuses to start, and
// neither its log nor its pipe is made in that folder.
TEST(Dispatch, DebugRefusesASystemRootAnotherUserCanRedirect) {
  namespace fs = std::filesystem;
  namespace pt = vpntolvek::platform::testing;
  pt::TempDir dir("vt-dispatch-links");
  const auto theirs = dir.path() / "nobody";
  const auto secret = dir.path() / "secret";
  fs::create_directories(theirs / "root/run");
  fs::create_directories(theirs / "root/var/lib");
  fs::create_directories(secret / "run");
  fs::create_directories(secret / "var/lib");
  // The other account must be able to pass through this folder to reach its own, while 0700 on the
  // next line shuts it out of secret.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(secret, fs::perms(0700));
  // Owning this folder is what lets the account rename and replace entries in it, even those made
  // by root. Giving a folder away needs root rights, so the test fails here without them.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // The swap runs in a child, because the test itself must keep its rights for the later checks.
  // The exit codes tell the steps apart: 2 for dropping root, 3 for the rename, 4 for the link.
  // Making the link needs no access to its target.
  const int swapper = pt::fork_child([&] {
    if (!pt::drop_root(65534)) return 2;
    std::error_code ec;
    fs::rename(theirs / "root", theirs / "old-root", ec);
    if (ec) return 3;
    fs::create_directory_symlink(secret, theirs / "root", ec);
    return ec ? 4 : 0;
  });
  // Waiting here means the link is in place before the agent starts, so the outcome does not hang
  // on timing.
  ASSERT_EQ(pt::wait_child(swapper), 0);

  const std::string agent = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek";
  const auto ran = pt::run_program(agent, {"--debug"}, pt::Environment{{"VPNTOLVEK_SYSTEM_ROOT", (theirs / "root").string()}},
                                   {}, std::chrono::seconds(20));
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_NE(ran.err.find("product data directory is not protected"), std::string::npos) << ran.err;
  // These checks use the real path of secret, not the link, so they show what would have been
  // written through it.
  EXPECT_FALSE(fs::exists(secret / "var/lib/vpntolvek/logs/client.log"));
  EXPECT_FALSE(fs::exists(secret / "var/lib/vpntolvek"));
  EXPECT_FALSE(fs::exists(secret / "run/vpntolvek"));
}

// The foreground client serves the desktop pipe: a local client with an
// audit session of its own, in a local user session as the login manager
// (a fake login1 on a private system bus) tells the agent, is answered.
TEST(Dispatch, DebugAnswersADesktopClient) {
  vpntolvek::platform::testing::TempDir dir("vt-dispatch-desktop");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::create_directories(dir.path() / "var/lib");
  vpntolvek::platform::testing::PrivateSystemBus bus(dir.path() / "bus");
  // The session id c0 must match VT_FAKE_LOGIN_SESSION in the client's command below.
  vpntolvek::platform::testing::write_text(dir.path() / "sessions", "c0 0 local user\n");
  auto login1 = bus.start_service(std::string(VT_BINARY_DIR) + "/tests/peers/fake_login1/fake_login1",
                                  {(dir.path() / "sessions").string()});
  ASSERT_TRUE(login1);
  // The bus address steers the agent to the private bus, so the host's own login manager plays no
  // part.
  const std::map<std::string, std::string> env{{"VPNTOLVEK_SYSTEM_ROOT", dir.path().string()},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  const std::string agent = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek";
  vpntolvek::platform::testing::BackgroundProgram running(agent, {"--debug"}, env);
  const auto socket = dir.path() / "run/vpntolvek/VpnTolvek.Desktop.v1";
  const auto log = dir.path() / "var/lib/vpntolvek/logs/client.log";
  // Polls for the start-up line, bounded; the socket is bound before it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));

  // The answer repeats this id, which tells it apart from pushed states, whose request_id is null.
  const std::string request = "6f1c2a4e-0b7d-4c1e-9a55-3d2f8e7b9c01";
  // env sets the session variable for the client alone and then starts Python. The raw strings
  // around request end and begin with a quote, so the id lands inside a JSON string.
  vpntolvek::platform::testing::BackgroundProgram client(
      "/usr/bin/env", {"VT_FAKE_LOGIN_SESSION=c0", VT_PYTHON, std::string(VT_PEERS_DIR) + "/desktop_client.py", "connect",
                       socket.string(), "--read-timeout", "30", "--own-session", "--version", "3", "--command",
                  R"({"type":"command","payload":{"type":"get_status","payload":{"request_id":")" + request + R"("}}})"});
  const auto hello = client.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(hello);
  // Only the start of the greeting is fixed; its protocol version 3 is the one asked for with
  // --version.
  EXPECT_TRUE(hello->starts_with(R"({"frame":{"type":"server_hello","payload":{"protocol_version":3,)")) << *hello;
  // The observer may push its first state before the answer: skip pushes (a few at most).
  const std::string answer = R"({"frame":{"type":"event","payload":{"type":"state_snapshot","payload":{"request_id":")" +
                             request + R"(","state":{"type":"unauthenticated"}}}}})";
  std::optional<std::string> line;
  for (int i = 0; i < 8; ++i) {
    // Stops at the first line that is not a push, or when no line comes. If all eight reads give
    // pushes, the last one stays in line and the comparison below fails, as it does for an absent
    // line.
    line = client.read_line(std::chrono::seconds(30));
    if (!line || !line->contains(R"("request_id":null)")) break;
  }
  // The line is compared as text, so key order and spacing count too.
  EXPECT_EQ(line, answer);
  EXPECT_EQ(running.read_line(std::chrono::milliseconds(50)), std::nullopt);  // still nothing on the console
}

// The first run fails on a setting although no path is given; the second has sound settings and
// gets as far as the relative data directory.
TEST(Dispatch, UpdateCheckLoadsConfigurationThenPaths) {
  EXPECT_EQ(run_agent({"--update-check"}, {{"CLIENT_UPDATE_ENABLED", "enabled"}}).err,
            "Error: CLIENT_UPDATE_ENABLED must be a boolean\n");
  const auto bad_paths = run_agent({"--update-check"}, {{"CLIENT_PRODUCT_DATA_DIR", "relative/dir"}});
  EXPECT_EQ(bad_paths.exit_code, 1);
  EXPECT_NE(bad_paths.err.find("CLIENT_PRODUCT_DATA_DIR"), std::string::npos) << bad_paths.err;
}

TEST(Dispatch, UpdateCheckMakesTheLayoutThenJudgesTheManifestUrl) {
  vpntolvek::platform::testing::TempDir dir("vt-dispatch-check");
  const auto data = (dir.path() / "data").string();
  // Plain http is refused before any request is made, unless insecure URLs are allowed.
  const auto r = run_agent({"--update-check"}, {{"CLIENT_PRODUCT_DATA_DIR", data},
                                                {"CLIENT_UPDATE_ENABLED", "false"},
                                                {"CLIENT_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/current/manifest.json"}});
  // The check goes on to judge the URL although CLIENT_UPDATE_ENABLED is false, so that setting
  // does not stop an explicit --update-check.
  EXPECT_EQ(r.err, "Error: update manifest url must use HTTPS\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  // The data folder did not exist before the run, so these were made before the URL was refused.
  for (const auto* folder : {"releases", "downloads", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / folder)) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/update.lock"));
}

TEST(Dispatch, UpdateApplyRunsTheApplyStepUnderTheDataDirectory) {
  vpntolvek::platform::testing::TempDir dir("vt-dispatch-apply");
  const auto data = (dir.path() / "data").string();
  const auto r = run_agent({"--update-apply"}, {{"CLIENT_PRODUCT_DATA_DIR", data}});
  // The data directory is new and nothing was downloaded into it, so there is no update to apply.
  EXPECT_EQ(r.err, "Error: no eligible downloaded update found; run --update-check first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  // The layout was made and the lock released again.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/downloads"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/update.lock"));
}

TEST(Dispatch, UninstallModesRefuseARootThatCannotBeRemoved) {
  // Never creates missing, so the path is absolute and absent at once. It has to be declared
  // before the table, whose expected text contains it.
  vpntolvek::platform::testing::TempDir dir;
  const auto missing = (dir.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Plain --uninstall takes the root from the environment, the second phase from its argument. The
  // relative x/y is refused for its form, which shows that this is judged before existence.
  const Case cases[] = {
      {{"--uninstall"},
       {{"CLIENT_PRODUCT_DATA_DIR", missing}},
       "Error: refusing to remove install root " + missing + ": it does not exist\n"},
      {{"--uninstall-second-phase", "--parent-pid", test_pid(), "--install-root", "/x", "--ready-file", "/y"},
       {},
       "Error: refusing to remove install root /x: it does not exist\n"},
      {{"--uninstall-second-phase", "--parent-pid", test_pid(), "--install-root", "x/y", "--ready-file", "/y"},
       {},
       "Error: refusing to remove install root x/y: not an absolute path\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args, c.env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  // Nothing was made for the refused run.
  EXPECT_FALSE(std::filesystem::exists("/y"));
}

TEST(Dispatch, VersionDoesNotReadTheConfiguration) {
  // The same blank value makes --self-check fail above, so a clean answer proves that the setting
  // was not looked at.
  const auto r = run_agent({"--version"}, {{"CLIENT_MAX_TUNNEL_STREAMS", " "}});
  // The number is written out here, so it has to follow when the product's version changes.
  EXPECT_EQ(r.out, "0.1.101\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
