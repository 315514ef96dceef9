#pragma once
// Shared by the network tests: environment overrides, a small blocking TLS
// server on loopback, the scripted HTTP(S) peer, and running a coroutine to
// its end.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "test_ca.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace vpntolvek::net::testing {

namespace asio = boost::asio;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Trust exactly the test CA for one scope.
struct TrustTestCa {
  explicit TrustTestCa(const vpntolvek::testing::TestCa& ca)
      : file("SSL_CERT_FILE", ca.root_file().string()), dir("SSL_CERT_DIR", std::nullopt) {}
  EnvOverride file;
  EnvOverride dir;
};

// Accepts TLS connections one at a time on its own thread, records the SNI
// of each, writes "hello\n" and closes.
class TlsTestServer {
 public:
  TlsTestServer(const vpntolvek::testing::IssuedCertificate& cert, const std::string& ip = "127.0.0.1")
      : context_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address(ip), 0}) {
    context_.use_certificate_chain_file(cert.cert.string());
    context_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The server name each handshake carried; "" when it had none. A client
  // that refuses the certificate returns before this thread has seen its
  // handshake fail, so wait (boundedly) until `count` handshakes are recorded.
  std::vector<std::string> names(std::size_t count) const {
    std::unique_lock lock(mutex_);
    recorded_.wait_for(lock, std::chrono::seconds(10), [&] { return names_.size() >= count; });
    return names_;
  }

 private:
  void run() {
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stop_ || ec) break;
      asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, context_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mutex_);
        names_.emplace_back(sni != nullptr ? sni : "");
      }
      recorded_.notify_all();
      if (!ec) {
        asio::write(tls, asio::buffer(std::string_view("hello\n")), ec);
        tls.shutdown(ec);
      }
      socket.close(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<std::string> names_;
  std::thread thread_;
};

#ifdef VT_PYTHON
// tests/peers/http_peer.py with a script: `body` is the inside of the
// script's object without "log" (added here) and, when `tls` is given,
// without "tls" (added here too: HTTPS with that certificate).
class HttpPeer {
 public:
  HttpPeer(const std::filesystem::path& dir, const std::string& body, const std::string& name = "peer",
           const vpntolvek::testing::IssuedCertificate* tls = nullptr)
      : log_(dir / (name + ".jsonl")) {
    auto script = dir / (name + ".json");
    std::ofstream out(script);
    out << "{\"log\": \"" << log_.string() << "\", ";
    if (tls != nullptr) {
      out << "\"tls\": {\"cert\": \"" << tls->cert.string() << "\", \"key\": \"" << tls->key.string() << "\"}, ";
    }
    out << body << "}";
    out.close();
    program_.emplace(VT_PYTHON, std::vector<std::string>{VT_PEERS_DIR + "/http_peer.py", script.string()});
    auto line = program_->read_line();
    port_ = line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (real time, bounded) until a log line holds `piece`.
  bool wait_for(const std::string& piece) const {
    for (int i = 0; i < 500; ++i) {
      for (const auto& line : log()) {
        if (line.find(piece) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path log_;
  std::optional<platform::testing::BackgroundProgram> program_;
  std::uint16_t port_ = 0;
};
#endif

// Runs `op` on `runtime` and returns its value (the test fails on a panic).
template <class T>
T run(async::Runtime& runtime, asio::awaitable<T> op) {
  auto result = runtime.block_on(std::move(op));
  if (!result.is_value()) {
    ADD_FAILURE() << "task did not complete: " << (result.is_panicked() ? result.panic_message() : "cancelled");
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace vpntolvek::net::testing
