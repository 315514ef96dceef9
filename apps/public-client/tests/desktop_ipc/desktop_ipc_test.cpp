// The desktop pipe end to end: the agent's listener and connections on a
// real socket, clients in child processes (tests/peers/desktop_client.py,
// with an audit session of their own, started in a login session of the
// fake login manager on a private system bus), the components faked behind
// their real handles.

#include "desktop_ipc/desktop_ipc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc_fakes.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::desktop_ipc {
namespace {

using namespace testing;
using platform::testing::BackgroundProgram;

// No login manager: only root is let through.
struct NoLoginManager final : platform::LoginSessions {
  std::expected<std::optional<platform::LoginSession>, platform::LoginManagerError> session_of(
      std::uint32_t) const override {
    // The error side and not an empty optional: the return type keeps "nobody could be asked"
    // apart from "asked, and the process is in no session".
    return std::unexpected(platform::LoginManagerError{platform::LoginManagerError::Kind::Absent, "none in the test"});
  }
};

const std::string kFakeLogin1 = VT_BINARY_DIR + "/tests/peers/fake_login1/fake_login1";

// The fake login manager's sessions: "c0" for root, "u<N>" for uid N, all
// local user sessions.
std::string local_user_sessions() {
  std::string lines = "c0 0 local user\n";
  // Uids 1000 to 1007 fill the listener in the cap test and 1008 is the one turned away there;
  // 65534 is the service account. A test that runs a client as another uid has to add it here.
  for (int uid : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 65534}) {
    // For uid 1000 the line is "u1000 1000 local user". The session name has to match the one
    // user_session builds.
    lines += "u" + std::to_string(uid) + " " + std::to_string(uid) + " local user\n";
  }
  return lines;
}

// Who a client runs as, and the login session it was started in ("": none).
struct Login {
  // The defaults describe root in session "c0", so a client started without a Login runs as root.
  std::uint32_t uid = 0;
  std::string session = "c0";
};
Login user_session(std::uint32_t uid) { return Login{uid, "u" + std::to_string(uid)}; }

// Tells whether the test process itself belongs to an audit session, which its children would
// inherit.
bool runner_has_session() {
  std::ifstream in("/proc/self/sessionid");
  // Wide enough for the kernel's 32-bit unset marker. If the file can't be opened, the value stays
  // 0.
  std::uint64_t id = 0;
  in >> id;
  return id != platform::kUnsetAuditSession;
}

// Clients of other users must reach the socket; the directory stays root's.
platform::testing::TempDir& readable(platform::testing::TempDir& dir) {
  namespace fs = std::filesystem;
  // Mode 0755: other users need the execute bit to get to the socket inside. Write stays with the
  // owner because binding refuses a directory that others may write to, as the last test shows.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Returned so that the Agent can open up the directory inside the initializer of `socket`,
  // before anything is bound there.
  return dir;
}

// Members are built in the order declared, and several need earlier ones: `login1` needs the bus
// and the sessions file, `authorization` needs the runtime. The destructor body stops the listener
// first, so the fakes, clock and bus are still there while its connections end. Keep this order
// when adding members.
struct Agent {
  platform::testing::TempDir dir{"vt-desktop-ipc"};
  std::filesystem::path socket = readable(dir).path() / std::string(kDesktopSocketName);
  std::filesystem::path sessions_file = dir.path() / "sessions";
  platform::testing::PrivateSystemBus bus{dir.path() / "bus"};
  std::unique_ptr<BackgroundProgram> login1 = start_login1();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  // The listener is given this clock, so its time limits pass only when a test advances it. Waits
  // in read_line and eventually run on real time.
  async::ManualClock clock;
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Shared, because the logging callback keeps its own reference and doesn't depend on the Agent's
  // lifetime.
  std::shared_ptr<Lines> logged = std::make_shared<Lines>();
  FakeAuthorization authorization{runtime};
  FakeManagement management;
  FakeObserver observer;
  // When set, clients from version 4 on get an operational snapshot after the hello. Tests that
  // count frames pass false to leave it out.
  std::optional<tunnel::TransportStatus> transport;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::Watch<bool>::create(false);
  // Empty once the listener has been joined, which is how shutdown knows there is nothing left to
  // stop.
  std::optional<async::JoinHandle<base::Result<void>>> task;

