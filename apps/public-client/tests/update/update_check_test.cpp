/*
 * Runs the update check in this process against a scripted fetcher, so each test can count the
 * requests as well as read the outcome. The helper signs a manifest with the fixture's key and
 * registers it with the bundle bytes; the check then reads the fixture's settings and writes below
 * its download directory.
 */
#include <gtest/gtest.h>

#include "fake_fetcher.hpp"
#include "release_fixture.hpp"
#include "update/update_check.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using testing::artifact_json;
using testing::FakeFetcher;
using testing::FakeRoute;
using testing::run_to_end;

constexpr std::string_view kManifestUrl = "https://releases.example/current/manifest.json";
constexpr std::string_view kBundleUrl = "https://releases.example/1.3.0/bundle.bin";

class UpdateCheck : public testing::ReleaseFixture {
 protected:
  // Without a bundle the signed payload names none, but the bundle route stays registered. A stray
  // download would then be answered and show up in the request list.
  void serve(std::string_view version, bool with_bundle = true) {
    settings_.manifest_url = std::string(kManifestUrl);
    std::optional<std::string> bundle;
    if (with_bundle) bundle = artifact_json("bundle.bin", base::sha256_hex(bundle_), bundle_.size(), kBundleUrl);
    envelope_ = public_release::testing::signed_envelope(
        key_, testing::payload_json({std::string(version), std::string(version), bundle}));
    fetcher_.routes[std::string(kManifestUrl)] = FakeRoute{.body = envelope_};
    fetcher_.routes[std::string(kBundleUrl)] = FakeRoute{.body = bundle_};
  }
  base::Result<UpdateCheckOutcome> check() { return run_to_end(run_update_check(settings_, paths_, &fetcher_)); }

  FakeFetcher fetcher_;
  std::string envelope_;
  const std::string bundle_ = "bundle bytes";
};

TEST_F(UpdateCheck, NewerReleaseIsDownloadedAndItsManifestStoredByteForByte) {
  serve("1.3.0");
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto& ready = std::get<UpdateReady>(*outcome);
  EXPECT_EQ(ready.bundle_path, paths_.downloads() / "1.3.0/bundle.bin");
  EXPECT_EQ(ready.bundle_bytes, bundle_.size());
  EXPECT_EQ(slurp(ready.bundle_path), bundle_);
  EXPECT_EQ(slurp(ready.manifest_path), envelope_);
  EXPECT_EQ(fetcher_.requests.size(), 2u);
}

TEST_F(UpdateCheck, EqualOrOlderReleaseIsUpToDateWithoutABundleRequest) {
  for (const auto* version : {"1.1.0", "1.0.9"}) {
    serve(version, false);
    // The fetcher outlives both rounds, so the list is emptied to count one round at a time.
    fetcher_.requests.clear();
    auto outcome = check();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(std::holds_alternative<UpToDate>(*outcome));
    EXPECT_EQ(fetcher_.requests, std::vector<std::string>{std::string(kManifestUrl)});
  }
  // The same bundle-less manifest that passed for 1.1.0 and 1.0.9 is an error once the release is
  // newer, and no release directory is made for it.
  serve("1.3.0", false);
  auto outcome = check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "public-client update manifest must include a bundle");
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0"));
}

TEST_F(UpdateCheck, BadSignatureStoresNothing) {
  serve("1.3.0");
  // The signature comes from the right key but covers other bytes than the payload. The single
  // request shows that the check stops at the manifest.
  fetcher_.routes[std::string(kManifestUrl)].body = public_release::testing::envelope_json(
      public_release::testing::b64(testing::payload_json({"1.3.0", "1.3.0", std::nullopt})), key_.sign_b64("other"));
  auto outcome = check();
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0"));
  EXPECT_EQ(fetcher_.requests.size(), 1u);
}

}  // namespace
}  // namespace vpntolvek::update
