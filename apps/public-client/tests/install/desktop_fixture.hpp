#pragma once
// An install root with a release folder holding the fake desktop app, a
// system root with the user's runtime folder, and fake apps started as uid
// 1000 (in an audit session of their own, or in the test's).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::install::testing {

inline constexpr uid_t kUser = 1000;

struct FakeApp {
  platform::ChildProcess child;
  std::filesystem::path record;
  int pid = 0;

  // "key=value" lines of its record; `key` repeated gives the last one.
  std::map<std::string, std::string> facts() const {
    std::map<std::string, std::string> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
};

// Moves a test clock on in steps until stopped, so that a wait on it ends
// whenever it began.
class ClockPusher {
 public:
  template <class C>
  ClockPusher(C& clock, std::chrono::milliseconds step)
      : thread_([this, &clock, step] {
          while (!stop_.load()) {
            clock.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPusher() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", system_root_.c_str(), 1);
    fs::create_directories(release_ / "");
    fs::copy_file(::vpntolvek::testing::in_build(VT_FAKE_DESKTOP), release_ / "vpntolvek-desktop");
    fs::permissions(release_ / "vpntolvek-desktop", fs::perms(0755));
    fs::create_directories(runtime_);
    ASSERT_EQ(::chown(runtime_.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    fs::create_directories(records_);
    ASSERT_EQ(::chown(records_.c_str(), kUser, kUser), 0);
    fs::permissions(dir_.path(), fs::perms(0755));
  }
  void TearDown() override {
    for (auto& app : apps_) {
      (void)app.child.kill();
      (void)app.child.wait_for(std::chrono::seconds(10));
    }
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
  }

  // Starts `program` (the release's app by default) as uid 1000 and waits
  // until its socket listens (its record is complete).
  FakeApp& start_app(const std::string& mode, bool own_session = true, std::vector<std::string> extra = {},
                     std::filesystem::path program = {}) {
    if (program.empty()) program = release_ / "vpntolvek-desktop";
    const auto record = records_ / ("app" + std::to_string(apps_.size()) + ".record");
    std::vector<std::string> args{"--mode", mode, "--record", record.string(), "--uid", "1000", "--gid", "1000"};
    if (own_session) args.insert(args.end(), {"--loginuid", "1000"});
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = platform::spawn_process(program, args);
    EXPECT_TRUE(child);
    FakeApp app{std::move(*child), record, 0};
    app.pid = app.child.pid();
    apps_.push_back(std::move(app));
    wait_for_file(record);
    return apps_.back();
  }

  // Bounded poll for a file another process renames into place.
  static void wait_for_file(const std::filesystem::path& path) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no " << path;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static bool alive(FakeApp& app) {
    auto status = app.child.wait_for(std::chrono::milliseconds(0));
    return status && !status->has_value();
  }

  platform::testing::TempDir dir_{"vt-desktop"};
  const std::filesystem::path system_root_ = dir_.path() / "sys";
  const std::filesystem::path install_root_ = dir_.path() / "install";
  const std::filesystem::path release_ = install_root_ / "releases" / "R1";
  const std::filesystem::path runtime_ = system_root_ / "run/user/1000";
  const std::filesystem::path records_ = dir_.path() / "records";
  std::deque<FakeApp> apps_;  // references stay valid as apps are added
};

}  // namespace vpntolvek::install::testing
