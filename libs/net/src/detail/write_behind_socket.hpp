#pragma once
// Private to libs/net: the TCP socket beneath a TLS session, with its writes
// gathered so that records cost fewer system calls.
//
// - Writes: records are queued and leave together once the writer stops
//   writing (its operation ended or waits for input), or with the next send
//   when one is in flight: a write of many records, or a run of writes
//   followed by one flush, is one send (write-behind). A write completes
//   once its bytes are queued; at most kWriteBehindBytes wait, beyond that
//   a write waits for room. A failed send is latched and every later write
//   (and flush) reports it.
// - `async_flush` waits until every accepted byte is with the kernel; any
//   number of flushes may wait at once. `try_flush` is its synchronous
//   first step: with no send outstanding, what the kernel takes at once
//   leaves in the call.
// - Reads go straight to the socket.
// - Every operation completes through its handler's executor, never inline;
//   the waits are cancellable (per-operation cancellation slots).
//
// All operations run on the connection's strand. Destroying the layer
// closes the socket, which ends a send that would otherwise wait for a peer
// that never reads.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vpntolvek::net::detail {

namespace asio = boost::asio;

// Queued bytes beyond which a write waits for the queue to drain.
inline constexpr std::size_t kWriteBehindBytes = 262144;

struct Flusher;

class WriteBehindSocket {
 public:
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;
  using ErrorCode = boost::system::error_code;
  using Waiter = asio::any_completion_handler<void(ErrorCode)>;

  struct State {
    explicit State(next_layer_type s) : socket(std::move(s)) {}
    next_layer_type socket;
    // Write behind: `sending` is with an outstanding send; `queued` goes next.
    std::vector<std::uint8_t> sending;
    std::vector<std::uint8_t> queued;
    bool in_flight = false;
    std::size_t writes_completing = 0;  // accepted writes whose completion is posted
    ErrorCode write_error;
    std::optional<Waiter> room_waiter;  // a write waiting for room in the queue (the TLS engine writes one at a time)
    // Flushes waiting for the queue to drain: a send's, and the teardown's
    // after the close frame the reader answered with.
    // A list, so that no handler is ever move-assigned: Asio 1.81's move
    // assignment of a type-erased handler wraps it in itself without end.
    struct FlushWaiter {
      FlushWaiter(std::uint64_t i, Waiter w) : id(i), waiter(std::move(w)) {}
      std::uint64_t id;
      Waiter waiter;
    };
    std::list<FlushWaiter> flush_waiters;
    std::uint64_t next_flush_id = 0;
    // The most one send has carried (up to the queue's limit and one write
    // more): an empty queue takes that much room at once, so that its bytes
    // are copied in once instead of again at each growth. Room that is
    // never written costs no memory. The last send's size was not enough: a
    // tunnel's sends alternate between a credit's remainder and a whole
    // window, and its queue grew, copying, nearly every time.
    std::size_t largest_send = 0;

    std::size_t unsent() const { return sending.size() + queued.size(); }
    // Room for `n` more queued bytes.
    void make_room(std::size_t n) {
      if (queued.capacity() - queued.size() >= n) return;
      if (queued.empty()) queued.reserve(std::max(n, largest_send));
    }
    // `queued` is about to be sent.
    void note_send() { largest_send = std::max(largest_send, std::min(queued.size(), kWriteBehindBytes + (64U << 10))); }
  };

  explicit WriteBehindSocket(next_layer_type socket);
  WriteBehindSocket(WriteBehindSocket&&) noexcept = default;
  WriteBehindSocket& operator=(WriteBehindSocket&&) noexcept;
  ~WriteBehindSocket();

  executor_type get_executor() { return state_->socket.get_executor(); }
  next_layer_type& next_layer() { return state_->socket; }
  const next_layer_type& next_layer() const { return state_->socket; }
  lowest_layer_type& lowest_layer() { return state_->socket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return state_->socket.lowest_layer(); }

