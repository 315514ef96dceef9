#pragma once
// The release records (`active-release.json`, `previous-release.json` and
// each release's `release-manifest.json`), checked for their kind against the
// layout on every read and write, and the release part of the status report.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_paths.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/json/value.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::update {

enum class ReleaseRecordKind { Active, Previous, ReleaseManifest };

// "active release record", "previous release record", "release manifest record".
std::string_view release_record_kind_name(ReleaseRecordKind kind);

struct ReleaseRecord {
  std::uint32_t schema_version = 1;
  std::string component;
  std::string platform;
  std::string release_id;
  std::filesystem::path release_path;
  std::string file_name;
  std::filesystem::path artifact_path;
  // Keys other writers add (version, channel, install origin, ...), kept
  // untouched and written back after the known ones in byte order.
  std::map<std::string, json::Value> extra;

  bool operator==(const ReleaseRecord&) const = default;
};

// The JSON form: two-space indentation, no final line break.
base::Result<std::string> serialize_release_record(const ReleaseRecord& record);
// Exactly one object; a known key given twice fails, another key given twice
// keeps its last value; absent schema_version/component/platform take 1,
// "public-client" and this platform's name.
base::Result<ReleaseRecord> parse_release_record(std::string_view bytes);

base::Result<> validate_release_record(const ReleaseRecord& record, const StorePaths& paths, ReleaseRecordKind kind);

// A missing, empty or blank file is no record.
base::Result<std::optional<ReleaseRecord>> load_release_record(const StorePaths& paths,
                                                               const std::filesystem::path& file,
                                                               ReleaseRecordKind kind);
base::Result<std::optional<ReleaseRecord>> load_active_release_record(const StorePaths& paths);
base::Result<std::optional<ReleaseRecord>> load_previous_release_record(const StorePaths& paths);

// Validated, then replaced atomically: a reader never sees a torn record.
base::Result<> write_release_record(const StorePaths& paths, const std::filesystem::path& file,
                                    const ReleaseRecord& record, ReleaseRecordKind kind);
base::Result<> write_active_release_record(const StorePaths& paths, const ReleaseRecord& record);
base::Result<> write_previous_release_record(const StorePaths& paths, const ReleaseRecord& record);

base::Result<ReleaseRecord> new_release_record(const StorePaths& paths, std::string_view release_id,
                                               std::string_view file_name, bool artifact_in_release_folder);

// Whether the active record and `current` point at the same release folder.
base::Result<bool> inspect_active_release(const StorePaths& paths);

struct ReleaseStatus {
  std::optional<std::string> active_release_id;
  std::optional<std::string> active_version;
  std::optional<std::string> active_release_path;
  std::optional<std::string> current_release_path;
  std::string current_artifact_path;
  bool active_matches_current = false;
  std::optional<std::string> error;
};

struct ServiceStatusEntry {
  std::string code;
  std::string label;
  std::optional<std::string> error;
};

// The release part of `--status --json`, gathered from disk; never fails.
ReleaseStatus release_status(const StorePaths& paths);

void write_release_record_json(json::Writer& writer, const ReleaseRecord& record);
void write_release_status(json::Writer& writer, const ReleaseStatus& status);
void write_service_status_entry(json::Writer& writer, const ServiceStatusEntry& entry);

}  // namespace vpntolvek::update
