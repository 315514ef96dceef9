// The real self-update against a real systemd: the bootstrap build 0.1.101
// is installed, the release server (a transient unit inside the container)
// offers the next build 0.1.102 in a signed bundle, and one updater cycle
// ends with both services running the next build.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_builder.hpp"
#include "product_container.hpp"
#include "test_signing.hpp"
#include "vpntolvek/base/hex.hpp"

namespace vpntolvek::system_tests {
namespace {

namespace fs = std::filesystem;
using public_release::testing::BundleEntry;

constexpr const char* kReleases = "/opt/vt-releases";
constexpr int kServerPort = 8443;  // the container's own network namespace
// The release server holds its manifest back until this file exists: with
// no start-up delay the updater's first cycle would otherwise begin while
// `--install` is still finishing, before the test has seen the bootstrap
// release.
constexpr const char* kGate = "/opt/vt-releases/offer-next-build";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const std::string& bytes) {
  return base::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class SelfUpdate : public ProductContainer {
 protected:
  // The release server's folder and routes, the signed manifest of the next
  // build and its bundle; returns the settings that point the product at it.
  // `failing_agent`: the release's agent is a program that fails at once
  // (the bundle's installer is the next build, under another name).
  std::map<std::string, std::string> publish_next_build(bool failing_agent = false) {
    const std::string next = std::string(VT_BINARY_DIR) + "/tests/system/next-build";
    const auto real_agent = slurp(next + "/vpntolvek");
    const auto agent = failing_agent ? std::string("#!/bin/sh\necho 'this agent fails' >&2\nexit 1\n") : real_agent;
    const auto updater = slurp(next + "/vpntolvek-updater");
    std::vector<BundleEntry> entries{{"vpntolvek", agent},
                                     {"vpntolvek-updater", updater},
                                     {"vpntolvek-desktop", "#!/bin/sh\nexit 0\n"}};
    if (failing_agent) entries.push_back({"installer/vpntolvek", real_agent});
    const char* entrypoint = failing_agent ? "installer/vpntolvek" : "vpntolvek";
    std::string contents;
    for (const auto& e : entries) contents += e.content;
    const auto bundle = public_release::testing::bundle_bytes(
        public_release::testing::bundle_manifest_json(entries, entrypoint, "0.1.102-next", "0.1.102"), contents);
    const auto base_url = fmt::format("https://127.0.0.1:{}", kServerPort);
    const auto payload = fmt::format(
        R"({{"schema_version":1,"component":"public-client","platform":"linux","channel":"stable",)"
        R"("release_id":"0.1.102-next","version":"0.1.102","published_at_utc":"2026-12-01T00:00:00Z",)"
        R"("artifact":{{"file_name":"vpntolvek","url":"{0}/vpntolvek","sha256":"{1}","size_bytes":{2}}},)"
        R"("bundle":{{"file_name":"bundle.bin","url":"{0}/bundle.bin","sha256":"{3}","size_bytes":{4}}},)"
        R"("sidecars":[]}})",
        base_url, sha256_of(agent), agent.size(), sha256_of(bundle), bundle.size());
    const auto envelope = public_release::testing::signed_envelope(key_, payload);
    auto cert = ca_->issue("release-server", testing::TestCa::ip_only());
    EXPECT_TRUE(cert) << cert.error();

    EXPECT_EQ(box().run({"mkdir", "-p", kReleases}).exit_code, 0);
    // Large files go straight to the container's folder, which this test
    // made and which holds no links.
    const auto host = box().host_path(kReleases);
    std::ofstream(host / "bundle.bin", std::ios::binary) << bundle;
    std::ofstream(host / "vpntolvek", std::ios::binary) << agent;
    std::ofstream(host / "manifest.json", std::ios::binary) << envelope;
    std::ofstream(host / "server.pem", std::ios::binary) << slurp(cert->cert);
    std::ofstream(host / "server.key", std::ios::binary) << slurp(cert->key);
    const std::string dir = kReleases;
    std::ofstream(host / "server.json") << fmt::format(
        R"({{"bind":"127.0.0.1","port":{},"tls":{{"cert":"{}/server.pem","key":"{}/server.key"}},"log":"{}/requests.jsonl",)"
        R"("routes":{{"/manifest.json":{{"file":"{}/manifest.json","after_file":"{}"}},"/bundle.bin":{{"file":"{}/bundle.bin"}},)"
        R"("/vpntolvek":{{"file":"{}/vpntolvek"}}}}}})",
        kServerPort, dir, dir, dir, dir, kGate, dir, dir);
    auto started = box().run({"systemd-run", "--unit=vt-release-server", "--quiet", "/usr/bin/python3",
                              std::string(VT_SOURCE_DIR) + "/tests/peers/http_peer.py", dir + "/server.json"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(testing::SystemdContainer::wait_for([&] {
      return box().journal("vt-release-server.service").find(std::to_string(kServerPort)) != std::string::npos;
    })) << box().journal("vt-release-server.service");
    return {{"CLIENT_UPDATE_MANIFEST_URL", base_url + "/manifest.json"},
            {"CLIENT_UPDATE_PUBLIC_KEY_B64", key_.public_key_b64()},
            {"CLIENT_UPDATE_CHANNEL", "stable"},
            // Sanitizer builds of the two programs make a bundle far above the default limit.
            {"CLIENT_UPDATE_MAX_ARTIFACT_BYTES", std::to_string(std::uint64_t{1} << 30)}};
  }

  std::string state() const {
    return box().run({"sh", "-c", "cd /var/lib/vpntolvek && for f in *.json state/*; do echo \"== $f\"; cat \"$f\"; echo; done"})
        .out;
  }

  // From here on the updater's cycle may fetch the manifest.
  void offer_next_build() const { ASSERT_TRUE(box().write_file(kGate, "")); }

  // Whether an installer the updater started still runs. Its scope is no
  // sign: in a container on a cgroup v1 host systemd may never learn that
  // the scope went empty, so the scope can stay active after the process.
  bool installer_running() const {
    auto found = box().run({"pgrep", "-f", "--", "--install-origin auto-update"});
    return found.exit_code != 1;
  }

  std::string release_of_current() const {
    auto link = box().run({"readlink", std::string(kDataDir) + "/current"});
    return link.out;
  }

  public_release::testing::TestSigningKey key_;
};

TEST_F(SelfUpdate, OneCycleBringsBothServicesToTheNextBuild) {
  const auto settings = publish_next_build();
  if (HasFailure()) return;
  write_settings(settings);
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto bootstrap = box().read_file(std::string(kDataDir) + "/active-release.json").value_or("");
  ASSERT_NE(bootstrap.find("bootstrap-0.1.101-"), std::string::npos) << bootstrap;
  offer_next_build();

  // The cycle is over once its installer has ended: the new updater marks
  // the attempt succeeded as soon as it starts, while the installer still
  // waits for it and removes the lock only after that.
  const bool updated = testing::SystemdContainer::wait_for(
      [&] {
        const auto now = state();
        if (now.find("\"status\": \"failed\"") != std::string::npos) return true;
        return now.find("\"status\": \"succeeded\"") != std::string::npos && !installer_running() &&
               version_of_pid(main_pid(kClientUnit)) == "0.1.102" &&
               version_of_pid(main_pid(kUpdaterUnit)) == "0.1.102";
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(updated) << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state()
                       << "client: " << version_of_pid(main_pid(kClientUnit))
                       << ", updater: " << version_of_pid(main_pid(kUpdaterUnit));
  ASSERT_EQ(state().find("\"status\": \"failed\""), std::string::npos)
      << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state();
  const auto active = active_record();
  EXPECT_NE(active.find("0.1.102-next"), std::string::npos) << active;
  const auto previous = box().read_file(std::string(kDataDir) + "/previous-release.json").value_or("");
  EXPECT_NE(previous.find("bootstrap-0.1.101-"), std::string::npos) << previous;
  EXPECT_FALSE(box().read_file(std::string(kDataDir) + "/update.lock").has_value());
  const auto everything = state();
  EXPECT_NE(everything.find("succeeded"), std::string::npos) << everything;
  // The installer ran in a scope of its own, so the updater's stop did not
  // end it: the updater was stopped and started again by it.
  const auto updater_log = box().journal(kUpdaterUnit);
  EXPECT_NE(updater_log.find("Stopped vpntolvek-updater.service"), std::string::npos) << updater_log;
  auto scopes = box().run({"journalctl", "--no-pager", "-o", "cat", "_COMM=systemd", "--grep", "vpntolvek-install-"});
  EXPECT_NE(scopes.out.find("Started vpntolvek-install-"), std::string::npos) << scopes.out;
  auto status = agent({"--status", "--json"});
  EXPECT_NE(status.out.find("\"healthy\": true"), std::string::npos) << status.out;
}

// The new agent never gets ready: after the 20 s wait for its service the
// installer puts the bootstrap release back and records why.
TEST_F(SelfUpdate, AnAgentThatFailsAtItsServiceIsRolledBack) {
  const auto settings = publish_next_build(true);
  if (HasFailure()) return;
  write_settings(settings);
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto bootstrap = release_of_current();
  ASSERT_NE(bootstrap.find("bootstrap-0.1.101-"), std::string::npos) << bootstrap;
  offer_next_build();
  ASSERT_TRUE(testing::SystemdContainer::wait_for(
      [&] { return state().find("\"status\": \"rolled_back\"") != std::string::npos && !installer_running(); },
      std::chrono::seconds(120)))
      << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state();
  const auto everything = state();
  EXPECT_NE(everything.find("\"failure_phase\": \"restart\""), std::string::npos) << everything;
  EXPECT_EQ(release_of_current(), bootstrap);
  EXPECT_NE(active_record().find("bootstrap-0.1.101-"), std::string::npos) << active_record();
  EXPECT_FALSE(box().read_file(std::string(kDataDir) + "/update.lock").has_value());
  // systemd restarts the client from the bootstrap release again.
  EXPECT_TRUE(testing::SystemdContainer::wait_for([&] { return version_of_pid(main_pid(kClientUnit)) == "0.1.101"; },
                                                  std::chrono::seconds(30)))
      << box().journal(kClientUnit);
}

}  // namespace
}  // namespace vpntolvek::system_tests