  // The flags choose which components the agent has. Failures are reported with EXPECT because
  // gtest's ASSERT macros return from the function and can't be used in a constructor.
  explicit Agent(bool with_transport = true, bool with_management = true, bool with_observer = false) {
    if (with_transport) transport.emplace(tunnel::TransportStatus::create(std::nullopt, clock, "desk-01"));
    EXPECT_TRUE(login1) << "the fake login manager did not start";
    // The real session lookup is used here, so the private bus and the fake login manager have to
    // be up before the first client is examined.
    DesktopPipeSettings settings{socket, false, &platform::system_login_sessions()};
    auto bound = bind_desktop_pipe(runtime.executor(), settings);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message());
    DesktopConnectionContext context{authorization.link(), std::nullopt, transport, std::nullopt, std::nullopt,
                                     std::string("https://console.example.test/ns"),
                                     [logged = logged](std::string line) {
                                       // Lines can arrive from the runtime's worker threads while
                                       // the test thread reads them.
                                       std::lock_guard lock(logged->mutex);
                                       logged->lines.push_back(std::move(line));
                                     }};
    // Handles are attached before start, since the context is moved into it and can't be changed
    // from here afterwards.
    if (with_management) context.management = management.handle();
    if (with_observer) context.dralvex = observer.handle();
    task.emplace(DesktopIpc::start(runtime, std::move(*bound), std::move(context), stop.second, clock));
  }
  ~Agent() { EXPECT_TRUE(shutdown()); }

  // Signals stop, then blocks until the listener task has ended. True needs both layers to
  // succeed: the task finished with a value, and that value is a successful Result. A second call
  // finds no task and returns true, so a test may call this before the destructor does.
  bool shutdown() {
    if (!task) return true;
    stop.first.send(true);
    auto ended = task->join_blocking();
    task.reset();
    return ended.is_value() && ended.value().has_value();
  }

  // Used for the first start and again by the outage test to bring the manager back. The sessions
  // file is written before the service that reads it is started.
  std::unique_ptr<BackgroundProgram> start_login1() {
    platform::testing::write_text(sessions_file, local_user_sessions());
    return bus.start_service(kFakeLogin1, {sessions_file.string()});
  }

  // Returns a copy taken under the lock, so the caller can compare it while more lines arrive.
  std::vector<std::string> logged_lines() const {
    std::lock_guard lock(logged->mutex);
    return logged->lines;
  }

  // tests/peers/desktop_client.py with `args`, as the login's user and in
  // its login session.
  std::unique_ptr<BackgroundProgram> peer(std::vector<std::string> args, const Login& login = {}) {
    std::vector<std::string> argv;
    // Root needs no change of user and runs through env directly. For uid 1000 the command is
    // setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/env VT_FAKE_LOGIN_SESSION=u1000,
    // then the interpreter, the script and its arguments. Clearing the groups keeps the test
    // runner's own groups from following the client.
    if (login.uid != 0) {
      const auto id = std::to_string(login.uid);
      argv = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env"};
    }
    // These are env's arguments: the assignment has to come before the program it runs.
    argv.insert(argv.end(), {"VT_FAKE_LOGIN_SESSION=" + login.session, VT_PYTHON,
                             std::string(VT_PEERS_DIR) + "/desktop_client.py"});
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<BackgroundProgram>(login.uid != 0 ? "/usr/bin/setpriv" : "/usr/bin/env", argv);
  }

  // A client with an audit session of its own.
  std::unique_ptr<BackgroundProgram> client(std::vector<std::string> options, bool own_session = true,
                                            const Login& login = {}) {
    std::vector<std::string> args{"connect", socket.string(), "--read-timeout", "30"};
    // Without this option the client stays in whatever audit session the test runner has.
    if (own_session) args.push_back("--own-session");
    // Appended in the given order, which matters to tests that send two commands and expect the
    // answers in turn.
    args.insert(args.end(), options.begin(), options.end());
    return peer(std::move(args), login);
  }
};

// The complete line the client prints for a hello, compared as text: key order and the binary
// version both count. A change of the agent's version has to be made here too.
std::string hello_frame(int version) {
  return R"({"frame":{"type":"server_hello","payload":{"protocol_version":)" + std::to_string(version) +
         R"(,"binary_version":"0.1.101"}}})";
}
// What the client prints when the agent ends the connection. Reading it right after the hello
// proves that no frame came in between.
const std::string kClosed = R"({"end":"closed"})";

// Fits commands whose payload is just the request id. Commands with more fields are written out in
// the tests.
std::string command_json(std::string_view kind, const base::Uuid& request_id) {
  return R"({"type":"command","payload":{"type":")" + std::string(kind) + R"(","payload":{"request_id":")" +
         request_id.canonical() + R"("}}})";
}

// A missing line, as after a timeout, counts as no match and isn't dereferenced.
bool starts_with(const std::optional<std::string>& line, std::string_view prefix) {
  return line && line->starts_with(prefix);
}

