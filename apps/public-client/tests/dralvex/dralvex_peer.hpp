#pragma once
// The local Dralvex application of the tests: tests/peers/http_peer.py with a
// script of tests/peers/dralvex_app, its request log beside it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http_peer.hpp"
#include "build_paths.hpp"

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
      : peer_(filled_script(dir, folder, script_name, fill), peer) {}

  std::uint16_t port() const { return peer_.port(); }
  std::string url(const std::string& path, const std::string& scheme = "http") const { return peer_.url(path, scheme); }

  std::vector<std::string> log() const { return peer_.log_lines(); }
  std::size_t hits(const std::string& piece) const { return peer_.hits(piece); }
  // Waits (real time, bounded) until `count` log lines hold `piece`.
  bool wait_for(const std::string& piece, std::size_t count = 1) const { return peer_.wait_for(piece, count); }

 private:
  static vpntolvek::testing::HttpPeerScript filled_script(const std::filesystem::path& dir, const std::string& folder,
                                                          const std::string& script_name,
                                                          const std::vector<std::pair<std::string, std::string>>& fill) {
    std::ifstream in(std::string(VT_PEERS_DIR + "/") + folder + "/" + script_name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    for (const auto& [key, value] : fill) {
      for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size())) {
        script.replace(at, key.size(), value);
      }
    }
    vpntolvek::testing::HttpPeerScript written{dir / (script_name + ".json"), dir / (script_name + ".jsonl")};
    script.insert(script.find('{') + 1, "\"log\": \"" + written.log.string() + "\", ");
    std::ofstream(written.script) << script;
    return written;
  }

  vpntolvek::testing::HttpPeer peer_;
};

}  // namespace vpntolvek::dralvex::test
