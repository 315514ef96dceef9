/*
 * Builds, inside the store of the base test fixture, the files an update test starts from: an
 * active release, signed manifests and bundles. JSON is composed as text from the inside out: an
 * artifact object goes into a payload, the payload is signed into an envelope, and the envelope
 * lands under downloads next to the bundle it describes. The signing key belongs to the fixture,
 * and its public half is put into the settings, so code given those settings can check what the
 * fixture signed.
 */
#pragma once
// A product data directory with an active release, signed downloads and
// bundles whose entrypoint is the fake installer.

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "store_fixture.hpp"
#include "update/release_store.hpp"
#include "update/update_settings.hpp"
#include "bundle_builder.hpp"
#include "test_signing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::update::testing {

// Where the update tests' releases put their bundle.
inline constexpr std::string_view kUrl = "https://releases.example/1.3.0/bundle.bin";

inline std::string artifact_json(std::string_view name, std::string_view sha, std::uint64_t size,
                                 std::string_view url = "https://releases.example/artifact") {
  // Doubled braces are literal braces to fmt. The values go in unescaped, so they must not hold
  // quotes or backslashes.
  return fmt::format(R"({{"file_name":"{}","url":"{}","sha256":"{}","size_bytes":{}}})", name, url, sha, size);
}

struct PayloadSpec {
  std::string release_id;
  std::string version;
  // Without a value the payload has no bundle key at all, rather than a null one.
  std::optional<std::string> bundle;  // artifact JSON
  // Raw JSON text, pasted into the payload as it stands; the default is an empty array.
  std::string sidecars = "[]";
  std::string channel = "stable";
};

inline std::string payload_json(const PayloadSpec& p) {
  std::string out = fmt::format(
      R"({{"schema_version":1,"component":"public-client","platform":"linux","channel":"{}","release_id":"{}",)"
      R"("version":"{}","published_at_utc":"2026-12-01T00:00:00Z","artifact":{})",
      p.channel, p.release_id, p.version, artifact_json("vpntolvek", std::string(64, 'a'), 100));
  if (p.bundle) out += ",\"bundle\":" + *p.bundle;
  out += ",\"sidecars\":" + p.sidecars + "}";
  return out;
}

// Reads the built program from the build tree, so that target has to be built before the tests
// run.
inline std::string fake_installer_bytes() {
  std::ifstream in(VT_BINARY_DIR + "/tests/peers/fake_installer/fake_installer", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ReleaseFixture : public StoreTest {
 protected:
  void SetUp() override {
    settings_.public_key_b64 = key_.public_key_b64();
    settings_.channel = "stable";
    settings_.client_version = "1.1.0";
    ASSERT_TRUE(ensure_release_layout(paths_));
  }

  // releases/<id> with `current` and the active record pointing at it.
  void make_active(std::string_view id) {
    std::filesystem::create_directories(paths_.releases() / id);
    // The folder has to exist by now, since the switch refuses a missing target.
    ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / id));
    // With false the artifact path runs through current, the form an active record must have.
    auto record = new_release_record(paths_, id, "vpntolvek", false);
    ASSERT_TRUE(record);
    ASSERT_TRUE(write_active_release_record(paths_, *record));
  }

  // The bundle of a release: the fake installer as entrypoint and one data file.
  std::string installer_bundle(std::string_view id, std::string_view version,
                               std::string_view data = "release data\n") {
    using public_release::testing::BundleEntry;
    const std::vector<BundleEntry> entries{{"bin/installer", installer_}, {"share/data.txt", std::string(data)}};
    std::string contents;
    // Contents are joined in the order of the same list that the manifest is made from.
    for (const auto& e : entries) contents += e.content;
    return public_release::testing::bundle_bytes(
        public_release::testing::bundle_manifest_json(entries, "bin/installer", id, version), contents);
  }

  // downloads/<folder>/manifest.json (signed) and, when given, the bundle.
  std::string add_download(std::string_view folder, const PayloadSpec& spec) {
    const auto envelope = public_release::testing::signed_envelope(key_, payload_json(spec));
    spit(paths_.downloads() / folder / "manifest.json", envelope);
    return envelope;
  }

  void add_bundle_download(std::string_view id, std::string_view version, const std::string& bundle,
                           std::string_view folder = {}) {
    // The bundle goes under the release id even when folder sends the manifest elsewhere, so a
    // test can keep the two apart.
    spit(paths_.downloads() / id / "bundle.bin", bundle);
    add_download(folder.empty() ? id : folder,
                 {std::string(id), std::string(version),
                  artifact_json("bundle.bin", base::sha256_hex(bundle), bundle.size())});
  }

  public_release::testing::TestSigningKey key_;
  UpdateSettings settings_;
  const std::string installer_ = fake_installer_bytes();
};

}  // namespace vpntolvek::update::testing
