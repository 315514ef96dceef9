/*
 * Reads, checks and writes the JSON records that name the active and the previous release, and
 * reports how the active record relates to the `current` link. Loading runs from bytes through
 * parsing to validation against the store's paths, and writing runs the same validation before it
 * serializes and replaces the file, so both directions keep one set of rules. Keys the parser does
 * not know travel in `extra` and are written back. The status functions build on the loaders and
 * turn their errors into a field instead of failing.
 */
#include "update/release_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr std::string_view kKnownKeys[] = {"schema_version", "release_id",   "release_path", "file_name",
                                           "artifact_path",  "component",    "platform"};

// Decides which keys may not repeat. A field that the parser below handles by name belongs in this
// list too, or a repeated one would silently take its last value.
bool is_known_key(std::string_view key) {
  for (auto k : kKnownKeys) {
    if (k == key) return true;
  }
  return false;
}

// Keys of the outermost object in document order. `text` has already been
// read as JSON whose root is an object, so every string is well formed.
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  // Tracks nesting so that only names directly in the root object are collected:
  // {"a":{"b":1},"c":[2,3]} gives "a" and "c". "b" sits at depth 2, and so does the comma inside
  // the array.
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The whole string is skipped in one go, so braces and commas inside it do not count. A
      // backslash steps over two characters, which keeps an escaped quote from ending the string
      // early.
      const auto start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (depth == 1 && expect_key) {
        // The name is decoded as JSON, quotes included, so a key spelled with escapes is compared
        // by its real text and cannot slip past the duplicate check.
        if (auto key = json::parse(text.substr(start, i - start + 1)); key && key->is_string()) {
          keys.emplace_back(key->text());
        }
        // The next string at this depth is the key's value; names are expected again only after a
        // comma at depth 1.
        expect_key = false;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      expect_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return keys;
}

// Empty input is blank too, because the search finds nothing in it.
bool is_record_blank(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Adds the key to a conversion error, so the message tells which field had the wrong type.
template <class T>
base::Result<T> read_member(const json::Value& v, std::string_view key) {
  auto r = json::read_value<T>(v);
  if (!r) return std::unexpected(Error(std::move(r.error()).within_key(key)));
  return std::move(*r);
}

std::unexpected<Error> os_failure(std::string message, const platform::OsError& e) {
  return std::unexpected(Error(std::move(message), Error(e)));
}

// Each kind other than Active maps to the previous record's file; the callers here pass only
// Active and Previous.
fs::path record_file(const StorePaths& paths, ReleaseRecordKind kind) {
  return kind == ReleaseRecordKind::Active ? paths.active_record() : paths.previous_record();
}

}  // namespace

std::string_view release_record_kind_name(ReleaseRecordKind kind) {
  switch (kind) {
    case ReleaseRecordKind::Active: return "active release record";
    case ReleaseRecordKind::Previous: return "previous release record";
    case ReleaseRecordKind::ReleaseManifest: return "release manifest record";
  }
  return "release record";
}

void write_release_record_json(json::Writer& w, const ReleaseRecord& record) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(record.schema_version);
  w.key("component");
  w.string(record.component);
  w.key("platform");
  w.string(record.platform);
  w.key("release_id");
  w.string(record.release_id);
  w.key("release_path");
  w.string(record.release_path.string());
  w.key("file_name");
  w.string(record.file_name);
  w.key("artifact_path");
  w.string(record.artifact_path.string());
  // `extra` must not hold one of the names written above: the file would then contain that key
  // twice, and parse_release_record would refuse it. Records that come from the parser meet this,
  // since it puts only unknown keys there.
  for (const auto& [key, value] : record.extra) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
}

