// `vpntolvek --update-check` as a process against the release server on
// loopback over HTTPS (test CA), with manifests signed by a key made at run
// time; and two checks racing a start-up repair for one release.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "release_fixture.hpp"
#include "release_server.hpp"
#include "update/artifact_repair.hpp"
#include "update/http_release_fetcher.hpp"
#include "fake_fetcher.hpp"
#include "net_support.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::artifact_json;
using testing::ReleaseServer;
using vpntolvek::testing::TestCa;

constexpr std::string_view kClientVersion = "0.1.101";  // the agent's own

class UpdateCheckCommand : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    std::mt19937 rng(3);
    bundle_.resize(300 * 1024 + 5);
    std::generate(bundle_.begin(), bundle_.end(), [&] { return static_cast<char>(rng() & 0xff); });
    spit(bundle_file_, bundle_);
  }

  // Routes for the manifest and the bundle, both served from files so the
  // manifest can name the server's own port.
  void start(const std::string& bundle_extra = "") {
    server_.emplace(temp_, "releases",
                    R"({"/current/manifest.json": {"file": ")" + manifest_file_.string() +
                        R"("}, "/1.3.0/bundle.bin": {"file": ")" + bundle_file_.string() + "\"" + bundle_extra + "}}",
                    &cert_);
  }
  // Signs and serves a manifest of `version` whose bundle digest is `sha`.
  std::string publish(std::string_view version, std::string sha = {}) {
    if (sha.empty()) sha = base::sha256_hex(bundle_);
    const auto envelope = public_release::testing::signed_envelope(
        key_, testing::payload_json({std::string(version), std::string(version),
                                     artifact_json("bundle.bin", sha, bundle_.size(), server_->url("/1.3.0/bundle.bin"))}));
    spit(manifest_file_, envelope);
    return envelope;
  }
  platform::testing::Environment env() const {
    return {{"SSL_CERT_FILE", ca_.root_file().string()},
            {"CLIENT_PRODUCT_DATA_DIR", paths_.root.string()},
            {"CLIENT_UPDATE_MANIFEST_URL", server_->url("/current/manifest.json")},
            {"CLIENT_UPDATE_PUBLIC_KEY_B64", key_.public_key_b64()},
            {"CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS", "20000"}};
  }
  platform::testing::ProgramOutcome check() const {
    return platform::testing::run_program(VT_BINARY_DIR + "/apps/public-client/vpntolvek", {"--update-check"}, env());
  }
  fs::path bundle_path() const { return paths_.downloads() / "1.3.0/bundle.bin"; }
  fs::path manifest_path() const { return paths_.downloads() / "1.3.0/manifest.json"; }
  std::string ready_lines(std::uint64_t bytes) const {
    return fmt::format("VPN Tolvek Client update ready. Release: 1.3.0 (1.3.0). Bytes: {}.\nBundle: {}\nManifest: {}\n",
                       bytes, bundle_path().string(), manifest_path().string());
  }

  TestCa ca_ = TestCa::open(temp_ / "ca").value();
  vpntolvek::testing::IssuedCertificate cert_ = ca_.issue("releases", TestCa::loopback()).value();
  std::string bundle_;
  const fs::path bundle_file_ = temp_ / "served/bundle.bin";
  const fs::path manifest_file_ = temp_ / "served/manifest.json";
  std::optional<ReleaseServer> server_;
};

TEST_F(UpdateCheckCommand, ANewerReleaseIsDownloadedVerifiedAndItsManifestStoredAsServed) {
  start();
  const auto envelope = publish("1.3.0");
  const auto r = check();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ready_lines(bundle_.size()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(slurp(bundle_path()), bundle_);
  EXPECT_EQ(slurp(manifest_path()), envelope);
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0/bundle.bin.partial"));
  EXPECT_EQ(server_->targets(), (std::vector<std::string>{"/current/manifest.json", "/1.3.0/bundle.bin"}));
}

TEST_F(UpdateCheckCommand, AnEqualOrOlderReleaseIsUpToDateWithoutABundleRequest) {
  start();
  for (const auto* version : {"0.1.101", "0.1.100"}) {
    publish(version);
    const auto r = check();
    EXPECT_EQ(r.out, fmt::format("VPN Tolvek Client is up to date. Current version: {}. Latest release: {} ({})\n",
                                 kClientVersion, version, version));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(server_->targets(), (std::vector<std::string>{"/current/manifest.json", "/current/manifest.json"}));
  EXPECT_TRUE(fs::is_empty(paths_.downloads()));
}

TEST_F(UpdateCheckCommand, AMatchingBundleWithAnUpperCaseDigestIsReusedWithoutARequest) {
  start();
  std::string upper = base::sha256_hex(bundle_);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto envelope = publish("1.3.0", upper);
  spit(bundle_path(), bundle_);
  spit(manifest_path(), "an older manifest");
  const auto r = check();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ready_lines(bundle_.size()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(slurp(manifest_path()), envelope);
  EXPECT_EQ(server_->targets(), std::vector<std::string>{"/current/manifest.json"});
}

// Two checks and a start-up repair of the same release against a slow
// server: each ends with the verified bundle or at the end of its bounded
// wait for the download lock, and the bundle is never left unverified.
TEST_F(UpdateCheckCommand, TwoChecksAndARepairOfOneReleaseRaceSafely) {
  // The repair needs an active 1.3.0 with its stored manifest and a real bundle.
  // About 0.4 s of transfer, so the three overlap.
  bundle_ = installer_bundle("1.3.0", "1.3.0", std::string(160 * 1024, 'd'));
  spit(bundle_file_, bundle_);
  start(R"(, "chunk_size": 4096, "drip_ms": 10)");
  const auto envelope = publish("1.3.0");
  make_active("1.3.0");
  spit(manifest_path(), envelope);

  platform::testing::ProgramOutcome first;
  platform::testing::ProgramOutcome second;
  std::thread a([&] { first = check(); });
  std::thread b([&] { second = check(); });
  auto repair_settings = settings_;
  repair_settings.download_timeout = 20s;
  net::testing::TrustTestCa trust(ca_);
  HttpReleaseFetcher fetcher(async::real_clock());
  auto repaired = testing::run_to_end(repair_active_release_artifacts(repair_settings, paths_, &fetcher));
  a.join();
  b.join();

  const auto lock_wait_ended = [](const std::string& err) {
    return err.starts_with("Error: failed to lock update download ");
  };
  for (const auto* r : {&first, &second}) {
    EXPECT_TRUE((r->exit_code == 0 && r->out == ready_lines(bundle_.size())) ||
                (r->exit_code == 1 && lock_wait_ended(r->err)))
        << r->exit_code << " " << r->out << r->err;
  }
  if (!repaired) {
    EXPECT_TRUE(repaired.error().message().starts_with("failed to lock update download ")) << repaired.error().message();
  }
  EXPECT_EQ(base::sha256_hex(slurp(bundle_path())), base::sha256_hex(bundle_));
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0/bundle.bin.partial"));
  // The lock let one download through; the others found its verified file.
  const auto targets = server_->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/1.3.0/bundle.bin"), 1);
}

}  // namespace
}  // namespace vpntolvek::update
