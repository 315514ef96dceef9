#pragma once
// The release server of the network tests: tests/peers/http_peer.py on
// 127.0.0.1 (port from the OS), HTTPS with a certificate of the test CA or
// plain HTTP, its routes given as the JSON object of the peer's script, and
// its request log read back so a test can tell which requests were made.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_ca.hpp"
#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::update::testing {

class ReleaseServer {
 public:
  // `routes` is the text of a JSON object: path -> route (see http_peer.py).
  ReleaseServer(const std::filesystem::path& dir, const std::string& name, const std::string& routes,
                const vpntolvek::testing::IssuedCertificate* cert)
      : log_(dir / (name + ".jsonl")), secure_(cert != nullptr) {
    const auto script = dir / (name + ".json");
    std::string tls;
    if (cert != nullptr) {
      tls = "\"tls\": {\"cert\": \"" + cert->cert.string() + "\", \"key\": \"" + cert->key.string() + "\"}, ";
    }
    std::ofstream(script) << "{" << tls << "\"log\": \"" << log_.string() << "\", \"routes\": " << routes << "}";
    program_.emplace(VT_PYTHON, std::vector<std::string>{VT_PEERS_DIR "/http_peer.py", script.string()});
    const auto line = program_->read_line();
    port_ = line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request targets in the order they arrived.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    const std::string key = "\"target\": \"";
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"event\": \"request\"") == std::string::npos) continue;
      const auto at = line.find(key);
      if (at == std::string::npos) continue;
      const auto start = at + key.size();
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  bool secure_;
  std::optional<platform::testing::BackgroundProgram> program_;
  std::uint16_t port_ = 0;
};

}  // namespace vpntolvek::update::testing