  // Accepted bytes not yet with the kernel.
  std::size_t unsent() const { return state_->unsent(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, const std::shared_ptr<State>& state, const ConstBuffers& b) {
          std::vector<asio::const_buffer> parts;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            if (it->size() > 0) parts.push_back(*it);
          }
          start_write(state, std::move(parts), std::move(handler));
        },
        token, state_, buffers);
  }

  // Hands what is queued to the kernel now, without waiting, when no send
  // is outstanding: a flush whose bytes the kernel takes at once then costs
  // no completion and no hand-off. Empty when a send is outstanding, or
  // when the kernel left bytes or refused them (the flusher then sends the
  // rest, and latches a failure, as always): wait with async_flush.
  std::optional<ErrorCode> try_flush();

  // For a layer above that writes its own bytes in place (TLS records):
  // `append` queues bytes at once, whatever the queue holds (nothing once a
  // send failed), and `kick` starts a send of what is queued unless a
  // write's completion is pending (which starts it once the writer stops).
  void append(const void* bytes, std::size_t n) {
    State& s = *state_;
    if (s.write_error || n == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    s.make_room(n);
    s.queued.insert(s.queued.end(), p, p + n);
  }
  void kick() {
    if (state_->writes_completing == 0) start_flusher(*state_, state_);
  }

  // A write whose bytes the caller produces into the queue itself (with
  // `append`) once there is room: `produce()` runs then and returns the
  // write's result, `std::pair<ErrorCode, std::size_t>`. Waits for room,
  // completes, and starts the send, like async_write_some.
  template <class Produce, class Token>
  auto async_produce(Produce produce, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, const std::shared_ptr<State>& state, Produce p) {
          start_produce(state, std::move(p), std::move(handler));
        },
        token, state_, std::move(produce));
  }

  // Completes once every accepted byte is with the kernel, or with the
  // latched send failure.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, const std::shared_ptr<State>& state) {
          auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
          if (state->write_error || state->unsent() == 0) {
            asio::post(ex, asio::append(std::move(handler), state->write_error));
            return;
          }
          start_flusher(*state, state);
          park_flush(state, std::move(handler));
        },
        token, state_);
  }

 private:
  friend struct Flusher;

  // Completes `handler` later on its own executor.
  template <class Handler, class... Args>
  static void complete_later(const std::shared_ptr<State>& state, Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
    asio::post(ex, asio::append(std::move(handler), args...));
  }

  // Keeps `handler` in `which` until the flusher wakes it, or its
  // cancellation slot fires (then it completes with operation_aborted).
  template <class Handler>
  static void park(const std::shared_ptr<State>& state, std::optional<Waiter> State::*which, Handler handler) {
    (state.get()->*which).emplace(std::move(handler));
    // The type-erased handler has a slot of its own, fed by the caller's.
    auto slot = asio::get_associated_cancellation_slot(*(state.get()->*which));
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      slot.assign([weak, which](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s || !(s.get()->*which)) return;
        Waiter waiter = std::move(*(s.get()->*which));
        (s.get()->*which).reset();
        wake(s, std::move(waiter), asio::error::operation_aborted, false);
      });
    }
  }

  // Keeps a flush until the queue drained, next to any other flush; its
  // cancellation slot ends only that one.
  template <class Handler>
  static void park_flush(const std::shared_ptr<State>& state, Handler handler) {
    const std::uint64_t id = state->next_flush_id++;
    state->flush_waiters.emplace_back(id, Waiter(std::move(handler)));
    auto slot = asio::get_associated_cancellation_slot(state->flush_waiters.back().waiter);
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        for (auto it = s->flush_waiters.begin(); it != s->flush_waiters.end(); ++it) {
          if (it->id != id) continue;
          Waiter waiter = std::move(it->waiter);
          s->flush_waiters.erase(it);
          wake(s, std::move(waiter), asio::error::operation_aborted, false);
          return;
        }
      });
    }
  }

  // Completes a parked waiter later; `release_slot` unless it is its own
  // cancellation handler that calls.
  static void wake(const std::shared_ptr<State>& state, Waiter waiter, ErrorCode ec, bool release_slot);

  template <class Handler>
  static void start_write(const std::shared_ptr<State>& state, std::vector<asio::const_buffer> parts,
                          Handler handler) {
    if (state->write_error) {
      complete_later(state, std::move(handler), state->write_error, std::size_t{0});
      return;
    }
    const std::size_t total = asio::buffer_size(parts);
    if (total == 0) {
      complete_later(state, std::move(handler), ErrorCode{}, std::size_t{0});
      return;
    }
    if (state->unsent() >= kWriteBehindBytes) {
      // Back-pressure: wait until the flusher made room, then try again.
      start_flusher(*state, state);
      auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto retry = [state, parts = std::move(parts), h = std::move(handler)](ErrorCode ec) mutable {
        if (ec) {
          std::move(h)(ec, std::size_t{0});
          return;
        }
        start_write(state, std::move(parts), std::move(h));
      };
      park(state, &State::room_waiter, asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(retry))));
      return;
    }
    queue(*state, parts);
    ++state->writes_completing;
    auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
    asio::post(ex, [state, total, h = std::move(handler)]() mutable {
      --state->writes_completing;
      // The writer goes on from here: the TLS engine usually writes its
      // next record (or flushes) before this returns.
      std::move(h)(ErrorCode{}, total);
      // No write followed: what the operation queued leaves in one send.
      if (state->writes_completing == 0) start_flusher(*state, state);
    });
  }

  template <class Produce, class Handler>
  static void start_produce(const std::shared_ptr<State>& state, Produce produce, Handler handler) {
    if (state->write_error) {
      complete_later(state, std::move(handler), state->write_error, std::size_t{0});
      return;
    }
    if (state->unsent() >= kWriteBehindBytes) {
      start_flusher(*state, state);
      auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto retry = [state, p = std::move(produce), h = std::move(handler)](ErrorCode ec) mutable {
        if (ec) {
          std::move(h)(ec, std::size_t{0});
          return;
        }
        start_produce(state, std::move(p), std::move(h));
      };
      park(state, &State::room_waiter, asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(retry))));
      return;
    }
    const auto [ec, total] = produce();
    ++state->writes_completing;
    auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
    asio::post(ex, [state, ec = ec, total = total, h = std::move(handler)]() mutable {
      --state->writes_completing;
      std::move(h)(ec, total);
      if (state->writes_completing == 0) start_flusher(*state, state);
    });
  }

  static void queue(State& state, const std::vector<asio::const_buffer>& parts);
  // Starts a send of everything queued unless one is outstanding, nothing is
  // queued or a send failed.
  static void start_flusher(State& state, const std::shared_ptr<State>& owner);

  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::net::detail
