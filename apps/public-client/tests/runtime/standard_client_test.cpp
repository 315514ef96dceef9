/*
 * Assembles the agent's standard client under a temporary system root, runs it until a shutdown is
 * sent, and judges it by what it returns, logs and leaves on disk. `assemble` gives a client whose
 * tasks are already going; a test can move it into `run_standard_client` or end it with
 * `stop_unrun`. Both calls watch the same shutdown signal, so tests that run several clients in a
 * loop set it back to false between them. Hooks in `env_` and a hand-moved clock force failures
 * and waits. The later tests spoil state files or kill an identity rotation, then check the next
 * start.
 */
#include "runtime/standard_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "assembly_root.hpp"
#include "credentials/endpoint_identity.hpp"
#include "credentials/revocation.hpp"
#include "runtime/endpoint_rotation.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A standard client in a temporary system root with the default configuration.
class StandardClientTest : public testing::AssemblyRootTest {
 public:
  // The lookup answers "not set" for whatever name it is asked, so the environment of the machine
  // running the tests cannot change the defaults.
  static ClientConfig config() {
    return ClientConfig::from_lookup([](std::string_view) {
             return std::expected<std::optional<std::string>, platform::EnvNotUnicode>(std::nullopt);
           })
        .value();
  }
  // Two results are nested here: `value()` unwraps the coroutine's own outcome, and the Result
  // inside it, returned as it is, tells whether the assembly succeeded. The configuration comes by
  // value, so a test can alter its copy first.
  base::Result<StandardClient> assemble(ClientConfig c) {
    auto r = runtime_.block_on(initialize_standard_client(runtime_, std::move(c), shutdown_.second, env_));
    return std::move(r).value();
  }
  // An assembled client that is never run still has its tasks going on the
  // runtime; they are stopped and waited for before the test touches the
  // files they write.
  void stop_unrun(StandardClient& client) {
    // Sent before the joins, which would otherwise wait for tasks that have not been told to end.
    // The client must still own its task handles, so this is not for one already moved into
    // `run_standard_client`.
    client.stop.send(true);
    // The client is a parameter and not a capture: captures live in the lambda object, not in the
    // coroutine's frame. `block_on` returns after the last join, so the reference stays valid
    // throughout.
    runtime_.block_on([](StandardClient& c) -> boost::asio::awaitable<void> {
      (void)co_await c.coordinator_task.join();
      (void)co_await c.dralvex_observer_task.join();
      (void)co_await c.resource_manager_task.join();
      (void)co_await c.resource_management_task.join();
      for (auto& bridge : c.bridges) (void)co_await bridge.join();
    }(client));
  }
  // A log file that does not exist reads as an empty string, so `count` gives 0 and `messages` an
  // empty list.
  std::string log() const {
    std::ifstream in(data_ / "logs/client.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The client log's messages (time stamp and pid left out), sorted: tasks log in any order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      const auto pid = line.find(" pid=");
      // Finds the space that ends the pid field. In "T pid=42 ready" the field is found at 1 and
      // the next space at 8, so "ready" is kept. A line without the field is kept whole and so
      // shows up in a comparison.
      const auto text = pid == std::string::npos ? std::string::npos : line.find(' ', pid + 1);
      out.push_back(text == std::string::npos ? line : line.substr(text + 1));
    }
    // Expected lists have to be in this byte order too, or equal sets of lines would compare as
    // different.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts matches in the raw text, not lines; `count("\n")` gives the number of lines.
  std::size_t count(const std::string& needle) const {
    const auto text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Waits until the sign-in state is Unauthenticated. The result is false if the channel ends before
// that.
boost::asio::awaitable<bool> until_unauthenticated(async::WatchReceiver<auth::ServiceAuthState> state) {
  for (;;) {
    // The present value is looked at before any wait, so a state reached before the call is not
    // missed. Marking it as seen makes `changed` wait for a newer one.
    if (std::holds_alternative<auth::ServiceAuthState::Unauthenticated>(state.borrow_and_update().value)) co_return true;
    const bool changed = co_await state.changed();
    if (!changed) co_return false;
  }
}

TEST(ResourceNamespaceUrl, KeepsTheOriginAndReplacesThePath) {
  // Scheme, host and port 8443 stay; the path, the query and the fragment all go.
  EXPECT_EQ(resource_namespace_url(url::Url::parse("https://auth.example.com:8443/authorize?x=1#f").value()),
            "https://auth.example.com:8443/resources/namespace");
}

TEST_F(StandardClientTest, AssemblesRunsSixTasksAndStopsCleanly) {
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value()) << client.error().chain().back();
  // The fresh data folder holds no credential, and the assembly itself logs that, before any run.
  EXPECT_EQ(count("auth_diagnostic category=startup_credential_missing"), 1u) << log();
  // Comes from COMPUTERNAME; tests further down unset the variable to see the host name take its
  // place.
  EXPECT_EQ(client->transport_status.snapshot().machine_name, "TEST-PC");
  EXPECT_FALSE(client->stop.subscribe().borrow());
  EXPECT_TRUE(fs::exists(root_ / "run/vpntolvek/VpnTolvek.Desktop.v1"));
  // A second agent cannot take the pipe while this one holds it.
  auto second = assemble(config());
  // The first client still holds the pipe. In the chain the outermost step comes first and its
  // cause after it.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain().at(0), "failed to bind desktop named pipe");
  EXPECT_EQ(second.error().chain().at(1), "failed to create initial desktop named pipe");

  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  // May arrive before the spawned run has taken its first step; the run has to end with success
  // either way.
  shutdown_.first.send(true);
  const auto ended = running.join_blocking();
  // The outer result says that the task ran to its end, the inner one what the run itself
  // returned.
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();
  // Counted over the whole test, so the refused second assembly, the run and the stop must each
  // add no line.
  EXPECT_EQ(count("\n"), 1u) << log();  // the diagnostic only
}

TEST_F(StandardClientTest, WhileItRunsKeptMemoryIsReturnedEachPeriodAndNotAfter) {
  std::atomic<int> releases = 0;
  env_.return_kept_memory = [&releases] { ++releases; };
  env_.kept_memory_period = 3600s;
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  // The release task may not be asleep yet when the clock moves, and that advance is then lost on
  // it. So the step is repeated, for at most 500 × 10 ms = 5 s of real time.
  for (int i = 0; i < 500 && releases == 0; ++i) {
    clock_.advance(env_.kept_memory_period);
    std::this_thread::sleep_for(10ms);
  }
  // Not exactly 1: another period can pass before the loop sees the first release.
  EXPECT_GE(releases, 1);
  shutdown_.first.send(true);
  ASSERT_TRUE(running.join_blocking().is_value());
  // Its task ended with the run: nothing sleeps on its period any more.
  const int after = releases;
  // Moved by a whole period after the join, so a task that had outlived the run would release once
  // more. The sleeper count shows that it is gone, not merely late.
  clock_.advance(env_.kept_memory_period);
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_EQ(releases, after);
}

TEST_F(StandardClientTest, AShutdownBeforeTheAssemblyStartsTheStopSignalTrue) {
  shutdown_.first.send(true);
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  // The assembly passes on the shutdown's present value and not just later changes. Without that,
  // the run below would wait for a signal already sent.
  EXPECT_TRUE(client->stop.subscribe().borrow());
  auto ended = runtime_.block_on(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_)).value();
  EXPECT_TRUE(ended.has_value());
}

TEST_F(StandardClientTest, WithoutComputerNameTheHostNameIsShown) {
  ::unsetenv("COMPUTERNAME");
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  // The host name differs between machines, so it is compared with the function's own answer. Two
  // empty strings would also be equal, hence the check that follows.
  EXPECT_EQ(client->transport_status.snapshot().machine_name, tunnel::machine_name_from_environment());
  EXPECT_FALSE(client->transport_status.snapshot().machine_name.empty());
}

// The machine name without COMPUTERNAME, against a host name this test sets:
// the inner case runs in a UTS namespace of its own (see the outer below).
constexpr const char* kNamespaceHostName = "VT_TEST_HOST_NAME";

TEST_F(StandardClientTest, WithoutComputerNameTheNamespacesHostNameIsShown) {
  // The variable carries the expected name and also marks the inner run. An ordinary run does not
  // have it and skips.
  const char* expected = std::getenv(kNamespaceHostName);
  if (expected == nullptr) GTEST_SKIP() << "runs inside the namespace of StandardClientHostName.InItsOwnUtsNamespace";
  ::unsetenv("COMPUTERNAME");
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->transport_status.snapshot().machine_name, expected);
}

