// The bundle reader and extractor on arbitrary bytes: it must never crash,
// and whatever it does, nothing may appear outside the extraction folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/public_release/bundle.hpp"

namespace {

namespace fs = std::filesystem;

// Puts each input on disk as a bundle, extracts it, looks at what lies beside the output folder,
// then deletes the output. The working folder is emptied once per process, on the first input. Its
// name holds the process id, so fuzzers running in parallel do not share it.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("vt-fuzz-bundle-" + std::to_string(vpntolvek::platform::current_process_id()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = work_dir();
  const auto bundle = dir / "bundle.bin";
  const auto dest = dir / "out";
  {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto result = vpntolvek::public_release::extract_update_bundle(bundle, dest);
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A bundle path such as ../x, if followed, would land here as x and abort.
    const auto name = entry.path().filename();
    if (name != "bundle.bin" && name != "out") std::abort();
  }
  if (result && result->files.empty()) std::abort();
  std::error_code ec;
  // Leftovers of one input must not be there for the next.
  fs::remove_all(dest, ec);
  return 0;
}
