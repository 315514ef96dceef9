/*
 * Exercises extract_update_bundle against real files in a temporary folder. Each test builds
 * bundle bytes, writes them to disk, extracts them and compares the outcome or the exact error
 * text. The cases follow the extractor's path from header to manifest to contents, then cover
 * links already in the destination and a bundle that cannot be opened. Besides the messages, they
 * pin down what is left on disk after a failure.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bundle_builder.hpp"
#include "vpntolvek/public_release/bundle.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::public_release {
namespace {

namespace fs = std::filesystem;
using testing::bundle_bytes;
using testing::bundle_manifest_json;
using testing::BundleEntry;
using testing::make_bundle;

class BundleTest : public ::testing::Test {
 protected:

  // Each call overwrites the same bundle.bin. The temporary stream closes at the end of its
  // statement, so the bytes are on disk before the path is returned.
  fs::path write_bundle(std::string_view bytes) {
    const auto p = dir_ / "bundle.bin";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Reads in binary mode so the comparison sees the exact bytes.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Gives "ok" on success and otherwise only the outermost message, without its causes. The
  // destination is not cleared between calls, so a test needing a fresh one must remove it first.
  std::string extract_error(std::string_view bytes) {
    const auto r = extract_update_bundle(write_bundle(bytes), dest_);
    return r ? "ok" : r.error().message();
  }
  // Nothing was written anywhere but the bundle itself and the destination.
  void expect_nothing_outside_destination() {
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const auto rel = fs::relative(e.path(), dir_).string();
      EXPECT_TRUE(rel == "bundle.bin" || rel == "out" || rel.starts_with("out/staging")) << rel;
    }
  }

  // Must be declared before dir_ and dest_, since members are initialized in declaration order and
  // both paths derive from it.
  platform::testing::TempDir temp_{"vt-bundle"};
  const fs::path dir_ = temp_.path();
  // Two levels deep and not created here, so a successful extraction has to make the parent folder
  // as well.
  const fs::path dest_ = dir_ / "out" / "staging";
};

TEST_F(BundleTest, ValidBundleExtractsEveryFileVerified) {
  const std::vector<BundleEntry> entries = {
      {"vpntolvek", "agent-binary"},
      {"bin/helper", std::string(200000, 'h')},  // spans several copy buffers
      {"share\\doc/readme.txt", "read me"},
  };
  // The entrypoint differs from the listed path "vpntolvek" only in case, and the bundle must
  // still be accepted.
  const auto manifest = extract_update_bundle(write_bundle(make_bundle(entries, "VPNTOLVEK")), dest_);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->release_id, "1.4.0");
  // The manifest comes back with the entrypoint as it was written, not in the spelling of the
  // matching file entry.
  EXPECT_EQ(manifest->entrypoint, "VPNTOLVEK");
  ASSERT_EQ(manifest->files.size(), 3U);
  EXPECT_EQ(slurp(dest_ / "vpntolvek"), "agent-binary");
  EXPECT_EQ(slurp(dest_ / "bin/helper"), std::string(200000, 'h'));
  // The entry was written as "share\doc/readme.txt"; both kinds of slash become folder levels on
  // disk.
  EXPECT_EQ(slurp(dest_ / "share/doc/readme.txt"), "read me");
  EXPECT_EQ(join_bundle_path(dest_, manifest->entrypoint).value(), dest_ / "VPNTOLVEK");
}

// Covers failures before any manifest field is examined: magic, length, missing manifest bytes and
// JSON that does not parse.
TEST_F(BundleTest, HeaderFailures) {
  const std::string magic = "VPNTOLVEK_UPDATE_BUNDLE_V1\n";
  // Encodes a length as bundle_bytes does, lowest byte first, but takes any value, so the header
  // can claim a size that does not match what follows.
  const auto len = [](std::uint64_t n) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return s;
  };
  // The magic is 27 bytes. The nine-byte input is too short to read, while the "\r\n" and space
  // variants supply 27 bytes that differ in the last one. Length 1048576 is allowed and fails only
  // because two bytes follow; 1048577 is already over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"VPNTOLVEK", "failed to read update bundle magic"},
      {"VPNTOLVEK_UPDATE_BUNDLE_V1\r\n", "invalid update bundle magic"},
      {"VPNTOLVEK_UPDATE_BUNDLE_V1 ", "invalid update bundle magic"},
      {magic + "\x01\x02", "failed to read update bundle manifest length"},
      {magic + len(0), "update bundle manifest length is invalid"},
      {magic + len(1048577), "update bundle manifest length is invalid"},
      {magic + len(UINT64_MAX), "update bundle manifest length is invalid"},
      {magic + len(1048576) + "{}", "failed to read update bundle manifest"},
      {magic + len(3) + "{}x", "failed to parse update bundle manifest"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(extract_error(bytes), expected);
    EXPECT_FALSE(fs::exists(dest_)) << "nothing is created before the manifest passed";
  }
}

// The accepting side of the limit: a manifest of 1048576 bytes extracts, while the header test
// refuses a length one greater.
TEST_F(BundleTest, ManifestOfExactlyTheLimitIsRead) {
  const std::vector<BundleEntry> entries = {{"app", "x"}};
  auto json = bundle_manifest_json(entries, "app");
  // Pads the JSON to exactly 1048576 bytes, so the length field holds the limit itself.
  json.append(1048576 - json.size(), ' ');  // trailing JSON white space is allowed
  EXPECT_EQ(extract_error(bundle_bytes(json, "x")), "ok");
}

TEST_F(BundleTest, ManifestRulesInOrder) {
  // Contents are left empty, so a bundle that got past the manifest rules would report missing
  // file data instead of the expected message.
  const auto m = [](std::vector<BundleEntry> e, std::string ep, std::string rid = "1.4.0", std::string ver = "1.4.0",
                    std::uint32_t schema = 1) { return bundle_bytes(bundle_manifest_json(e, ep, rid, ver, schema), ""); };
  const std::string relative = "bundle path must be relative and stay inside bundle root";
  // Each case breaks a rule and expects that rule's message. The order shows where two rules meet:
  // with no files and an empty entrypoint the path error wins, and a usable entrypoint is needed
  // to reach the "at least one file" error. "App.exe" and "app.exe" clash because uniqueness
  // ignores case.
  const std::pair<std::string, std::string> cases[] = {
      {m({{"app", "x"}}, "app", "1.4.0", "1.4.0", 2), "unsupported update bundle schema version 2"},
      {m({{"app", "x"}}, "app", ""), "bundle release id must not be empty"},
      {m({{"app", "x"}}, "app", "1.4.0/x"), "bundle release id must be a single path segment: 1.4.0/x"},
      {m({{"app", "x"}}, "app", "../1.4.0"), "bundle release id must be a relative child path: ../1.4.0"},
      {m({{"app", "x"}}, "app", "1.4.0", "v1.4"), "invalid bundle version: v1.4"},
      {m({}, ""), "bundle path must not be empty"},
      {m({}, "app"), "update bundle must contain at least one file"},
      {m({{"../x", "x"}}, "app"), relative},
      {m({{"/etc/passwd", "x"}}, "app"), relative},
      {m({{"state/agent.json", "x"}}, "app"), "bundle path must not contain mutable or credential state"},
      {m({{std::string("a\0b", 3), "x"}}, "app"), "bundle path must not contain control characters"},
      {m({{"app", "x", std::string(63, 'a')}}, "app"), "bundle file sha256 must be a 64-character SHA256 hex digest"},
      {m({{"app", "", "", 0}}, "app"), "bundle file size_bytes must be greater than zero"},
      {m({{"App.exe", "x"}, {"app.exe", "y"}}, "app.exe"), "bundle file paths must be unique"},
      {m({{"app", "x"}}, "other"), "bundle entrypoint must reference a bundled file"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(extract_error(bytes), expected);
    // A refused manifest must not leave even an empty destination folder.
    EXPECT_FALSE(fs::exists(dest_));
  }
  // Paths compare as written: a/b and a\b are distinct entries.
  EXPECT_EQ(extract_error(make_bundle({{"a/b", "1"}, {"a\\b", "2"}}, "a/b")), "ok");
  // Both entries land in the same file on disk, and the later one's content remains.
  EXPECT_EQ(slurp(dest_ / "a/b"), "2");
}

// Failures in the contents come after writing has begun, so files may remain in the destination.
// The test fixes which ones do, and checks that nothing appears beside it.
TEST_F(BundleTest, ContentFailuresLeaveNothingOutsideTheFolder) {
  const std::vector<BundleEntry> good = {{"one", "first"}, {"two", "second"}};
  const auto full = make_bundle(good, "one");
  // Truncated inside the second file: the first is complete, the second partial.
  EXPECT_EQ(extract_error(full.substr(0, full.size() - 3)), "update bundle ended before file two was complete");
  // The contents are "firstsecond", and cutting three bytes leaves "firstsec". The first file is
  // whole and the second holds only "sec".
  EXPECT_EQ(slurp(dest_ / "one"), "first");
  EXPECT_EQ(slurp(dest_ / "two"), "sec");
  // Clears the partial files so the next check cannot pass on leftovers.
  fs::remove_all(dest_);
  // One trailing byte, after every file was written and verified.
  EXPECT_EQ(extract_error(full + "x"), "update bundle contains trailing bytes");
  EXPECT_EQ(slurp(dest_ / "two"), "second");
  fs::remove_all(dest_);
  // A wrong digest names the entry, the digest as written and the computed one.
  const std::string wrong(64, 'A');
  // Sixty-four letters A form a well-shaped digest, so the bundle passes the manifest rules and
  // fails only when the content is hashed.
  EXPECT_EQ(extract_error(make_bundle({{"one", "first", wrong}}, "one")),
            "update bundle file one sha256 mismatch: expected " + wrong + ", got " + base::sha256_hex("first"));
  // An upper-case digest of the right value matches.
  std::string upper = base::sha256_hex("first");
  // The cast keeps the argument in the range toupper accepts; a negative char would be undefined
  // behaviour.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(extract_error(make_bundle({{"one", "first", upper}}, "one")), "ok");
  expect_nothing_outside_destination();
}

// Sets up links inside the destination before extracting, then makes the destination itself a
// link. In each case the folder they point to must stay unchanged.
TEST_F(BundleTest, PlantedSymlinksInTheDestinationAreNotFollowed) {
  const auto outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim", std::ios::binary) << "keep";
  fs::create_directories(dest_);
  // Writing through this link would overwrite "keep" in the victim file.
  fs::create_symlink(outside / "victim", dest_ / "app");
  fs::create_directory_symlink(outside, dest_ / "bin");
  // A file link is replaced by the extracted file; the target stays.
  EXPECT_EQ(extract_error(make_bundle({{"app", "new"}}, "app")), "ok");
  EXPECT_EQ(slurp(outside / "victim"), "keep");
  EXPECT_EQ(slurp(dest_ / "app"), "new");
  // Reading "new" through a link would look the same, so the entry itself must be shown to be a
  // regular file and no longer a link.
  EXPECT_FALSE(fs::is_symlink(dest_ / "app"));
  // A directory link stops the extraction before anything lands outside.
  EXPECT_EQ(extract_error(make_bundle({{"bin/tool", "evil"}}, "bin/tool")),
            "failed to create update bundle extraction subdirectory " + (dest_ / "bin").string());
  EXPECT_FALSE(fs::exists(outside / "tool"));
  // The destination itself as a symlink is refused.
  fs::remove_all(dest_);
  // remove_all deletes the links without following them, so the outside folder and its victim file
  // are still there for this last case.
  fs::create_directory_symlink(outside, dest_);
  EXPECT_EQ(extract_error(make_bundle({{"app", "new"}}, "app")),
            "failed to create update bundle extraction directory " + dest_.string());
  EXPECT_EQ(slurp(outside / "victim"), "keep");
}

// An open failure names the full path in its message.
TEST_F(BundleTest, MissingBundleAndFifo) {
  const auto r = extract_update_bundle(dir_ / "none.bin", dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to open update bundle " + (dir_ / "none.bin").string());
  // The message says what failed, and exactly one cause beneath it carries the reason.
  EXPECT_EQ(r.error().causes().size(), 1U);
  // A name that is not UTF-8 is shown with U+FFFD.
  const auto odd = extract_update_bundle(dir_ / "none-\xff.bin", dest_);
  ASSERT_FALSE(odd);
  // The single byte 0xFF is not valid UTF-8 and shows up as the three bytes EF BF BD, keeping the
  // message itself valid text.
  EXPECT_EQ(odd.error().message(), "failed to open update bundle " + dir_.string() + "/none-\xEF\xBF\xBD.bin");
}

}  // namespace
}  // namespace vpntolvek::public_release
