/*
 * Checks the JSON records that name the active and previous release: the bytes written, the rules
 * applied on reading, and the status derived from them. A record is tied to the disk, as its
 * release folder must exist below releases and its artifact path must fit the kind of record. For
 * that reason the fixture creates the folders r1 and r2 first, and most tests write a record file
 * and then load it through the store. The later tests set the record against the current link,
 * whose agreement is what the status reports.
 */
#include "update/release_store.hpp"

#include <fmt/format.h>

#include "store_fixture.hpp"
#include "update/update_lock.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;

// Starts each test with the layout and two empty release folders. The folders need no programs in
// them, since loading a record resolves the folder but these tests pass without the artifact file
// existing.
class ReleaseStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(ensure_release_layout(paths_));
    fs::create_directories(paths_.releases() / "r1");
    fs::create_directories(paths_.releases() / "r2");
  }
  // A record file's JSON with the given members after the defaults.
  std::string record_json(std::string_view release_id, std::string_view release_path, std::string_view artifact,
                          std::string_view more = "") {
    // The extra members go last and bring their own leading comma. Naming a key that is already
    // there makes a duplicate, which the cases below use on purpose.
    return fmt::format(R"({{"release_id":"{}","release_path":"{}","file_name":"vpntolvek","artifact_path":"{}"{}}})",
                       release_id, release_path, artifact, more);
  }
  // Writes the text over the active record file and folds the load into one string: the error
  // message, "record", or "none" when the file holds nothing. The kind decides which artifact path
  // is expected, so a previous or manifest record can be tried through the same file.
  std::string load_outcome(const std::string& json, ReleaseRecordKind kind) {
    spit(paths_.active_record(), json);
    const auto r = load_release_record(paths_, paths_.active_record(), kind);
    if (!r) return r.error().message();
    return *r ? "record" : "none";
  }
  std::string rel(std::string_view sub) { return (paths_.root / sub).string(); }
};

TEST_F(ReleaseStoreTest, RecordsRoundTripByteExactly) {
  auto record = new_release_record(paths_, "r1", "vpntolvek", false).value();
  // Added in the order version, channel, install_origin, but expected in the file sorted by key
  // after the fixed members.
  record.extra.emplace("version", json::Value::string("1.4.0"));
  record.extra.emplace("channel", json::Value::string("stable"));
  record.extra.emplace("install_origin", json::parse(R"({"kind":"auto-update","n":[1,2]})").value());
  ASSERT_TRUE(write_active_release_record(paths_, record));
  const auto expected = fmt::format(
      "{{\n"
      "  \"schema_version\": 1,\n"
      "  \"component\": \"public-client\",\n"
      "  \"platform\": \"linux\",\n"
      "  \"release_id\": \"r1\",\n"
      "  \"release_path\": \"{}\",\n"
      "  \"file_name\": \"vpntolvek\",\n"
      "  \"artifact_path\": \"{}\",\n"
      "  \"channel\": \"stable\",\n"
      "  \"install_origin\": {{\n"
      "    \"kind\": \"auto-update\",\n"
      "    \"n\": [\n"
      "      1,\n"
      "      2\n"
      "    ]\n"
      "  }},\n"
      "  \"version\": \"1.4.0\"\n"
      "}}",
      rel("releases/r1"), rel("current/vpntolvek"));
  const auto written = slurp(paths_.active_record());
  // The comparison covers key order, indentation and the missing newline at the end.
  EXPECT_EQ(written, expected);
  const auto loaded = load_active_release_record(paths_).value();
  ASSERT_TRUE(loaded);
  // The unknown members survive the load too, so rewriting a record does not lose data it does not
  // understand.
  EXPECT_EQ(*loaded, record);
  // Written again, the bytes do not change.
  ASSERT_TRUE(write_active_release_record(paths_, *loaded));
  EXPECT_EQ(slurp(paths_.active_record()), written);
  // Previous records name the artifact inside the release folder.
  const auto previous = new_release_record(paths_, "r2", "vpntolvek", true).value();
  // Unlike the active record, this path does not go through current, which by then points at
  // another release.
  EXPECT_EQ(previous.artifact_path, paths_.releases() / "r2/vpntolvek");
  ASSERT_TRUE(write_previous_release_record(paths_, previous));
  EXPECT_EQ(load_previous_release_record(paths_).value().value(), previous);
}