base::Result<std::string> serialize_release_record(const ReleaseRecord& record) {
  // File names on Linux can be arbitrary bytes while JSON text must be UTF-8, so both paths are
  // checked before output begins.
  for (const auto* path : {&record.release_path, &record.artifact_path}) {
    if (!base::is_valid_utf8(path->string())) {
      return std::unexpected(Error("failed to serialize release record to JSON",
                                   Error(fmt::format("path is not valid UTF-8: {}", base::display(*path)))));
    }
  }
  json::Writer w(json::Style::Pretty);
  write_release_record_json(w, record);
  return w.take();
}

base::Result<ReleaseRecord> parse_release_record(std::string_view bytes) {
  // Repeated unknown keys are tolerated and the last one counts; repeated known keys are caught in
  // the separate pass over the text below.
  auto tree = json::parse(bytes, json::ReadOptions{.duplicate_keys = json::DuplicateKeys::LastWins});
  if (!tree) return std::unexpected(Error(tree.error()));
  if (!tree->is_object()) {
    return std::unexpected(Error(fmt::format("invalid type: {}, expected a release record object",
                                             json::kind_name(tree->kind()))));
  }
  // The tree keeps the last of repeated keys; a known key must not repeat.
  std::vector<std::string> seen;
  for (auto& key : top_level_keys(bytes)) {
    if (!is_known_key(key)) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return std::unexpected(Error(fmt::format("duplicate field `{}`", key)));
    }
    seen.push_back(std::move(key));
  }
  ReleaseRecord record;
  // Component and platform may be absent from a record and then take these values. When present
  // they are overwritten below, and validation compares them with the same constants.
  record.component = std::string(public_release::kReleaseComponent);
  record.platform = std::string(public_release::kReleasePlatform);
  bool has_id = false, has_path = false, has_file = false, has_artifact = false;
  for (const auto& m : tree->members()) {
    if (m.key == "schema_version") {
      record.schema_version = TRY(read_member<std::uint32_t>(m.value, m.key));
    } else if (m.key == "component") {
      record.component = TRY(read_member<std::string>(m.value, m.key));
    } else if (m.key == "platform") {
      record.platform = TRY(read_member<std::string>(m.value, m.key));
    } else if (m.key == "release_id") {
      record.release_id = TRY(read_member<std::string>(m.value, m.key));
      has_id = true;
    } else if (m.key == "release_path") {
      record.release_path = TRY(read_member<std::string>(m.value, m.key));
      has_path = true;
    } else if (m.key == "file_name") {
      record.file_name = TRY(read_member<std::string>(m.value, m.key));
      has_file = true;
    } else if (m.key == "artifact_path") {
      record.artifact_path = TRY(read_member<std::string>(m.value, m.key));
      has_artifact = true;
    } else {
      // Unknown members are kept with their JSON values, so reading a record and writing it again
      // does not lose them.
      record.extra.insert_or_assign(m.key, m.value);
    }
  }
  // Presence is tracked by flags and not by empty values, so an empty string passes here and is
  // left to validation. The first gap in this order is the one named: {} fails with "missing field
  // `release_id`".
  const std::pair<bool, std::string_view> required[] = {
      {has_id, "release_id"}, {has_path, "release_path"}, {has_file, "file_name"}, {has_artifact, "artifact_path"}};
  for (const auto& [present, name] : required) {
    if (!present) return std::unexpected(Error(fmt::format("missing field `{}`", name)));
  }
  return record;
}