TEST(StandardClientHostName, InItsOwnUtsNamespace) {
  // Keeps the inner process from starting another one if it should ever run without the filter.
  if (std::getenv(kNamespaceHostName) != nullptr) GTEST_SKIP() << "already inside";
  const auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  const std::string name = "vt-host-7d3e";
  ::setenv(kNamespaceHostName, name.c_str(), 1);
  // The shell gets the name as `$0` and this test binary as `$1`. `-u` opens a new UTS namespace,
  // so `hostname` renames that one and not the machine; both steps need root. The variable set
  // above has to reach the inner process.
  const auto outcome = platform::testing::run_program(
      "/usr/bin/unshare",
      {"-u", "/bin/sh", "-c", "/bin/hostname \"$0\" && exec \"$1\" --gtest_filter=StandardClientTest."
                              "WithoutComputerNameTheNamespacesHostNameIsShown",
       name, self->string()},
      std::nullopt, {}, 60s);
  ::unsetenv(kNamespaceHostName);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // A skipped test also exits with 0, but gtest does not count it as passed. Only this line shows
  // that the inner case really ran.
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

TEST_F(StandardClientTest, StepFailuresCarryTheirChains) {
  // `prepare` spoils one thing, in the configuration, on disk or in `env_`, after the folders were
  // cleared. `chain` is compared from the outermost message inwards, and the real chain may be
  // longer.
  struct Case {
    const char* name;
    std::function<void(StandardClientTest&, ClientConfig&)> prepare;
    std::vector<std::string> chain;  // the leading messages
  };
  const Case cases[] = {
      {"zero stream limit", [](StandardClientTest&, ClientConfig& c) { c.max_tunnel_streams = 0; },
       {"invalid standard tunnel configuration: FatalProtocol(InvalidLocalPayload)"}},
      {"registry value that is no UUID",
       [](StandardClientTest&, ClientConfig& c) {
         // Puts a string that is no UUID where the endpoint id belongs. The assembly must refuse
         // it, not replace it with a new id.
         auto key = credentials::system_registry().create_key(c.registry_key);
         ASSERT_TRUE(key.has_value());
         ASSERT_TRUE(key->write_value(credentials::kEndpointIdValueName, platform::RegistryValue::string("test")));
       },
       {"failed to resolve endpoint identity for Dralvex observer", "endpoint identity is unavailable"}},
      {"activation URL with a host name",
       [](StandardClientTest&, ClientConfig& c) { c.activation_url = "http://example.com:2080/activation"; },
       {"invalid Dralvex observer configuration: local activation endpoint is invalid"}},
      {"symlinked credential",
       [](StandardClientTest& t, ClientConfig&) {
         fs::create_directories(t.data_ / "state");
         // The folder gets mode 0700 first, so the link is the one thing out of order in it.
         fs::permissions(t.data_ / "state", fs::perms::owner_all);
         fs::create_symlink("/etc/hostname", t.data_ / "state/agent-credential.v1");
       },
       {"failed to initialize standard authorization coordinator", "standard credential store is unavailable"}},
      {"host name with a control character",
       [](StandardClientTest& t, ClientConfig&) {
         // U+0085 is a control character outside ASCII, the bytes C2 85 in UTF-8, so a check for
         // bytes below 0x20 would let it through.
         t.env_.host_name = [] { return std::optional<std::string>("host\u0085name"); };
       },
       {"failed to initialize Dralvex observer: Dralvex observer options are invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    fs::remove_all(data_);
    // `env_` lasts for the whole test, so a hook set by one case would otherwise reach the next.
    env_.host_name = {};
    auto cfg = config();
    c.prepare(*this, cfg);
    auto assembled = assemble(std::move(cfg));
    ASSERT_FALSE(assembled.has_value());
    const auto& chain = assembled.error().chain();
    // Stops the case here when the chain is too short, since the loop below indexes it up to the
    // expected length.
    ASSERT_GE(chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]);
    // Nothing stays bound: the next assembly takes the pipe again.
    auto again = assemble(config());
    // What `prepare` left on disk or in `env_` is still there, so a case such as the symlinked
    // credential may fail again for its own reason. A bind failure is the one outcome that would
    // show a pipe left held.
    EXPECT_TRUE(again.has_value() || again.error().chain()[0] != "failed to bind desktop named pipe");
    // Before the next case clears the folders this client writes into.
    if (again) stop_unrun(*again);
  }
}

TEST_F(StandardClientTest, AManagementFailureStopsTheThreeStartedTasks) {
  std::optional<async::WatchReceiver<bool>> seen_stop;
  // This hook stands in for the start of resource management. It keeps the stop receiver it is
  // given and then fails, so the test can look at the signal after the assembly has returned.
  env_.start_resource_management = [&](async::Runtime&, const async::Clock&, base::Uuid,
                                       std::shared_ptr<resources::ResourceManagementStore>,
                                       async::WatchReceiver<bool> stop, resources::ResourceManagerHandle)
      -> resources::Reply<resources::ResourceManagementStart> {
    seen_stop = stop;
    return std::unexpected(resources::ResourceManagementError(resources::ResourceManagementErrorKind::InvalidRequest));
  };
  auto assembled = assemble(config());
  ASSERT_FALSE(assembled.has_value());
  EXPECT_EQ(assembled.error().chain(),
            (std::vector<std::string>{"failed to initialize resource management coordinator",
                                      "resource management request is invalid"}));
  ASSERT_TRUE(seen_stop.has_value());
  // The failed assembly must have sent the stop itself, as no shutdown was sent and there is no
  // client to stop by hand.
  EXPECT_TRUE(seen_stop->borrow());
}

TEST_F(StandardClientTest, SixFailedReassembliesGiveTheSixthErrorAfterFiveWaits) {
  int attempts = 0;
  env_.bind_desktop_pipe = [&](async::Runtime&) -> base::Result<std::unique_ptr<BoundDesktopPipe>> {
    ++attempts;
    // Each error carries its number, so the final message tells which attempt it came from.
    return std::unexpected(base::Error(fmt::format("attempt {}", attempts)));
  };
  auto h = runtime_.spawn(reassemble_standard_client(runtime_, config(), shutdown_.second, env_));
  // Attempt `wait` has failed before the sleep of the same number starts. At 499 ms nothing new
  // has happened; the 500th starts the next attempt. Five waits make 2.5 s on the clock, and the
  // sixth failure is returned with no wait after it.
  for (int wait = 1; wait <= 5; ++wait) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(attempts, wait);
    clock_.advance(499ms);
    EXPECT_EQ(attempts, wait);
    clock_.advance(1ms);
  }
  const auto ended = h.join_blocking();
  ASSERT_TRUE(ended.is_value());
  ASSERT_FALSE(ended.value().has_value());
  EXPECT_EQ(ended.value().error().message(), "attempt 6");
  EXPECT_EQ(attempts, 6);
}

TEST_F(StandardClientTest, AShutdownEndsTheReassemblyWaits) {
  int attempts = 0;
  env_.bind_desktop_pipe = [&](async::Runtime&) -> base::Result<std::unique_ptr<BoundDesktopPipe>> {
    ++attempts;
    return std::unexpected(base::Error(fmt::format("attempt {}", attempts)));
  };
  auto h = runtime_.spawn(reassemble_standard_client(runtime_, config(), shutdown_.second, env_));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(500ms);
  // The first wait has passed, so attempt 2 has failed and the second wait has begun. The clock is
  // not moved again, which leaves the shutdown as the only thing that can end it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  shutdown_.first.send(true);
  const auto ended = h.join_blocking();
  ASSERT_TRUE(ended.is_value());
  ASSERT_FALSE(ended.value().has_value());
  // The answer is the last attempt's error, not a success and not an error about the shutdown.
  EXPECT_EQ(ended.value().error().message(), "attempt 2");
}

using ObserverTask = async::JoinHandle<std::expected<void, dralvex::DralvexObserverError>>;

// The real observer's end, reported as its endpoint conflict: the conflict
// then reaches the runtime only while it stops.
boost::asio::awaitable<std::expected<void, dralvex::DralvexObserverError>> conflict_once_ended(ObserverTask observer) {
  (void)co_await observer.join();
  // Replaces whatever the observer itself returned, and does so after it has really ended.
  co_return std::unexpected(dralvex::DralvexObserverError(dralvex::DralvexObserverErrorKind::EndpointConflict));
}

// A conflict is no less true for coming late: the identity is rotated, and
// the client assembled on it stops at once, since the agent is stopping.
TEST_F(StandardClientTest, AConflictReportedWhileStoppingRotatesAndTheNewRunStopsAtOnce) {
  const auto registry = credentials::system_registry();
  const auto key = config().registry_key;
  // Creates the id before the assembly, so there is a known old one to compare with.
  const auto old_id = credentials::load_or_create_endpoint_id(registry, key).value();
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The real observer's handle moves into the wrapper and the wrapper's handle takes its place.
  // The run then joins the wrapper and receives the conflict as if from the observer.
  client->dralvex_observer_task = runtime_.spawn(conflict_once_ended(std::move(client->dralvex_observer_task)));
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  shutdown_.first.send(true);
  const auto ended = running.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();

  // Reads without creating, unlike `load_or_create_endpoint_id`, so a rotation that removed the id
  // and stored none would show.
  const auto stored = credentials::read_endpoint_id(registry, key);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_NE(**stored, old_id);
  // This count ties the logged id to the stored one. The next leaves the id out, so a second
  // rotation to another id would be caught there.
  EXPECT_EQ(count("rotated cloned endpoint identity to " + (*stored)->canonical()), 1u) << log();
  EXPECT_EQ(count("rotated cloned endpoint identity"), 1u) << log();
  // Assembled once more, on the new id, then stopped.
  EXPECT_EQ(count("auth_diagnostic category=startup_credential_missing"), 2u) << log();
  // Nothing of either client is left holding the pipe.
  auto next = assemble(config());
  EXPECT_TRUE(next.has_value()) << next.error().message();
}

// A protected state file of each kind garbled (random bytes) or unreadable
// (a directory in its place): the agent either starts, with the lines it
// logged, or fails with the chain of the store it could not open; a resource
// store it cannot read ends the resource manager, and so the runtime.
TEST_F(StandardClientTest, GarbledOrUnreadableStateFilesStartOrFailWithTheirLines) {
  constexpr std::string_view kMissing = "auth_diagnostic category=startup_credential_missing";
  constexpr std::string_view kInvalid = "auth_diagnostic category=startup_credential_invalid";
  constexpr std::string_view kUnavailable = "auth_diagnostic category=startup_store_unavailable";
  const auto quarantined = [](std::string_view kind) {
    return fmt::format("schema_version=1 component=public_client event_kind={}_quarantined outcome=failed "
                       "reason_category=invalid",
                       kind);
  };
  const std::vector<std::string> store_unavailable{"failed to initialize standard authorization coordinator",
                                                   "standard credential store is unavailable"};
  enum Form { Garbled, Directory };
  // Three outcomes: with `failure` set the assembly fails; with `runtime_failure` set it succeeds
  // and the run ends by itself; with both empty the client runs until the shutdown.
  struct Case {
    std::string_view file;
    Form form;
    std::vector<std::string> failure;  // empty: the agent starts
    std::vector<std::string> lines;    // the client log's messages, sorted
    std::vector<std::string> runtime_failure = {};  // empty: runs until stopped
  };
  // The store's own error follows, so the failure says which file and why.
  const auto manager_failed = [](std::string_view store) {
    return std::vector<std::string>{"standard client essential runtime failed", "essential task ResourceManager failed",
                                    fmt::format("{} security operation failed", store),
                                    "agent credential is not a regular file"};
  };
  // Where two lines are expected, the "auth_diagnostic" one comes first because `messages` sorts
  // it before "schema_version".
  const Case cases[] = {
      {"agent-credential.v1", Garbled, {}, {std::string(kInvalid)}},
      {"agent-credential.v1", Directory, store_unavailable, {std::string(kUnavailable)}},
      {"credential-identity.v1", Garbled, {}, {std::string(kMissing)}},
      {"credential-identity.v1", Directory, {}, {std::string(kMissing)}},
      {"agent-refresh-operation.v1", Garbled, {}, {std::string(kMissing)}},
      {"agent-refresh-operation.v1", Directory, {}, {std::string(kMissing)}},
      {"dralvex-intent.v1", Garbled, {}, {std::string(kMissing)}},
      {"dralvex-intent.v1", Directory, {}, {std::string(kMissing)}},
      {"resource-desired-state.v1", Garbled, {}, {std::string(kMissing), quarantined("resource_cache")}},
      {"resource-desired-state.v1", Directory, {}, {std::string(kMissing)}, manager_failed("resource cache")},
      {"resource-restrictions.v1", Garbled, {}, {std::string(kMissing), quarantined("resource_restrictions")}},
      {"resource-restrictions.v1", Directory, {}, {std::string(kMissing)}, manager_failed("resource restriction")},
      {"resource-management-cache.v1", Garbled, {}, {std::string(kMissing)}},
      {"resource-management-cache.v1", Directory, {}, {std::string(kMissing)}},
      {"resource-management-journal.v1", Garbled, {}, {std::string(kMissing), quarantined("resource_management_journal")}},
      {"resource-management-journal.v1", Directory, {}, {std::string(kMissing), quarantined("resource_management_journal")}},
      // An undecodable revocation outbox is set aside and the agent starts signed out.
      {"dralvex-revocation.v1", Garbled, {}, {std::string(kMissing), quarantined("dralvex_revocation")}},
      {"dralvex-revocation.v1", Directory, store_unavailable, {std::string(kUnavailable)}},
  };
  // The bytes come from a fixed start value, so each run writes the same 300 and a failure can be
  // repeated. The unsigned arithmetic wraps by definition, and the top byte is taken because the
  // low bits of such a generator vary least.
  std::string garbage;
  std::uint32_t x = 0x9e3779b9u;
  for (int i = 0; i < 300; ++i) {
    x = x * 1664525u + 1013904223u;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file, c.form == Garbled ? "garbled" : "directory"));
    fs::remove_all(root_ / "etc");
    fs::remove_all(data_);
    fs::create_directories(data_ / "state");
    fs::permissions(data_ / "state", fs::perms::owner_all, fs::perm_options::replace);
    const auto file = data_ / "state" / c.file;
    if (c.form == Directory) {
      // Taking the read permission away would not stop a process running as root; a directory
      // cannot be read as a file by any user.
      fs::create_directory(file);
    } else {
      std::ofstream(file, std::ios::binary) << garbage;
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    auto client = assemble(config());
    if (c.failure.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
      if (c.runtime_failure.empty()) {
        // The stores are read by tasks of their own: a quarantine line may
        // come after the start. Stopping first would leave it unwritten.
        for (int i = 0; i < 1000 && messages() != c.lines; ++i) std::this_thread::sleep_for(10ms);
        // Reached once the lines match or after 1000 × 10 ms = 10 s. In the second case the
        // comparison at the end of the loop body shows what differs.
        shutdown_.first.send(true);
        const auto ended = running.join_blocking();
        ASSERT_TRUE(ended.is_value());
        EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();
      } else {
        // It fails on its own, with no stop asked for.
        auto ended = runtime_.block_on(async::timeout(async::real_clock(), 10s, running.join()));
        ASSERT_TRUE(ended.is_value());
        // The results are nested: the waiting coroutine, then the time limit, then the joined
        // task, then the run's own Result, which must be an error.
        ASSERT_TRUE(ended.value().has_value()) << "still running after 10 s";
        ASSERT_TRUE(ended.value()->is_value());
        ASSERT_FALSE(ended.value()->value().has_value());
        EXPECT_EQ(ended.value()->value().error().chain(), c.runtime_failure);
      }
      // The next case uses the same signal; left true, it would start that client with its stop
      // already set.
      shutdown_.first.send(false);
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.failure.front());
      const auto& chain = client.error().chain();
      ASSERT_GE(chain.size(), c.failure.size());
      // Just the first and last messages are fixed here; a store may add messages of its own
      // between them.
      EXPECT_EQ(chain.back(), c.failure.back());
    }
    // Holds for the failed starts as well. The data folder, and the log in it, was cleared at the
    // top, so the lines are this case's alone.
    EXPECT_EQ(messages(), c.lines);
  }
}