TEST_F(ReleaseStoreTest, MissingBlankAndTornRecords) {
  // A missing file counts as no record, just like an empty or blank one below; neither is an
  // error.
  EXPECT_FALSE(load_active_release_record(paths_).value().has_value());
  EXPECT_EQ(load_outcome("", ReleaseRecordKind::Active), "none");
  EXPECT_EQ(load_outcome(" \t\r\n\f", ReleaseRecordKind::Active), "none");
  const auto good = record_json("r1", rel("releases/r1"), rel("current/vpntolvek"));
  EXPECT_EQ(load_outcome(good, ReleaseRecordKind::Active), "record");
  // Every truncation of a valid record is reported, never taken as valid.
  for (std::size_t n = 1; n < good.size(); ++n) {
    EXPECT_EQ(load_outcome(good.substr(0, n), ReleaseRecordKind::Active),
              fmt::format("failed to parse release record {}", paths_.active_record().string()))
        << n;
  }
  // A directory where the record belongs is a read failure.
  fs::remove(paths_.active_record());
  fs::create_directory(paths_.active_record());
  const auto r = load_active_release_record(paths_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("failed to read release record {}", paths_.active_record().string()));
}

// A folder name that is not UTF-8 reaches the report as U+FFFD, never as the
// raw byte.
TEST_F(ReleaseStoreTest, PathsInReportsTakeTheirDisplayForm) {
  const StorePaths odd{.root = temp_ / "data-\xff"};
  const std::string shown = temp_.string() + "/data-\xEF\xBF\xBD";
  fs::create_directories(odd.active_record());  // a folder where the record belongs
  const auto record = load_active_release_record(odd);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "failed to read release record " + shown + "/active-release.json");
  // No lock file was created here. Unlike a missing record, a missing lock is an error when it is
  // parsed directly.
  const auto lock = parse_update_lock(odd.update_lock());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "failed to read update lock " + shown + "/update.lock");
}

TEST_F(ReleaseStoreTest, ReadingAndValidationRules) {
  const auto r1 = rel("releases/r1");
  const auto cur = rel("current/vpntolvek");
  const auto parse_failed = fmt::format("failed to parse release record {}", paths_.active_record().string());
  using K = ReleaseRecordKind;
  struct Case {
    std::string json;
    K kind;
    std::string expected;
  };
  // The cases separate what cannot be parsed from what parses but breaks a rule. Schema version 2
  // is a readable but unsupported number, while 4294967296 is one more than 32 unsigned bits hold
  // and fails in parsing, as do 1.0 and -1. Repeating a known key such as release_id is a parse
  // failure, but an unknown one may repeat. Values are compared untrimmed, so "public-client "
  // with its space is refused, and an id of two spaces counts as empty.
  const Case cases[] = {
      {record_json("r1", r1, cur), K::Active, "record"},
      {record_json("r1", r1, cur, R"(,"component":"public-client ")"), K::Active,
       "unexpected release component public-client "},
      {record_json("r1", r1, cur, R"(,"platform":"windows")"), K::Active, "unexpected release platform windows"},
      {record_json("r1", r1, cur, R"(,"schema_version":2)"), K::Active, "unsupported release record schema version 2"},
      {record_json("r1", r1, cur, R"(,"schema_version":4294967296)"), K::Active, parse_failed},
      {record_json("r1", r1, cur, R"(,"schema_version":1.0)"), K::Active, parse_failed},
      {record_json("r1", r1, cur, R"(,"schema_version":-1)"), K::Active, parse_failed},
      {record_json("r1", r1, cur, R"(,"release_id":"r1")"), K::Active, parse_failed},
      {record_json("r1", r1, cur, R"(,"x":1,"x":2)"), K::Active, "record"},
      {record_json("  ", r1, cur), K::Active, "release_id must not be empty"},
      {record_json("a/b", r1, cur), K::Active, "release id must be a single path segment: a/b"},
      {record_json("..", r1, cur), K::Active, "release id must be a relative child path: .."},
      {record_json("/x", r1, cur), K::Active, "release id must be a relative child path: /x"},
      {record_json(".", r1, cur), K::Active, "release id must not contain current-directory segments"},
      {record_json("r1", rel("releases/r2"), cur), K::Active,
       fmt::format("release_path does not match release_id r1: {}", rel("releases/r2"))},
      {record_json("r1", r1 + "//", cur), K::Active, "record"},
      {record_json("r1", rel("releases"), cur), K::Active,
       fmt::format("refusing path outside public-client releases root: {}", rel("releases"))},
      {record_json("r9", rel("releases/r9"), cur), K::Active, fmt::format("failed to resolve path {}", rel("releases/r9"))},
      {record_json("r1", r1, rel("releases/r1/vpntolvek")), K::Active,
       fmt::format("artifact_path does not match active release record: expected {}, got {}", cur,
                   rel("releases/r1/vpntolvek"))},
      {record_json("r1", r1, rel("releases/r1/vpntolvek")), K::Previous, "record"},
      {record_json("r1", r1, cur), K::ReleaseManifest,
       fmt::format("artifact_path does not match release manifest record: expected {}, got {}",
                   rel("releases/r1/vpntolvek"), cur)},
      {"[]", K::Active, parse_failed},
      {R"({"release_id":"r1"})", K::Active, parse_failed},
      {record_json("r1", r1, cur) + "x", K::Active, parse_failed},
      {record_json("r1", r1, cur) + " \n", K::Active, "record"},
  };
  for (const auto& c : cases) {
    // The JSON is printed on failure, since the cases have no names.
    EXPECT_EQ(load_outcome(c.json, c.kind), c.expected) << c.json;
  }
  // Defaults of the three leading keys; the last of a repeated other key wins.
  spit(paths_.active_record(), record_json("r1", r1, cur, R"(,"x":1,"x":2)"));
  const auto loaded = load_active_release_record(paths_).value().value();
  EXPECT_EQ(loaded.schema_version, 1U);
  EXPECT_EQ(loaded.component, "public-client");
  EXPECT_EQ(loaded.platform, "linux");
  // Of the two values given for x, 1 and then 2, the later one is kept.
  EXPECT_EQ(loaded.extra.at("x"), json::Value::number("2"));
}