// Polls up to 1000 times with 10 ms between tries, about ten seconds of real time plus whatever
// the predicate itself takes. The predicate must take its own locks and release them before
// returning, or the agent couldn't make progress.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs through the whole accepted range, 2 to 5; the next test covers its neighbours 1 and 6. This
// agent has a transport, so versions 4 and 5 are followed by a snapshot carrying the machine name
// given in the Agent's constructor.
TEST(DesktopIpc, TheHelloEchoesSupportedVersions) {
  Agent agent;
  for (int version : {2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    auto client = agent.client({"--version", std::to_string(version)});
    EXPECT_EQ(client->read_line(), hello_frame(version));
    if (version >= 4) {
      EXPECT_TRUE(starts_with(client->read_line(), R"({"frame":{"type":"operational_snapshot","payload":{"snapshot":{"machine_name":"desk-01")"));
    }
  }
}

// Each case breaks the protocol in one way and expects the connection to end with no error frame.
// Where the fault comes after an accepted hello, that hello is still read first.
TEST(DesktopIpc, AWrongStartClosesWithoutAFrame) {
  Agent agent;
  // Well formed but one version too high. It is sent as the first frame, in place of the client's
  // own hello.
  const std::string hello6 = R"({"type":"client_hello","payload":{"protocol_version":6,"binary_version":"x"}})";
  // Acceptable as a first frame; the case that uses it sends it after a version 3 hello was
  // already answered.
  const std::string hello5 = R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"x"}})";
  // A valid resource command, sent on a version 2 connection.
  const std::string resource =
      R"({"type":"resource_command","payload":{"type":"get_management_page","payload":{"request_id":")" +
      nth_id(1, 1).canonical() + R"(","refresh":false,"expected_projection_generation":null,"cursor":null}}})";
  // Builds a command with extra fields after the request id, so `fields` has to begin with a
  // comma. With ,"extra":1 the inner payload becomes {"request_id":"...","extra":1}.
  auto bad = [](std::string_view type, std::string_view kind, std::string_view fields) {
    return R"({"type":")" + std::string(type) + R"(","payload":{"type":")" + std::string(kind) +
           R"(","payload":{"request_id":")" + nth_id(1, 3).canonical() + "\"" + std::string(fields) + "}}}";
  };
  struct Case {
    std::vector<std::string> options;
    std::optional<int> hello;  // the hello answered before the close
  };
  // The revision cases show that -1, 1.0 and "1" are all refused where an unsigned integer is
  // expected, and an unknown extra field is refused as well. The cursor 4294967296 is 2^32, one
  // more than 32 bits can hold.
  for (const Case& c : {Case{{"--version", "0"}, std::nullopt}, Case{{"--version", "1"}, std::nullopt},
                        Case{{"--version", "6"}, std::nullopt},
                        Case{{"--no-hello", "--command", command_json("get_status", nth_id(1, 2))}, std::nullopt},
                        Case{{"--no-hello", "--command", hello6}, std::nullopt},
                        Case{{"--version", "3", "--command", hello5}, 3},
                        Case{{"--version", "2", "--command", resource}, 2},
                        Case{{"--version", "5", "--command", bad("command", "confirm_dralvex", R"(,"expected_revision":-1)")}, 5},
                        Case{{"--version", "5", "--command", bad("command", "confirm_dralvex", R"(,"expected_revision":1.0)")}, 5},
                        Case{{"--version", "5", "--command", bad("command", "confirm_dralvex", R"(,"expected_revision":"1")")}, 5},
                        Case{{"--version", "5", "--command", bad("command", "get_status", R"(,"extra":1)")}, 5},
                        Case{{"--version", "5", "--command", bad("resource_command", "Pause", R"(,"resource_id":null,"expected_generation":1)")}, 5},
                        Case{{"--version", "5", "--command", bad("resource_command", "get_management_page",
                                                                    R"(,"refresh":false,"expected_projection_generation":null,"cursor":4294967296)")}, 5},
                        Case{{"--no-hello", "--raw-hex", "010000007b"}, std::nullopt},
                        Case{{"--no-hello", "--raw-hex", "00000000"}, std::nullopt},
                        Case{{"--no-hello", "--raw-hex", "01000200"}, std::nullopt}}) {
    // The last option is different in every case, so it is enough to identify the one that failed.
    SCOPED_TRACE(c.options.back());
    auto options = c.options;
    auto client = agent.client(options);
    if (c.hello) {
      EXPECT_EQ(client->read_line(), hello_frame(*c.hello));
      // The agent has a transport, so from version 4 on a snapshot stands between the hello and
      // the close.
      if (*c.hello >= 4) (void)client->read_line();  // the operational snapshot
    }
    EXPECT_EQ(client->read_line(), kClosed);
  }
}