// Beside a garbled outbox, the credential and the refresh operation are
// removed with it: nothing of the abandoned sign-in survives.
TEST_F(StandardClientTest, AGarbledOutboxIsSetAsideAndTheAgentStartsSignedOut) {
  fs::create_directories(data_ / "state");
  fs::permissions(data_ / "state", fs::perms::owner_all, fs::perm_options::replace);
  for (const auto* name : {"dralvex-revocation.v1", "agent-credential.v1", "agent-refresh-operation.v1"}) {
    std::ofstream(data_ / "state" / name, std::ios::binary) << "\x93\x07random bytes\xff\x00\x13";
    fs::permissions(data_ / "state" / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // Read before the client is run, so the signed-out state comes from the assembly itself.
  EXPECT_TRUE(std::holds_alternative<auth::ServiceAuthState::Unauthenticated>(client->coordinator.sign_in_state.borrow().value));
  EXPECT_TRUE(fs::exists(data_ / "state/dralvex-revocation.v1.quarantined"));
  for (const auto* name : {"dralvex-revocation.v1", "agent-credential.v1", "agent-refresh-operation.v1"}) {
    // `symlink_status` does not follow links, so even a dangling link left under the name would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "state" / name))) << name;
  }
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  shutdown_.first.send(true);
  EXPECT_TRUE(running.join_blocking().is_value());
}

// A standard credential the server already revoked, with only the local
// clean-up left, is finished at start: credential and outbox gone, signed out.
TEST_F(StandardClientTest, AStandardRevocationLeftForLocalCleanupIsFinishedAtStart) {
  // Made before the client, so that the record below names the same endpoint id the assembly will
  // load from the registry.
  const auto endpoint_id = credentials::load_or_create_endpoint_id(credentials::system_registry(), config().registry_key);
  ASSERT_TRUE(endpoint_id.has_value());
  const auto state_paths = credentials::StatePaths::for_product_data_dir(data_);
  auto outbox = credentials::DralvexRevocationOutbox::create(state_paths, env_.state);
  ASSERT_TRUE(outbox.has_value());
  const credentials::CredentialRevocationRecord record{credentials::RemoteRevokedRevocation{
      2, base::Uuid::random_v4(),
      credentials::CredentialRevocationSubject{credentials::StandardRevocationSubject{base::Uuid::random_v4(), *endpoint_id}}}};
  ASSERT_TRUE((*outbox)->save(record).has_value());
  // Not a usable credential: it only has to be there, so that its removal can be seen.
  std::ofstream(data_ / "state/agent-credential.v1", std::ios::binary) << "left over";
  fs::permissions(data_ / "state/agent-credential.v1", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);

  auto client = assemble(config());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The pending revocation is the only thing reported; the unusable credential beside it gets no
  // line of its own.
  EXPECT_EQ(messages(), std::vector<std::string>{"auth_diagnostic category=startup_revocation_pending"});
  // Taken before the client is moved into the run, after which it can no longer be asked.
  auto state = client->coordinator.sign_in_state;
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  const auto signed_out = runtime_.block_on(async::timeout(async::real_clock(), 10s, until_unauthenticated(state)));
  ASSERT_TRUE(signed_out.is_value());
  EXPECT_TRUE(signed_out.value().has_value()) << "still not signed out after 10 s";
  // Looked at as soon as the state is seen and before any shutdown, so both files must be gone by
  // the time the client calls itself signed out.
  EXPECT_FALSE(fs::exists(data_ / "state/dralvex-revocation.v1"));
  EXPECT_FALSE(fs::exists(data_ / "state/agent-credential.v1"));
  shutdown_.first.send(true);
  EXPECT_TRUE(running.join_blocking().is_value());
}

// The rotation killed at every file-changing call: the next start runs on
// whichever id the registry holds, and never beside state of another id.
TEST_F(StandardClientTest, ARotationKilledAtAnyStepLeavesNoForeignState) {
  // The rotation runs in a program of its own, because the kill takes the whole process with it.
  const fs::path driver = VT_BINARY_DIR + "/tests/peers/rotation_driver/rotation_driver";
  const fs::path crash_library = VT_BINARY_DIR + "/tests/support/crash_at/libvt_crash_at.so";
  const auto registry = credentials::system_registry();
  const auto key = config().registry_key;
  base::Uuid old_id;
  // Restores the full starting point, the old id with each identity-bound file in place, so that
  // one killed rotation does not affect the next.
  const auto prepare = [&] {
    fs::remove_all(root_ / "etc");
    fs::remove_all(data_);
    old_id = credentials::load_or_create_endpoint_id(registry, key).value();
    fs::create_directories(data_ / "state");
    fs::permissions(data_ / "state", fs::perms::owner_all, fs::perm_options::replace);
    for (const auto name : kIdentityBoundStateFiles) {
      std::ofstream(data_ / "state" / name, std::ios::binary) << "state of the cloned id";
      fs::permissions(data_ / "state" / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
  };
  // The preloaded library acts on the number in VT_CRASH_AT: 0 lets the rotation finish and just
  // writes the count of calls, n ends the process at call n.
  const auto rotate = [&](long crash_at) {
    platform::testing::Environment env{{"VPNTOLVEK_SYSTEM_ROOT", root_.string()},
                                       {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                       {"PATH", "/usr/bin:/bin"},
                                       {"LD_PRELOAD", crash_library.string()},
                                       {"VT_CRASH_AT", std::to_string(crash_at)},
                                       {"VT_CRASH_COUNT_FILE", (temp_.path() / "count").string()}};
    return platform::testing::run_program(driver, {}, env, {}, 30s);
  };
  prepare();
  const auto counted = rotate(0);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  std::ifstream count_in(temp_.path() / "count");
  long total = 0;
  count_in >> total;
  // At least one call for each file removed and one for the new id. `total` stays 0 if no count
  // was written, so a library that did not load fails here and does not leave the loop below with
  // nothing to do.
  ASSERT_GE(total, static_cast<long>(kIdentityBoundStateFiles.size()) + 1);

  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    prepare();
    const auto crashed = rotate(n);
    // Each n up to the total must really cut the rotation short; a run that finished would prove
    // nothing about that step.
    ASSERT_EQ(crashed.exit_code, -1) << crashed.out << crashed.err;
    const auto id = credentials::read_endpoint_id(registry, key);
    // Either id is acceptable at this point, but not none: the switch has to replace the value
    // without a moment in which it is absent.
    ASSERT_TRUE(id.has_value() && id->has_value()) << "the registry lost its endpoint id";
    std::size_t left = 0;
    for (const auto name : kIdentityBoundStateFiles) left += fs::exists(fs::symlink_status(data_ / "state" / name));
    // Under the old id any number of files may be left, as the rotation had not yet switched.
    // Under the new id there must be none, so the files have to go before the id is written.
    if (**id != old_id) {
      EXPECT_EQ(left, 0u) << "state of the old id beside the new one";
    }

    // The next start runs on the registry's id; on a new id it finds nothing
    // at all of the old one (no credential, no outbox to set aside).
    auto client = assemble(config());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // On the old id the files still there decide what is logged, and that differs with n, so the
    // lines are compared for the new id only.
    if (**id != old_id) {
      EXPECT_EQ(messages(), std::vector<std::string>{"auth_diagnostic category=startup_credential_missing"});
    }
    auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
    shutdown_.first.send(true);
    EXPECT_TRUE(running.join_blocking().is_value());
    // Without this the client of the next round would be assembled with its stop already true.
    shutdown_.first.send(false);
  }
}

}  // namespace
}  // namespace vpntolvek::runtime
