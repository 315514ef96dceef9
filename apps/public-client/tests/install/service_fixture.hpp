/*
 * Builds a throwaway system root on which a real ServiceManager runs against a shell script
 * standing in for systemctl. Tests steer the script by writing small files into the state folder,
 * and read back what it was asked to do from the `calls` file there. The manager's clock and its
 * pause share one StepClock, so each wait moves the time the manager sees and is counted, without
 * sleeping.
 */
#pragma once
// A temporary system root with the fake systemctl, and a clock whose pauses
// pass virtual time, so the 20 s state waits cost nothing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "install/service_control.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::install::testing {

namespace fs = std::filesystem;

class StepClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now_; }
  std::chrono::system_clock::time_point system_now() const override {
    // Wall time starts 20440 days (24 * 365 * 56 hours) after the clock's epoch and then moves in
    // step with the steady clock.
    return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56) + (now_ - start_);
  }
  void pass(std::chrono::milliseconds d) {
    now_ += d;
    ++pauses;
  }
  int pauses = 0;

 private:
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point now_{};
};

// A missing file reads as empty text: nothing is inserted, and the stream's failure flag is not
// looked at.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text can be read back at once.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct FakeServiceManager {
  platform::testing::TempDir root{"vt-svc"};
  StepClock clock;
  ServiceManager manager;

  FakeServiceManager() {
    fs::create_directories(root.path() / "usr/bin");
    fs::create_directories(root.path() / "etc/systemd/system");
    fs::create_directories(state_dir());
    // copy_file makes no folders, so usr/bin has to exist by now.
    fs::copy_file(fs::path(VT_SOURCE_DIR) / "apps/public-client/tests/install/fake_systemctl.sh",
                  root.path() / "usr/bin/systemctl");
    // The manager keeps a pointer to `clock` and a lambda over `this`, so the fixture must stay
    // where it was built.
    manager = ServiceManager{.systemctl = root.path() / "usr/bin/systemctl",
                             .unit_dir = root.path() / "etc/systemd/system",
                             .environment_file = root.path() / "etc/vpntolvek/environment",
                             .clock = &clock,
                             .pause = [this](std::chrono::milliseconds d) { clock.pass(d); }};
  }

  fs::path state_dir() const { return root.path() / "fake-systemd"; }
  void set_state(std::string_view unit, const std::string& state) { write_text(state_dir() / unit, state + "\n"); }
  void on_start(std::string_view unit, const std::string& state) {
    write_text(state_dir() / (std::string(unit) + ".on-start"), state + "\n");
  }
  void on_stop(std::string_view unit, const std::string& state) {
    write_text(state_dir() / (std::string(unit) + ".on-stop"), state + "\n");
  }
  void fail_verb(std::string_view verb) { write_text(state_dir() / ("fail-" + std::string(verb)), ""); }
  std::string calls() const { return read_text(state_dir() / "calls"); }
  // The calls other than queries, one per line.
  std::string actions() const {
    std::istringstream in(calls());
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
      if (line.find(" show ") != std::string::npos) continue;
      // Skips the 8 characters of the marker and all before it: "x --quiet stop a" becomes "stop
      // a". Each line that is not a query must hold the marker.
      out += line.substr(line.find("--quiet ") + 8) + "\n";
    }
    return out;
  }
};

}  // namespace vpntolvek::install::testing
