/*
 * Gives a test a manually driven clock and a product data tree inside its own temp folder.
 * FakeClock derives both of its readings from one stored wall time, so they move only through set
 * and advance. StoreTest roots its StorePaths below the temp folder and adds whole-file reads and
 * writes for working in it.
 */
#pragma once
// A product data directory in a fresh temp folder, and a settable clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/release_paths.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::update::testing {

// The wall time the fake clocks of the update tests start at.
inline constexpr std::int64_t kNow = 1'800'000'000;

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    // Reuses the wall time's offset from the epoch, so setting an earlier time turns the steady
    // reading back too.
    return std::chrono::steady_clock::time_point(now_.time_since_epoch());
  }
  std::chrono::system_clock::time_point system_now() const override { return now_; }
  void set(std::int64_t unix_seconds) { now_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)); }
  void advance(std::int64_t seconds) { now_ += std::chrono::seconds(seconds); }

 private:
  std::chrono::system_clock::time_point now_;
};

class StoreTest : public ::testing::Test {
 protected:

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void spit(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  platform::testing::TempDir dir_{"vt-update"};
  // Members initialise in declaration order: temp_ reads dir_, and paths_ reads temp_.
  const std::filesystem::path temp_ = dir_.path();
  StorePaths paths_{.root = temp_ / "data"};
};

}  // namespace vpntolvek::update::testing
