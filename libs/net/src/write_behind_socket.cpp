#include "detail/write_behind_socket.hpp"

#include <cerrno>

#include <sys/socket.h>

#include <boost/asio/write.hpp>

namespace vpntolvek::net::detail {

namespace {

using ErrorCode = WriteBehindSocket::ErrorCode;
using State = WriteBehindSocket::State;

void release(std::vector<std::uint8_t>& v) { std::vector<std::uint8_t>().swap(v); }

}  // namespace

// The flusher: one send outstanding at a time; what was queued meanwhile
// goes out together in the next.
struct Flusher {
  // `already_sent`: the head of the queue the kernel took before (try_flush).
  static void start(const std::shared_ptr<State>& state, std::size_t already_sent = 0) {
    state->in_flight = true;
    state->note_send();
    state->sending.swap(state->queued);
    asio::async_write(state->socket, asio::buffer(state->sending) + already_sent,
                      [state](const ErrorCode& ec, std::size_t) { sent(state, ec); });
  }

  static void sent(const std::shared_ptr<State>& state, const ErrorCode& ec);
};

void WriteBehindSocket::wake(const std::shared_ptr<State>& state, Waiter waiter, ErrorCode ec, bool release_slot) {
  if (release_slot) {
    auto slot = asio::get_associated_cancellation_slot(waiter);
    if (slot.is_connected()) slot.clear();
  }
  // Posted through the socket's executor; it runs on the waiter's own.
  asio::post(state->socket.get_executor(), asio::append(std::move(waiter), ec));
}

void Flusher::sent(const std::shared_ptr<State>& state, const ErrorCode& ec) {
  state->in_flight = false;
  state->sending.clear();
  if (ec) {
    if (!state->write_error) state->write_error = ec;
    release(state->sending);
    release(state->queued);
  } else if (!state->queued.empty()) {
    start(state);
  } else {
    // Quiet again: an idle connection keeps no send buffers.
    release(state->sending);
    release(state->queued);
  }
  auto take = [](std::optional<WriteBehindSocket::Waiter>& w) {
    std::optional<WriteBehindSocket::Waiter> out = std::move(w);
    w.reset();
    return out;
  };
  if (state->room_waiter && (state->write_error || state->unsent() < kWriteBehindBytes)) {
    auto w = take(state->room_waiter);
    WriteBehindSocket::wake(state, std::move(*w), ErrorCode{}, true);  // the retry reports a failure itself
  }
  if (!state->flush_waiters.empty() && (state->write_error || state->unsent() == 0)) {
    auto waiters = std::move(state->flush_waiters);
    state->flush_waiters.clear();
    for (auto& w : waiters) WriteBehindSocket::wake(state, std::move(w.waiter), state->write_error, true);
  }
}

WriteBehindSocket::WriteBehindSocket(next_layer_type socket) : state_(std::make_shared<State>(std::move(socket))) {}

WriteBehindSocket& WriteBehindSocket::operator=(WriteBehindSocket&& other) noexcept {
  if (this != &other) {
    if (state_) {
      ErrorCode ignored;
      state_->socket.close(ignored);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteBehindSocket::~WriteBehindSocket() {
  if (!state_) return;
  // Ends a send still outstanding (its handler holds the state).
  ErrorCode ignored;
  state_->socket.close(ignored);
}

std::optional<ErrorCode> WriteBehindSocket::try_flush() {
  State& s = *state_;
  if (s.write_error) return s.write_error;
  if (s.in_flight) return std::nullopt;
  if (s.queued.empty()) return ErrorCode{};
  s.note_send();
  std::size_t sent = 0;
  while (sent < s.queued.size()) {
    const ssize_t n = ::send(s.socket.native_handle(), s.queued.data() + sent, s.queued.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or failed: the flusher meets the same and latches it
    }
  }
  if (sent == s.queued.size()) {
    release(s.queued);  // quiet again: an idle connection keeps no send buffers
    return ErrorCode{};
  }
  Flusher::start(state_, sent);  // the rest, from where the kernel stopped
  return std::nullopt;
}

void WriteBehindSocket::queue(State& state, const std::vector<asio::const_buffer>& parts) {
  state.make_room(asio::buffer_size(parts));
  for (const auto& part : parts) {
    const auto* bytes = static_cast<const std::uint8_t*>(part.data());
    state.queued.insert(state.queued.end(), bytes, bytes + part.size());
  }
}

void WriteBehindSocket::start_flusher(State& state, const std::shared_ptr<State>& owner) {
  if (state.in_flight || state.queued.empty() || state.write_error) return;
  Flusher::start(owner);
}

}  // namespace vpntolvek::net::detail
