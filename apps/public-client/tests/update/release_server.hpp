#pragma once
// The release server of the network tests: tests/peers/http_peer.py on
// 127.0.0.1 (port from the OS), HTTPS with a certificate of the test CA or
// plain HTTP, its routes given as the JSON object of the peer's script, and
// its request log read back so a test can tell which requests were made.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "http_peer.hpp"
#include "test_ca.hpp"

namespace vpntolvek::update::testing {

class ReleaseServer {
 public:
  // `routes` is the text of a JSON object: path -> route (see http_peer.py).
  ReleaseServer(const std::filesystem::path& dir, const std::string& name, const std::string& routes,
                const vpntolvek::testing::IssuedCertificate* cert)
      : peer_(dir, name, "\"routes\": " + routes, cert), secure_(cert != nullptr) {}

  std::uint16_t port() const { return peer_.port(); }
  std::string url(const std::string& path) const { return peer_.url(path, secure_ ? "https" : "http"); }
  // The request targets in the order they arrived.
  std::vector<std::string> targets() const { return peer_.request_targets(); }

 private:
  vpntolvek::testing::HttpPeer peer_;
  bool secure_;
};

}  // namespace vpntolvek::update::testing