// Checks the answer and also who the coordinator believes is asking. The client prints its own pid
// and audit session first, and these are compared with the caller the fake recorded.
TEST(DesktopIpc, GetStatusIsAnsweredWithItsRequestId) {
  Agent agent(false);
  const auto request = nth_id(2, 1);
  auto client = agent.client({"--version", "3", "--report-pid", "--command", command_json("get_status", request)});
  auto reported = client->read_line();
  ASSERT_TRUE(reported);
  EXPECT_EQ(client->read_line(), hello_frame(3));
  EXPECT_EQ(client->read_line(), R"({"frame":{"type":"event","payload":{"type":"state_snapshot","payload":{"request_id":")" +
                                     request.canonical() + R"(","state":{"type":"unauthenticated"}}}}})");
  // The coordinator was asked on behalf of this process and its own session.
  std::lock_guard lock(agent.authorization.state->mutex);
  // The answer has already been read, so the request must have reached the fake; the lock is
  // needed because its task runs on another thread.
  ASSERT_TRUE(agent.authorization.state->last_caller);
  const auto& caller = *agent.authorization.state->last_caller;
  EXPECT_EQ(*reported, R"({"pid":)" + std::to_string(caller.pid) + R"(,"sessionid":)" +
                           std::to_string(caller.session_id) + "}");
  // Rules out a match in which both sides merely report that no session is set.
  EXPECT_NE(caller.session_id, platform::kUnsetAuditSession);
}

// Two connections compete for the one sign-in. The second may neither reopen it nor begin another,
// and when the first goes its attempt is released.
TEST(DesktopIpc, TheSignInBelongsToTheConnectionThatBeganIt) {
  Agent agent(false);
  auto owner = agent.client({"--version", "2", "--command", command_json("begin_standard_login", nth_id(3, 1))});
  EXPECT_EQ(owner->read_line(), hello_frame(2));
  EXPECT_TRUE(starts_with(owner->read_line(), R"({"frame":{"type":"event","payload":{"type":"login_started")"));

  // The two refusals differ because reopening compares the connections, while beginning only asks
  // whether an attempt exists.
  auto other = agent.client({"--version", "2", "--command", command_json("reopen_login", nth_id(3, 2)), "--command",
                             command_json("begin_standard_login", nth_id(3, 3))});
  EXPECT_EQ(other->read_line(), hello_frame(2));
  EXPECT_TRUE(starts_with(other->read_line(), R"({"frame":{"type":"event","payload":{"type":"command_rejected","payload":{"request_id":")" +
                                                  nth_id(3, 2).canonical() + R"(","code":"not_attempt_owner"}})"));
  EXPECT_TRUE(starts_with(other->read_line(), R"({"frame":{"type":"event","payload":{"type":"command_rejected","payload":{"request_id":")" +
                                                  nth_id(3, 3).canonical() + R"(","code":"login_already_in_progress"}})"));

  // The owner goes: its sign-in is released and the others see the state.
  owner->stop();
  // The fake records the release and clears the owner under one lock, so once the count is seen
  // the owner is already gone.
  EXPECT_TRUE(eventually([&] { return agent.authorization.state->released_count() >= 1; }));
  // The null request id marks a push and not an answer. The state was unauthenticated all along,
  // so it is the send itself that triggers the push, not a different value.
  EXPECT_EQ(other->read_line(),
            R"({"frame":{"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"unauthenticated"}}}}})");
  std::lock_guard lock(agent.authorization.state->mutex);
  EXPECT_FALSE(agent.authorization.state->owner);
}

// While a command waits for its answer, state changes are held back; afterwards only the newest is
// sent. Version 2 keeps other kinds of push out of the way.
TEST(DesktopIpc, NoPushWhileACommandRunsThenTheLatestOnce) {
  Agent agent(false);
  // Set before the client starts, so that its request is parked and not answered.
  agent.authorization.state->hold = true;
  auto client = agent.client({"--version", "2", "--command", command_json("get_status", nth_id(4, 1))});
  EXPECT_EQ(client->read_line(), hello_frame(2));
  // The changes must be published while the command is in progress. Published earlier, they could
  // be pushed ahead of the answer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(agent.authorization.state->mutex);
    return agent.authorization.state->held.size() == 1;
  }));
  // The watch keeps only its latest value, so Preparing is overwritten by Finalizing and no client
  // sees it.
  agent.authorization.publish(ServiceAuthState{ServiceAuthState::Preparing{}});
  agent.authorization.publish(ServiceAuthState{ServiceAuthState::Finalizing{}});
  {
    std::lock_guard lock(agent.authorization.state->mutex);
    auto& held = agent.authorization.state->held.front();
    // The test answers in the coordinator's place. The default state is sent on purpose alongside
    // the published one: the answer shows what the reply carried, the push what the watch holds.
    held.reply.send(auth::sign_in_reply::Status{ServiceAuthState{}, held.request_id});
  }
  EXPECT_TRUE(starts_with(client->read_line(), R"({"frame":{"type":"event","payload":{"type":"state_snapshot")"));
  EXPECT_EQ(client->read_line(),
            R"({"frame":{"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"finalizing"}}}}})");
  EXPECT_EQ(client->read_line(300ms), std::nullopt) << "one push for both changes";
}

