#pragma once
// Running a test's program under the crash library: the environment that
// kills it just before its N-th file-changing call, and the number of such
// calls a run that was never killed made (where a table of crash points ends).

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace vpntolvek::crash_run {

inline const std::filesystem::path kCrashLibrary = VT_BINARY_DIR + "/tests/support/crash_at/libvt_crash_at.so";

// Preloads the crash library into the program `env` starts: killed before
// call `crash_at` (0: never, only counted), cut back to its flushed bytes
// first with `mode` "powerloss", and the count of a complete run written to
// `count_file`. A sanitizer runtime then no longer comes first, which it
// must be told.
inline void arm_crash(platform::testing::Environment& env, long crash_at, const std::filesystem::path& count_file,
                      std::string_view mode = {}) {
  env["LD_PRELOAD"] = kCrashLibrary.string();
  env["VT_CRASH_AT"] = std::to_string(crash_at);
  env["VT_CRASH_COUNT_FILE"] = count_file.string();
  if (!mode.empty()) env["VT_CRASH_MODE"] = std::string(mode);
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
}

// The count a complete run left in `count_file`; none after a crash.
inline std::optional<long> crash_count(const std::filesystem::path& count_file) {
  std::ifstream in(count_file);
  long total = 0;
  if (!(in >> total)) return std::nullopt;
  return total;
}

}  // namespace vpntolvek::crash_run
