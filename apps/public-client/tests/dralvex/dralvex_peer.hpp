#pragma once
// The local Dralvex application of the tests: tests/peers/http_peer.py with a
// script of tests/peers/dralvex_app, its request log beside it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::dralvex::test {

class DralvexApp {
 public:
  // `port` fills the script's "{port}" (a script that names its own address).
  DralvexApp(const std::filesystem::path& dir, const std::string& script_name, std::optional<std::uint16_t> port = {})
      : DralvexApp(dir, "dralvex_app", script_name, {{"{port}", std::to_string(port.value_or(0))}}) {}

  // A script of tests/peers/<folder>, each key of `fill` replaced by its
  // value, served by tests/peers/<peer>.
  DralvexApp(const std::filesystem::path& dir, const std::string& folder, const std::string& script_name,
             const std::vector<std::pair<std::string, std::string>>& fill, const std::string& peer = "http_peer.py")
      : log_(dir / (script_name + ".jsonl")) {
    std::ifstream in(std::string(VT_PEERS_DIR "/") + folder + "/" + script_name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    for (const auto& [key, value] : fill) {
      for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size())) {
        script.replace(at, key.size(), value);
      }
    }
    script.insert(script.find('{') + 1, "\"log\": \"" + log_.string() + "\", ");
    auto path = dir / (script_name + ".json");
    std::ofstream(path) << script;
    program_.emplace(VT_PYTHON, std::vector<std::string>{VT_PEERS_DIR "/" + peer, path.string()});
    auto line = program_->read_line();
    port_ = line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t hits(const std::string& piece) const {
    std::size_t n = 0;
    for (const auto& line : log()) n += line.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits (real time, bounded) until `count` log lines hold `piece`.
  bool wait_for(const std::string& piece, std::size_t count = 1) const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 1000; ++i) {
      if (hits(piece) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::filesystem::path log_;
  std::optional<platform::testing::BackgroundProgram> program_;
  std::uint16_t port_ = 0;
};

}  // namespace vpntolvek::dralvex::test