// A projection set before the client connects is sent after the hello without being asked for. A
// version 2 client of the same agent hears nothing of it.
TEST(DesktopIpc, ManagementChangesReachVersion3On) {
  Agent agent(false);
  resources::ManagementProjection p;
  p.projection_generation = 7;
  p.online = p.capable = true;
  agent.management.set(p);  // before the clients: their copies start older
  auto v3 = agent.client({"--version", "3"});
  EXPECT_EQ(v3->read_line(), hello_frame(3));
  EXPECT_EQ(v3->read_line(),
            R"({"frame":{"type":"resource_event","payload":{"type":"management_changed","payload":{"projection_generation":7,"online":true,"capable":true}}}})");
  auto v2 = agent.client({"--version", "2"});
  EXPECT_EQ(v2->read_line(), hello_frame(2));
  EXPECT_EQ(v2->read_line(300ms), std::nullopt);
}

// Started without transport or management, so no snapshot or resource event can get between the
// hello and the frames checked here.
TEST(DesktopIpc, TheDralvexLifecycleIsPushedWhenItMovesNeverAtRest) {
  Agent agent(false, false, true);
  const auto pushed = [](std::uint64_t revision, std::string_view type) {
    return R"({"frame":{"type":"event","payload":{"type":"dralvex_state_changed","payload":{"request_id":null,"snapshot":{"revision":)" +
           std::to_string(revision) + R"(,"state":{"type":")" + std::string(type) + R"("}}}}}})";
  };
  // The observer's first value, not yet moved, is not pushed: a client
  // that came early sees it only in the answer to a command.
  auto early = agent.client({"--version", "5"});
  EXPECT_EQ(early->read_line(), hello_frame(5));
  EXPECT_EQ(early->read_line(300ms), std::nullopt);

  using State = desktop_protocol::DralvexLifecycleState;
  agent.observer.lifecycle.first.send(desktop_protocol::DralvexLifecycleSnapshot{2, State{State::InstallationMissing{}}});
  EXPECT_EQ(early->read_line(), pushed(2, "installation_missing"));

  // A client that arrives after a move gets the current value right after
  // its hello, before it asks for anything.
  auto late = agent.client({"--version", "5"});
  EXPECT_EQ(late->read_line(), hello_frame(5));
  EXPECT_EQ(late->read_line(), pushed(2, "installation_missing"));
  // The current value is sent once, not again as a change.
  EXPECT_EQ(late->read_line(300ms), std::nullopt);
}

// A client that keeps the runner's audit session is dropped when that session is unset. The last
// client shows that the listener carries on after a refusal and after a peer that vanished.
TEST(DesktopIpc, ClientsWithoutAnInteractiveSessionAreDroppedQuietly) {
  // The client would inherit the runner's session and be served, so there would be nothing to
  // check.
  if (runner_has_session()) GTEST_SKIP() << "the test runner has an audit session of its own";
  Agent agent(false);
  auto runner = agent.client({"--version", "5"}, /*own_session=*/false);
  // Closed before or after its hello went out: never a frame.
  const auto seen = runner->read_line();
  // The message is evaluated only when the expectation fails, and then `seen` has a value.
  EXPECT_TRUE(!seen || *seen == kClosed) << *seen;
  // One that is gone before it is examined.
  auto gone = agent.client({"--exit-after-connect"});
  (void)gone->read_line();
  auto next = agent.client({"--version", "5"});
  EXPECT_EQ(next->read_line(), hello_frame(5));
}

// An audit session alone isn't enough: the process also has to be in a login session. The same uid
// is tried both ways, so the uid can't be what decides.
TEST(DesktopIpc, AServiceAccountThatGaveItselfAnAuditSessionIsDropped) {
  Agent agent(false);
  // uid 65534 outside any login writes its own login uid, then asks for the
  // machine's account to be signed out and a sign-in of its own begun.
  auto attacker = agent.client({"--version", "2", "--command", command_json("logout_standard_account", nth_id(6, 1)),
                                "--command", command_json("begin_standard_login", nth_id(6, 2))},
                               /*own_session=*/true, Login{65534, ""});
  const auto seen = attacker->read_line();
  EXPECT_TRUE(!seen || *seen == kClosed) << *seen;
  // The same uid in a local login session of its own is served.
  auto user = agent.client({"--version", "2", "--command", command_json("get_status", nth_id(6, 3))},
                           /*own_session=*/true, user_session(65534));
  EXPECT_EQ(user->read_line(), hello_frame(2));
  EXPECT_TRUE(starts_with(user->read_line(), R"({"frame":{"type":"event","payload":{"type":"state_snapshot")"));
  // The fake counts messages of every kind, releases included. One therefore means that the
  // refused connection sent neither a command nor a release, and the user's connection is still
  // open.
  EXPECT_EQ(agent.authorization.state->requests.load(), 1) << "only the user's command reached the coordinator";
  EXPECT_TRUE(agent.logged_lines().empty()) << "a refusal is not logged";
}