// Derives the paths the record should hold from its id and file name, then demands that the stored
// ones match. The stored paths are thus never free choices: a record moved to a different root, or
// edited to point to another folder, is refused.
base::Result<> validate_release_record(const ReleaseRecord& record, const StorePaths& paths, ReleaseRecordKind kind) {
  const auto fail = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  if (record.schema_version != 1) {
    return fail(fmt::format("unsupported release record schema version {}", record.schema_version));
  }
  if (record.component != public_release::kReleaseComponent) {
    return fail(fmt::format("unexpected release component {}", record.component));
  }
  if (record.platform != public_release::kReleasePlatform) {
    return fail(fmt::format("unexpected release platform {}", record.platform));
  }
  // A release id of nothing but white space is refused here, before a path is built from it.
  if (base::trim_white_space(record.release_id).empty()) return fail("release_id must not be empty");
  const auto expected_dir = TRY(join_path_segment(paths.releases(), record.release_id, "release id"));
  // An active record names its file through the link, other kinds through the release folder. For
  // id "1.2" and file "a.bin", Active expects <root>/current/a.bin and Previous expects
  // <root>/releases/1.2/a.bin.
  const auto expected_artifact =
      kind == ReleaseRecordKind::Active
          ? TRY(join_path_segment(paths.current(), record.file_name, "release file name"))
          : TRY(release_file_path(paths, record.release_id, record.file_name));
  // This check goes to disk, so release_path must resolve at the time of validation. It catches a
  // release folder that is a symlink leading outside, which the comparison of names below would
  // accept.
  TRY(ensure_path_inside_root(paths.releases(), record.release_path, kReleasesRootLabel));
  if (!same_path(record.release_path, expected_dir)) {
    return fail(fmt::format("release_path does not match release_id {}: {}", record.release_id,
                            base::display(record.release_path)));
  }
  // Compared as text only; where `current` points is not looked at here but in
  // inspect_active_release. An active record can therefore pass while the link still leads to
  // another release.
  if (!same_path(record.artifact_path, expected_artifact)) {
    return fail(fmt::format("artifact_path does not match {}: expected {}, got {}", release_record_kind_name(kind),
                            base::display(expected_artifact), base::display(record.artifact_path)));
  }
  return {};
}

base::Result<std::optional<ReleaseRecord>> load_release_record(const StorePaths& paths, const fs::path& file,
                                                               ReleaseRecordKind kind) {
  auto bytes = platform::read_regular_file(file);
  if (!bytes) return os_failure(fmt::format("failed to read release record {}", base::display(file)), bytes.error());
  // A missing file and a blank one both mean "no record". Content that is there but broken is an
  // error, so callers can tell the two apart.
  if (!*bytes || is_record_blank(**bytes)) return std::optional<ReleaseRecord>{};
  auto record = parse_release_record(**bytes);
  if (!record) {
    return std::unexpected(Error(fmt::format("failed to parse release record {}", base::display(file)), record.error()));
  }
  // Callers get a record only after it has passed, so its paths already agree with its id and with
  // `paths`.
  TRY(validate_release_record(*record, paths, kind));
  return std::optional<ReleaseRecord>(std::move(*record));
}

base::Result<std::optional<ReleaseRecord>> load_active_release_record(const StorePaths& paths) {
  return load_release_record(paths, record_file(paths, ReleaseRecordKind::Active), ReleaseRecordKind::Active);
}

base::Result<std::optional<ReleaseRecord>> load_previous_release_record(const StorePaths& paths) {
  return load_release_record(paths, record_file(paths, ReleaseRecordKind::Previous), ReleaseRecordKind::Previous);
}

base::Result<> write_release_record(const StorePaths& paths, const fs::path& file, const ReleaseRecord& record,
                                    ReleaseRecordKind kind) {
  // Validation resolves the releases root, so the layout must be there first.
  TRY(ensure_release_layout(paths));
  TRY(validate_release_record(record, paths, kind));
  // Serialized in full before the file is touched; a record that cannot be written as JSON leaves
  // the old file as it was.
  const auto bytes = TRY(serialize_release_record(record));
  if (auto r = platform::write_file_atomic(file, bytes); !r) {
    return os_failure(fmt::format("failed to write release record {}", base::display(file)), r.error());
  }
  return {};
}

base::Result<> write_active_release_record(const StorePaths& paths, const ReleaseRecord& record) {
  return write_release_record(paths, record_file(paths, ReleaseRecordKind::Active), record, ReleaseRecordKind::Active);
}

base::Result<> write_previous_release_record(const StorePaths& paths, const ReleaseRecord& record) {
  return write_release_record(paths, record_file(paths, ReleaseRecordKind::Previous), record,
                              ReleaseRecordKind::Previous);
}

