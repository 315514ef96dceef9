#pragma once
// A fake agent for the worker's tests: a real listening socket on its own
// runtime, answering each connection's hello by a script and recording what
// the desktop side wrote. Frames it sends come from the agent's own writers.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paths/build_version.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/platform/local_socket.hpp"

namespace vpntolvek::ipc_client::testing {

namespace dp = desktop_protocol;

struct AgentScript {
  // The version answered to an offer; nullopt closes the connection.
  std::function<std::optional<std::uint16_t>(std::uint16_t offer)> answer = [](std::uint16_t offer) {
    return std::optional<std::uint16_t>(offer);
  };
  std::string binary_version = std::string(paths::build_version());
  bool silent = false;              // read the hello, answer nothing
  bool event_before_hello = false;  // an event in place of the hello
  std::string with_hello;           // bytes written in the same write as the hello
  // Written once the desktop side sent this many frames after its hello.
  std::size_t later_after = 0;
  std::string later;
  bool close_after_later = false;
  bool stop_reading_after_later = false;  // then never read again (the socket fills)
};

struct AgentRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint16_t> offers;
  std::vector<dp::ClientMessageV3> received;  // after the hellos, every connection
  std::size_t connections = 0;
  std::size_t bytes = 0;  // every byte received, hellos included
};

namespace detail {

inline boost::asio::awaitable<void> serve_one(platform::LocalConnection conn, std::shared_ptr<AgentRecord> record,
                                              std::shared_ptr<AgentScript> script) {
  dp::DesktopFrameDecoder decoder;
  char buffer[4096];
  bool hello_seen = false;
  std::size_t after_hello = 0;
  bool later_sent = false;
  for (;;) {
    auto n = co_await conn.read_some(buffer);
    if (!n || *n == 0) co_return;
    auto values = decoder.next_frame(std::string_view(buffer, *n));
    {
      std::lock_guard lock(record->mutex);
      record->bytes += *n;
    }
    if (!values) co_return;
    for (auto& value : *values) {
      auto message = dp::ClientMessageV3::from_value(value);
      if (!message) co_return;
      if (!hello_seen) {
        hello_seen = true;
        const auto offer = std::get<dp::ClientHello>(message->value).protocol_version;
        {
          std::lock_guard lock(record->mutex);
          record->offers.push_back(offer);
        }
        record->changed.notify_all();
        if (script->event_before_hello) {
          dp::DesktopEvent event{dp::DesktopEvent::StateChanged{
              std::nullopt, dp::ServiceAuthState{dp::ServiceAuthState::Unauthenticated{}}}};
          auto frame = dp::encode_event_frame(event);
          (void)co_await conn.write_all(*frame);
          continue;
        }
        auto answer = script->answer(offer);
        if (!answer) co_return;
        if (script->silent) continue;
        auto hello = dp::ServerMessage{dp::ServerHello{*answer, script->binary_version}}.encode_frame();
        std::string bytes = *hello + script->with_hello;
        auto written = co_await conn.write_all(bytes);
        if (!written) co_return;
        continue;
      }
      {
        std::lock_guard lock(record->mutex);
        record->received.push_back(std::move(*message));
      }
      record->changed.notify_all();
      ++after_hello;
      if (!later_sent && script->later_after > 0 && after_hello >= script->later_after) {
        later_sent = true;
        if (!script->later.empty()) {
          std::string later = script->later;
          auto written = co_await conn.write_all(later);
          if (!written) co_return;
        }
        if (script->close_after_later) co_return;
        if (script->stop_reading_after_later) {
          co_await async::sleep(async::real_clock(), async::Duration::max());
        }
      }
    }
  }
}

inline boost::asio::awaitable<void> serve(platform::LocalListener* listener, std::shared_ptr<AgentRecord> record,
                                          std::shared_ptr<AgentScript> script) {
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    {
      std::lock_guard lock(record->mutex);
      ++record->connections;
    }
    record->changed.notify_all();
    co_await serve_one(std::move(*conn), record, script);
  }
}

}  // namespace detail

class FakeAgent {
 public:
  FakeAgent(const std::filesystem::path& path, AgentScript script)
      : script_(std::make_shared<AgentScript>(std::move(script))) {
    auto listener = platform::LocalListener::bind(runtime_.executor(), path);
    if (listener) {
      listener_.emplace(std::move(*listener));
      task_.emplace(runtime_.spawn(detail::serve(&*listener_, record_, script_)));
    }
  }
  ~FakeAgent() { stop(); }

  bool listening() const { return listener_.has_value(); }
  void stop() {
    if (task_) task_->abort();
    runtime_.shutdown();
    task_.reset();
    if (listener_) listener_->close();
  }

  AgentRecord& record() { return *record_; }

  // Blocks (real time, bounded) until `done()` holds under the record's lock.
  bool wait(const std::function<bool(const AgentRecord&)>& done) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(*record_); });
  }
  std::vector<std::uint16_t> offers() {
    std::lock_guard lock(record_->mutex);
    return record_->offers;
  }
  std::vector<dp::ClientMessageV3> received() {
    std::lock_guard lock(record_->mutex);
    return record_->received;
  }

 private:
  async::Runtime runtime_{async::RuntimeOptions{1, 1, std::chrono::milliseconds(1000)}};
  std::shared_ptr<AgentRecord> record_ = std::make_shared<AgentRecord>();
  std::shared_ptr<AgentScript> script_;
  std::optional<platform::LocalListener> listener_;
  std::optional<async::JoinHandle<void>> task_;
};

}  // namespace vpntolvek::ipc_client::testing