// Stops and restarts the login manager under a running agent. Each outage is logged once however
// many clients it turns away, and a recovery makes the next outage count as new.
TEST(DesktopIpc, WithoutALoginManagerOnlyRootIsServedAndOneLineSaysWhy) {
  Agent agent(false);
  const std::string why =
      "desktop pipe client refused: no login manager answered (org.freedesktop.login1 is not on the system bus): "
      "only root may connect";
  // Uid 1000 has a listed login session and would be served if the manager were running, so a
  // refusal can only come from the outage.
  auto refused = [&] {
    auto user = agent.client({"--version", "2"}, /*own_session=*/true, user_session(1000));
    const auto seen = user->read_line();
    return !seen || *seen == kClosed;
  };
  agent.login1.reset();
  // Two refusals in a row, while the log checked below holds a single line.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(refused());
  auto root = agent.client({"--version", "2"});
  EXPECT_EQ(root->read_line(), hello_frame(2));
  EXPECT_EQ(agent.logged_lines(), std::vector<std::string>{why}) << "one line for the outage";

  // Back: the user is served; the next outage is told again.
  agent.login1 = agent.start_login1();
  ASSERT_TRUE(agent.login1);
  auto user = agent.client({"--version", "2"}, /*own_session=*/true, user_session(1000));
  // This success has to come before the second stop: it shows the agent that the manager is back.
  EXPECT_EQ(user->read_line(), hello_frame(2));
  agent.login1.reset();
  EXPECT_TRUE(refused());
  // Polled, because the client seeing its connection end doesn't prove that the line has been
  // stored yet.
  EXPECT_TRUE(eventually([&] { return agent.logged_lines() == std::vector<std::string>{why, why}; }));
}

// Checks both sides of the limit: nothing happens at 9 seconds, and the connection ends at 9 + 1 =
// 10.
TEST(DesktopIpc, ASilentClientIsDroppedAfterTenSeconds) {
  Agent agent(false);
  auto silent = agent.client({"--no-hello"});
  // The agent has to be sleeping on the clock before it is advanced. Otherwise the timer would
  // start late and the 10 seconds would not add up.
  ASSERT_TRUE(agent.clock.wait_for_sleepers(1));
  agent.clock.advance(9s);
  EXPECT_EQ(silent->read_line(200ms), std::nullopt);
  agent.clock.advance(1s);
  EXPECT_EQ(silent->read_line(), kClosed);
}

// Two limits are told apart by the numbers: 7 users × 32 = 224 reach their own share, and 30 more
// make 254, which leaves the eighth user below its share but the listener full.
TEST(DesktopIpc, TheCapIs254LiveConnectionsAnd32PerUser) {
  Agent agent(false);
  // Connect-and-close storms cost nothing.
  for (int i = 0; i < 300; ++i) {
    // Opened and closed at once from the test process. A failed connect is ignored, as only the
    // effect on later clients matters.
    auto c = platform::connect_local_now(agent.runtime.executor(), agent.socket);
    if (c) c->close();
  }
  // Seven users at their share of 32 each, then one with 30: 254 in all.
  std::vector<std::unique_ptr<BackgroundProgram>> users;
  for (std::uint32_t uid = 1000; uid < 1007; ++uid) {
    SCOPED_TRACE(uid);
    // The process stays in `users`, and its connections stay open, until the test ends. The later
    // totals depend on that.
    users.push_back(agent.peer({"many", agent.socket.string(), "32"}, user_session(uid)));
    auto& many = *users.back();
    EXPECT_EQ(many.read_line(std::chrono::seconds(60)), R"({"served":32})");
    EXPECT_EQ(many.read_line(), R"({"extra":"closed"})") << "beyond the user's share";
    EXPECT_EQ(many.read_line(), R"({"after_close":"served"})") << "a connection that ends gives its slot back";
  }
  users.push_back(agent.peer({"many", agent.socket.string(), "30"}, user_session(1007)));
  auto& last = *users.back();
  // 30 is less than 32, so the extra connection can only be refused by the total.
  EXPECT_EQ(last.read_line(std::chrono::seconds(60)), R"({"served":30})");
  EXPECT_EQ(last.read_line(), R"({"extra":"closed"})") << "all 254 taken";
  EXPECT_EQ(last.read_line(), R"({"after_close":"served"})");
  // While all are taken nobody else is served, root included.
  for (const Login& login : {user_session(1008), Login{}}) {
    auto other = agent.client({"--version", "2"}, /*own_session=*/true, login);
    const auto seen = other->read_line();
    EXPECT_TRUE(!seen || *seen == kClosed) << *seen;
  }
}