// Only the names are checked; the release folder need not exist yet. It must by the time the
// record is written, since writing validates release_path on disk.
base::Result<ReleaseRecord> new_release_record(const StorePaths& paths, std::string_view release_id,
                                               std::string_view file_name, bool artifact_in_release_folder) {
  ReleaseRecord record;
  record.component = std::string(public_release::kReleaseComponent);
  record.platform = std::string(public_release::kReleasePlatform);
  record.release_id = std::string(release_id);
  record.file_name = std::string(file_name);
  record.release_path = TRY(join_path_segment(paths.releases(), release_id, "release id"));
  // Pass true for a record to be stored as previous and false for the active one; the other way
  // round, validation refuses the artifact path.
  record.artifact_path = artifact_in_release_folder
                             ? TRY(release_file_path(paths, release_id, file_name))
                             : TRY(join_path_segment(paths.current(), file_name, "release file name"));
  return record;
}

base::Result<bool> inspect_active_release(const StorePaths& paths) {
  const auto current = TRY(resolve_current_release_dir(paths));
  const auto active = TRY(load_active_release_record(paths));
  // Without a link the state is consistent only if there is no active record either; a link
  // without a record is a mismatch. Failures to read either side are returned as errors, not as
  // false.
  if (!current) return !active.has_value();
  if (!active) return false;
  // `*current` is already resolved, so the record's path is resolved as well; otherwise a symlink
  // in the root's own path would make equal folders look different.
  const auto resolved = TRY(resolve_inside_releases_root(paths, active->release_path, "failed to resolve active release path"));
  return same_path(resolved, *current);
}

ReleaseStatus release_status(const StorePaths& paths) {
  ReleaseStatus status;
  status.current_artifact_path = (paths.current() / platform::executable_name(platform::Executable::Agent)).string();
  // Keeps the first error only. The parts below are read one after another regardless, so a broken
  // record does not hide where `current` leads.
  const auto note = [&](const Error& e) {
    if (!status.error) status.error = e.message();
  };
  if (auto active = load_active_release_record(paths); !active) {
    note(active.error());
  } else if (*active) {
    const auto& record = **active;
    status.active_release_id = record.release_id;
    status.active_release_path = record.release_path.string();
    // "version" is not one of the record's known fields, so it is found in `extra`; when it is
    // absent or not a string, the version stays unset.
    if (auto it = record.extra.find("version"); it != record.extra.end() && it->second.is_string()) {
      status.active_version = std::string(it->second.text());
    }
  }
  if (auto current = resolve_current_release_dir(paths); !current) {
    note(current.error());
  } else if (*current) {
    status.current_release_path = (*current)->string();
  }
  // Loads the record and the link a second time, so a failure noted above usually comes up again
  // here and is dropped by `note`.
  if (auto matches = inspect_active_release(paths); !matches) {
    note(matches.error());
  } else {
    status.active_matches_current = *matches;
  }
  return status;
}

void write_release_status(json::Writer& w, const ReleaseStatus& s) {
  // Absent values are written as null and not left out, so a reader finds the same set of keys in
  // each status object.
  const auto text_or_null = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  text_or_null("active_release_id", s.active_release_id);
  text_or_null("active_version", s.active_version);
  text_or_null("active_release_path", s.active_release_path);
  text_or_null("current_release_path", s.current_release_path);
  w.key("current_artifact_path");
  w.string(s.current_artifact_path);
  w.key("active_matches_current");
  w.boolean(s.active_matches_current);
  text_or_null("error", s.error);
  w.end_object();
}

void write_service_status_entry(json::Writer& w, const ServiceStatusEntry& e) {
  w.begin_object();
  w.key("code");
  w.string(e.code);
  w.key("label");
  w.string(e.label);
  w.key("error");
  if (e.error) {
    w.string(*e.error);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace vpntolvek::update
