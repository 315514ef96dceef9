/*
 * Gives each test its own directory tree, with the system root and the product data directory side
 * by side beneath it, plus helpers to read and write whole files.
 */
#pragma once
// A temporary system root and product data directory for one test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "credentials/protected_state.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::credentials::test {

class TempRoot {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path system_root() const { return path() / "sys"; }
  std::filesystem::path data_dir() const { return path() / "data"; }
  std::filesystem::path state_dir() const { return data_dir() / "state"; }
  // The file operations are passed as a pointer; a caller's own object must outlive the use of the
  // environment.
  StateEnvironment environment(platform::FileOps* ops = &platform::real_file_ops()) const {
    return StateEnvironment{ops, system_root()};
  }

 private:
  platform::testing::TempDir dir_{"vt-cred"};
};

// Binary mode keeps the bytes exact. A file that cannot be opened reads as empty.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes when the statement ends, so the bytes are written out before the
// next step.
inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace vpntolvek::credentials::test