// The single-user share keeps one account from using up the listener: of 40 connections, 32 are
// served and 8 end.
TEST(DesktopIpc, OneUserHoldingManyIdleConnectionsLocksNobodyOut) {
  Agent agent(false);
  auto hog = agent.peer({"hold", agent.socket.string(), "40"}, user_session(1000));
  EXPECT_EQ(hog->read_line(std::chrono::seconds(60)), R"({"served":32,"closed":8})")
      << "the connections beyond its share end without a frame";
  // While it holds its 32, another user and root are served.
  auto other = agent.client({"--version", "2"}, /*own_session=*/true, user_session(1001));
  EXPECT_EQ(other->read_line(), hello_frame(2));
  auto root = agent.client({"--version", "2"});
  EXPECT_EQ(root->read_line(), hello_frame(2));
  // Its slots come back once its connections have ended.
  hog->stop();
  // Each try opens a new connection, since the slots come back only as the agent notices that the
  // old ones have ended.
  EXPECT_TRUE(eventually([&] {
    auto again = agent.client({"--version", "2"}, /*own_session=*/true, user_session(1000));
    return again->read_line() == hello_frame(2);
  }));
}

// A client that sends requests but doesn't read the answers must lose its connection without
// holding up others. The test never advances the manual clock, so the end doesn't wait for a timer
// on it.
TEST(DesktopIpc, AClientThatNeverReadsLosesOnlyItsOwnConnection) {
  Agent agent(false);
  auto p = projection_with(32);
  // The page is copied, enlarged and then put back in place of the one the projection was built
  // with.
  auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>(*p.page);
  // 32 items with 4000 characters each give 128000 characters before the other fields are added.
  for (auto& item : page->items) item.description = std::string(4000, 'd');  // a page of about 130 KB
  p.page = page;
  agent.management.set(p);
  std::vector<std::string> options{"--version", "5", "--never-read"};
  // Forty answers of that size come to about 5 MB, far more than default socket buffers take in,
  // so the agent's writes stall.
  for (std::uint32_t i = 0; i < 40; ++i) {
    options.push_back("--command");
    options.push_back(R"({"type":"resource_command","payload":{"type":"get_management_page","payload":{"request_id":")" +
                      nth_id(5, i).canonical() + R"(","refresh":false,"expected_projection_generation":null,"cursor":null}}})");
  }
  auto stuck = agent.client(options);
  // The coordinator is told when a connection ends even if it never began a sign-in, so the
  // release count serves as the sign that it is gone.
  EXPECT_TRUE(eventually([&] { return agent.authorization.state->released_count() == 1; }))
      << "the stuck connection ends";
  auto other = agent.client({"--version", "2", "--command", command_json("get_status", nth_id(5, 99))});
  EXPECT_EQ(other->read_line(), hello_frame(2));
  EXPECT_TRUE(starts_with(other->read_line(), R"({"frame":{"type":"event","payload":{"type":"state_snapshot")"));
}

// Stopping also closes connections that are served and idle. Shutdown is called here so that the
// state afterwards can be checked; the destructor's call then does nothing.
TEST(DesktopIpc, StopEndsTheListenerAfterItsConnections) {
  Agent agent(false);
  auto client = agent.client({"--version", "2"});
  EXPECT_EQ(client->read_line(), hello_frame(2));
  EXPECT_TRUE(agent.shutdown());
  EXPECT_EQ(client->read_line(), kClosed);
  // Unlike a client that leaves by itself, a connection ended by the stop sends no release.
  EXPECT_EQ(agent.authorization.state->released_count(), 0u) << "a stopping agent does not tell the coordinator";
}

}  // namespace
}  // namespace vpntolvek::desktop_ipc

// Present only in a binary built with UndefinedBehaviorSanitizer's dynamic
// type check (the asan preset).
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));

