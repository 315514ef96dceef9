#include "runtime/standard_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A standard client in a temporary system root: the default configuration,
// a manual clock (nothing polls or retries on its own), the system socket.
class StandardClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", root_.c_str(), 1);
    ::setenv("COMPUTERNAME", "TEST-PC", 1);
    ::unsetenv("CLIENT_PRODUCT_DATA_DIR");
    ASSERT_TRUE(platform::create_directory_tree(root_ / "run").has_value());
    ASSERT_TRUE(platform::create_directory_tree(root_ / "var/lib").has_value());
    env_ = AssemblyEnvironment::system(true);
    env_.clock = &clock_;
    env_.registry = credentials::system_registry();
  }
  void TearDown() override {
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
    ::unsetenv("COMPUTERNAME");
  }

  static ClientConfig config() {
    return ClientConfig::from_lookup([](std::string_view) {
             return std::expected<std::optional<std::string>, platform::EnvNotUnicode>(std::nullopt);
           })
        .value();
  }
  base::Result<StandardClient> assemble(ClientConfig c) {
    auto r = runtime_.block_on(initialize_standard_client(runtime_, std::move(c), shutdown_.second, env_));
    return std::move(r).value();
  }
  std::string log() const {
    std::ifstream in(data_ / "logs/client.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& needle) const {
    const auto text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  platform::testing::TempDir temp_{"vt-standard-client"};
  const fs::path root_ = temp_.path() / "root";
  const fs::path data_ = root_ / "var/lib/vpntolvek";
  async::ManualClock clock_;
  async::Runtime runtime_;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::Watch<bool>::create(false);
  AssemblyEnvironment env_;
};

TEST(ResourceNamespaceUrl, KeepsTheOriginAndReplacesThePath) {
  EXPECT_EQ(resource_namespace_url(url::Url::parse("https://auth.example.com:8443/authorize?x=1#f").value()),
            "https://auth.example.com:8443/resources/namespace");
}

TEST_F(StandardClientTest, AssemblesRunsSixTasksAndStopsCleanly) {
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value()) << client.error().chain().back();
  EXPECT_EQ(count("auth_diagnostic category=startup_credential_missing"), 1u) << log();
  EXPECT_EQ(client->transport_status.snapshot().machine_name, "TEST-PC");
  EXPECT_FALSE(client->stop.subscribe().borrow());
  EXPECT_TRUE(fs::exists(root_ / "run/vpntolvek/VpnTolvek.Desktop.v1"));
  // A second agent cannot take the pipe while this one holds it.
  auto second = assemble(config());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain().at(0), "failed to bind desktop named pipe");
  EXPECT_EQ(second.error().chain().at(1), "failed to create initial desktop named pipe");

  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_));
  shutdown_.first.send(true);
  const auto ended = running.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();
  EXPECT_EQ(count("\n"), 1u) << log();  // the diagnostic only
}

TEST_F(StandardClientTest, AShutdownBeforeTheAssemblyStartsTheStopSignalTrue) {
  shutdown_.first.send(true);
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->stop.subscribe().borrow());
  auto ended = runtime_.block_on(run_standard_client(runtime_, std::move(*client), shutdown_.second, env_)).value();
  EXPECT_TRUE(ended.has_value());
}

TEST_F(StandardClientTest, WithoutComputerNameTheHostNameIsShown) {
  ::unsetenv("COMPUTERNAME");
  auto client = assemble(config());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->transport_status.snapshot().machine_name, tunnel::machine_name_from_environment());
  EXPECT_FALSE(client->transport_status.snapshot().machine_name.empty());
}

TEST_F(StandardClientTest, StepFailuresCarryTheirChains) {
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
         fs::permissions(t.data_ / "state", fs::perms::owner_all);
         fs::create_symlink("/etc/hostname", t.data_ / "state/agent-credential.v1");
       },
       {"failed to initialize standard authorization coordinator", "standard credential store is unavailable"}},
      {"host name with a control character",
       [](StandardClientTest& t, ClientConfig&) {
         t.env_.host_name = [] { return std::optional<std::string>("host\u0085name"); };
       },
       {"failed to initialize Dralvex observer: Dralvex observer options are invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    fs::remove_all(data_);
    env_.host_name = {};
    auto cfg = config();
    c.prepare(*this, cfg);
    auto assembled = assemble(std::move(cfg));
    ASSERT_FALSE(assembled.has_value());
    const auto& chain = assembled.error().chain();
    ASSERT_GE(chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]);
    // Nothing stays bound: the next assembly takes the pipe again.
    auto again = assemble(config());
    EXPECT_TRUE(again.has_value() || again.error().chain()[0] != "failed to bind desktop named pipe");
  }
}

TEST_F(StandardClientTest, AManagementFailureStopsTheThreeStartedTasks) {
  std::optional<async::WatchReceiver<bool>> seen_stop;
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
  EXPECT_TRUE(seen_stop->borrow());
}

TEST_F(StandardClientTest, SixFailedReassembliesGiveTheSixthErrorAfterFiveWaits) {
  int attempts = 0;
  env_.bind_desktop_pipe = [&](async::Runtime&) -> base::Result<std::unique_ptr<BoundDesktopPipe>> {
    ++attempts;
    return std::unexpected(base::Error(fmt::format("attempt {}", attempts)));
  };
  auto h = runtime_.spawn(reassemble_standard_client(runtime_, config(), shutdown_.second, env_));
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
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  shutdown_.first.send(true);
  const auto ended = h.join_blocking();
  ASSERT_TRUE(ended.is_value());
  ASSERT_FALSE(ended.value().has_value());
  EXPECT_EQ(ended.value().error().message(), "attempt 2");
}

}  // namespace
}  // namespace vpntolvek::runtime