TEST_F(ReleaseStoreTest, InvalidRecordIsNeverWritten) {
  // True puts the artifact inside the release folder, which is right for a previous record and
  // wrong for an active one. Validation on writing must catch the mix-up before the file is
  // touched.
  auto record = new_release_record(paths_, "r1", "vpntolvek", true).value();
  const auto r = write_active_release_record(paths_, record);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("artifact_path does not match active release record"));
  EXPECT_FALSE(fs::exists(paths_.active_record()));
  EXPECT_EQ(new_release_record(paths_, "../x", "vpntolvek", true).error().message(),
            "release id must be a relative child path: ../x");
}

TEST_F(ReleaseStoreTest, InspectComparesResolvedPaths) {
  // Neither a record nor a link counts as agreement, because nothing contradicts anything.
  EXPECT_TRUE(inspect_active_release(paths_).value());
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r1"));
  // A link without a record is a mismatch. The record for r1 then makes the two agree, and moving
  // the link to r2 parts them again.
  EXPECT_FALSE(inspect_active_release(paths_).value());
  ASSERT_TRUE(write_active_release_record(paths_, new_release_record(paths_, "r1", "vpntolvek", false).value()));
  EXPECT_TRUE(inspect_active_release(paths_).value());
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r2"));
  EXPECT_FALSE(inspect_active_release(paths_).value());
  ASSERT_TRUE(remove_current_junction(paths_));
  // The record still names r1 but there is no link, the reverse of the first mismatch.
  EXPECT_FALSE(inspect_active_release(paths_).value());
}

TEST_F(ReleaseStoreTest, StatusJson) {
  auto record = new_release_record(paths_, "r1", "vpntolvek", false).value();
  record.extra.emplace("version", json::Value::string("1.4.0"));
  ASSERT_TRUE(write_active_release_record(paths_, record));
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r1"));
  json::Writer w(json::Style::Pretty);
  write_release_status(w, release_status(paths_));
  // The active path is the text from the record, while the current path is the resolved target of
  // the link; the artifact path stays in its unresolved form through current.
  EXPECT_EQ(w.take(), fmt::format("{{\n"
                                  "  \"active_release_id\": \"r1\",\n"
                                  "  \"active_version\": \"1.4.0\",\n"
                                  "  \"active_release_path\": \"{}\",\n"
                                  "  \"current_release_path\": \"{}\",\n"
                                  "  \"current_artifact_path\": \"{}\",\n"
                                  "  \"active_matches_current\": true,\n"
                                  "  \"error\": null\n"
                                  "}}",
                                  rel("releases/r1"), fs::canonical(paths_.releases() / "r1").string(),
                                  rel("current/vpntolvek")));
  // A broken record shows as the error, with false for the match.
  spit(paths_.active_record(), "{");
  const auto broken = release_status(paths_);
  // The status call itself does not fail: the id stays empty and the reason moves into the error
  // member.
  EXPECT_FALSE(broken.active_release_id);
  EXPECT_FALSE(broken.active_matches_current);
  EXPECT_EQ(broken.error.value(), fmt::format("failed to parse release record {}", paths_.active_record().string()));
  json::Writer s(json::Style::Pretty);
  // An absent error is written as null rather than left out, so readers find the same three keys.
  write_service_status_entry(s, ServiceStatusEntry{"running", "Running", std::nullopt});
  EXPECT_EQ(s.take(), "{\n  \"code\": \"running\",\n  \"label\": \"Running\",\n  \"error\": null\n}");
}

}  // namespace
}  // namespace vpntolvek::update