namespace vpntolvek::desktop_ipc {
namespace {

// The dynamic type check probes an object's memory through a pipe it opens
// for the purpose; in a process with no descriptor left that probe fails and
// a sound object is reported as having an invalid vptr, which ends the
// process. Running out of descriptors is therefore exercised in builds
// without that check.
bool dynamic_type_check_present() { return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr; }
constexpr const char* kNeedsSpareDescriptors = "the sanitizer's dynamic type check needs spare descriptors";

// Runs in a child of this test binary whose descriptors are limited (see
// the next test): accepting fails for lack of descriptors, yet the listener
// goes on and serves the next client once some are free again.
TEST(DesktopIpcFdLimitChild, TheListenerOutlivesRunningOutOfDescriptors) {
  // In an ordinary run the descriptor limit isn't in force and the test would prove nothing, so it
  // runs only when the parent test sets the variable.
  if (std::getenv("VT_DESKTOP_IPC_FD_CHILD") == nullptr) GTEST_SKIP() << "run by DesktopIpc.RunningOutOfDescriptors";
  if (dynamic_type_check_present()) GTEST_SKIP() << kNeedsSpareDescriptors;
  Agent agent(false);
  // After a failed accept the listener sleeps on the manual clock, and the test thread is busy
  // reading from the clients, so a second thread has to move time. `done` is declared before
  // `thread` because the thread reads it as soon as it starts.
  struct Ticker {
    async::ManualClock& clock;
    std::atomic<bool> done{false};
    std::thread thread{[this] {
      while (!done) {
        // Simulated time runs about 20 times faster than real time, and this moves every limit on
        // the clock: the ten seconds allowed for a hello pass in roughly half a second.
        clock.advance(100ms);  // the pause after EMFILE
        std::this_thread::sleep_for(5ms);
      }
    }};
    // Joins before the members are destroyed. The ticker is declared after the agent, so it is
    // gone before the clock it advances.
    ~Ticker() {
      done = true;
      thread.join();
    }
  } ticker{agent.clock};
  {
    // Three users of 32 connections each: more than the 64 descriptors.
    std::vector<std::unique_ptr<BackgroundProgram>> users;
    bool short_of_descriptors = false;
    for (std::uint32_t uid = 1000; uid < 1003; ++uid) {
      users.push_back(agent.peer({"many", agent.socket.string(), "32", "1"}, user_session(uid)));
      auto served = users.back()->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(served);
      // Any other report means that some of the 32 connections were not served.
      if (*served != R"({"served":32})") short_of_descriptors = true;
    }
    // Without this the test could pass with the limit never reached.
    EXPECT_TRUE(short_of_descriptors) << "the limit was never reached";
  }
  // The client processes ended with the block above, which frees their descriptors in the agent.
  // The listener must now accept again.
  auto next = agent.client({"--version", "2"});
  EXPECT_EQ(next->read_line(), hello_frame(2));
}

// Runs the child test in a new process, so that the low limit doesn't touch the other tests of
// this binary.
TEST(DesktopIpc, RunningOutOfDescriptors) {
  if (dynamic_type_check_present()) GTEST_SKIP() << kNeedsSpareDescriptors;
  // The same binary is run again, wherever it was built.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto env = platform::testing::Environment{{"VT_DESKTOP_IPC_FD_CHILD", "1"}, {"PATH", "/usr/bin:/bin"}};
  // Both the soft and the hard limit are 64, so the child can't raise its own.
  auto outcome = platform::testing::run_program(
      "/usr/bin/prlimit", {"--nofile=64:64", self.string(), "--gtest_filter=DesktopIpcFdLimitChild.*"}, env, {}, 120s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // A skipped test also exits with 0. Only the count of passed tests shows that the child really
  // ran.
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// Binds the same path in turn over a live listener, over a socket file left behind, and in a
// directory with open permissions. Only the second may succeed.
TEST(DesktopPipeBind, AStaleSocketIsReplacedALiveOneIsNot) {
  platform::testing::TempDir dir("vt-desktop-bind");
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1}};
  NoLoginManager sessions;
  // The settings point at `sessions`, which has to outlive every use of them.
  DesktopPipeSettings settings{dir.path() / "VpnTolvek.Desktop.v1", false, &sessions};
  {
    auto first = bind_desktop_pipe(runtime.executor(), settings);
    ASSERT_TRUE(first);
    auto second = bind_desktop_pipe(runtime.executor(), settings);
    ASSERT_FALSE(second);
    // The outer message is the same for each kind of failure; the first cause names the step that
    // failed.
    EXPECT_EQ(second.error().message(), "failed to bind desktop named pipe");
    ASSERT_GE(second.error().causes().size(), 2u);
    EXPECT_EQ(second.error().causes()[0], "failed to create initial desktop named pipe");
    EXPECT_TRUE(std::filesystem::exists(settings.socket_path)) << "a live socket is never unlinked";
    // Closing the listener leaves the socket file in place, which makes it the stale one for the
    // next bind.
    first->listener.close();  // left behind, as by an agent killed with -9
  }
  // The result is a temporary and is gone after this line, so the refusal below isn't caused by a
  // live listener.
  EXPECT_TRUE(bind_desktop_pipe(runtime.executor(), settings));

  // A directory others may write to is refused.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto refused = bind_desktop_pipe(runtime.executor(), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to bind desktop named pipe");
}

}  // namespace
}  // namespace vpntolvek::desktop_ipc
