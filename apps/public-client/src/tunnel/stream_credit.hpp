#pragma once
// StreamCredit: the send window of one tunnel stream, the bytes the agent may
// still send to the server as stream_data. Cheap to copy: every copy is the
// same credit (the stream table keeps one, the stream's reader another).
//
//   StreamCredit credit(open.initial_window_bytes);
//   auto granted = credit.grant(update.bytes);           // the server's window update
//   auto n = co_await credit.take(16384);               // waits until some credit is there
//   credit.close();                                      // wakes a waiting take, which fails
//
// The lock is held only for the check and the update, never across a wait;
// the wake-up is a Notify, so a grant between a take's check and its wait is
// never missed. A pump that races the take against its own signals uses
// try_take() and selects on the listener it returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/notify.hpp"
#include "vpntolvek/base/kind_error.hpp"

namespace vpntolvek::tunnel {

enum class StreamCreditErrorKind : std::uint8_t { Closed, Overflow, ZeroRequest };

inline constexpr std::array<base::KindText<StreamCreditErrorKind>, 3> kStreamCreditErrorTexts{{
    {StreamCreditErrorKind::Closed, "Closed", "stream credit is closed"},
    {StreamCreditErrorKind::Overflow, "Overflow", "stream credit overflow"},
    {StreamCreditErrorKind::ZeroRequest, "ZeroRequest", "max_bytes must be greater than zero"},
}};

using StreamCreditError = base::KindError<StreamCreditErrorKind, kStreamCreditErrorTexts>;

// What a non-waiting take found: an amount, or nothing yet and the listener
// that the next grant or close completes.
struct CreditPoll {
  std::uint32_t taken = 0;  // 0: nothing available; wait on `listener`
  std::optional<async::NotifyListener> listener;
};

class StreamCredit {
 public:
  explicit StreamCredit(std::uint32_t initial_window);

  // Widens the window; never past 4,294,967,295 bytes. A grant of 0 succeeds.
  std::expected<void, StreamCreditError> grant(std::uint32_t bytes) const;
  // Takes between 1 and `max_bytes`, waiting while the window is empty.
  boost::asio::awaitable<std::expected<std::uint32_t, StreamCreditError>> take(std::size_t max_bytes) const;
  // Takes what is there now, or registers for the next change.
  std::expected<CreditPoll, StreamCreditError> try_take(std::size_t max_bytes) const;
  // Every later grant and take fails; waiters wake and fail. Idempotent.
  void close() const;

  std::uint32_t available() const;
  bool is_closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::tunnel
