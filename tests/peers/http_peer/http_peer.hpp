#pragma once
// A scripted HTTP peer of the tests: tests/peers/http_peer.py (or a peer
// built on it, such as service_peer.py) started on a script file, on
// 127.0.0.1 with a port from the OS, and its request log read back. The
// script keys are the peer's own (see http_peer.py); "log" names the JSON
// lines file the peer appends every event to.
//
//   HttpPeer peer(dir, "release", R"("routes": {"/a": {"body": "x"}})", &cert);
//   fetch(peer.url("/a", "https"));
//   EXPECT_EQ(peer.request_targets(), std::vector<std::string>{"/a"});
//
// A test that uses it defines VT_PYTHON and links vt::build_paths.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace vpntolvek::testing {

// A script the test wrote itself, and the log file it names as "log".
struct HttpPeerScript {
  std::filesystem::path script;
  std::filesystem::path log;
};

class HttpPeer {
 public:
  // Writes `dir/<name>.json`, an object of "log" (`dir/<name>.jsonl`),
  // "tls" with `tls`'s certificate and key when given, then `members` (the
  // rest of the object without its braces; may be empty), and starts
  // tests/peers/<peer> on it.
  HttpPeer(const std::filesystem::path& dir, const std::string& name, const std::string& members,
           const IssuedCertificate* tls = nullptr, const std::string& peer = "http_peer.py")
      : HttpPeer(write_script(dir, name, members, tls), peer) {}

  // Starts tests/peers/<peer> on a script already written.
  explicit HttpPeer(HttpPeerScript script, const std::string& peer = "http_peer.py")
      : log_(std::move(script.log)),
        program_(VT_PYTHON, std::vector<std::string>{VT_PEERS_DIR + "/" + peer, script.script.string()}) {
    // The peer prints its port once it listens; 0 when it never did.
    const auto line = program_.read_line();
    port_ = line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

  // The whole log, and its lines in the order written.
  std::string log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many log lines hold `piece`.
  std::size_t hits(const std::string& piece) const {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits (real time, at most about five seconds: the peer is another
  // process) until `count` log lines hold `piece`.
  bool wait_for(const std::string& piece, std::size_t count = 1) const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 1000; ++i) {
      if (hits(piece) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The targets of http_peer.py's request lines, in the order they arrived.
  std::vector<std::string> request_targets() const {
    std::vector<std::string> out;
    const std::string key = "\"target\": \"";
    for (const auto& line : log_lines()) {
      if (line.find("\"event\": \"request\"") == std::string::npos) continue;
      const auto at = line.find(key);
      if (at == std::string::npos) continue;
      const auto start = at + key.size();
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }

  static HttpPeerScript write_script(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& members, const IssuedCertificate* tls) {
    HttpPeerScript written{dir / (name + ".json"), dir / (name + ".jsonl")};
    std::ofstream out(written.script);
    out << "{\"log\": \"" << written.log.string() << "\"";
    if (tls != nullptr) {
      out << ", \"tls\": {\"cert\": \"" << tls->cert.string() << "\", \"key\": \"" << tls->key.string() << "\"}";
    }
    if (!members.empty()) out << ", " << members;
    out << "}";
    return written;
  }

 private:
  std::filesystem::path log_;
  platform::testing::BackgroundProgram program_;
  std::uint16_t port_ = 0;
};

}  // namespace vpntolvek::testing
