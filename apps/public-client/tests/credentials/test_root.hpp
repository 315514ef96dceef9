#pragma once
// A temporary system root and product data directory for one test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "credentials/protected_state.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::credentials::test {

class TempRoot {
 public:
  TempRoot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("vt-cred-") + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempRoot() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path system_root() const { return path_ / "sys"; }
  std::filesystem::path data_dir() const { return path_ / "data"; }
  std::filesystem::path state_dir() const { return data_dir() / "state"; }
  StateEnvironment environment(platform::FileOps* ops = &platform::real_file_ops()) const {
    return StateEnvironment{ops, system_root()};
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace vpntolvek::credentials::test
