#pragma once
// How the desktop connections and the stop path reach the Dralvex observer:
// its command queue (eight commands, first in first out, each with a one-shot
// reply) and its two watched values, the local status and the enrolment
// lifecycle. The observer is the only receiver of the queue.
//
//   auto [handle, commands] = DralvexObserverHandle::create(status, lifecycle);
//   auto reply = co_await handle.confirm(lifecycle_revision);
//   if (!reply) { /* Stale, Rejected or Unavailable */ }

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "dralvex/dralvex_errors.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/kind_error.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"

namespace vpntolvek::dralvex {

namespace asio = boost::asio;

using desktop_protocol::DralvexLifecycleSnapshot;
using desktop_protocol::DralvexSnapshot;

enum class DralvexCommandErrorKind { Stale, Rejected, Unavailable };

inline constexpr std::array<base::KindText<DralvexCommandErrorKind>, 3> kDralvexCommandErrorTexts{{
    {DralvexCommandErrorKind::Stale, "Stale", "the Dralvex lifecycle revision is stale"},
    {DralvexCommandErrorKind::Rejected, "Rejected", "the Dralvex command is not allowed in the current state"},
    {DralvexCommandErrorKind::Unavailable, "Unavailable", "the Dralvex observer could not carry out the command"},
}};

// Why the observer refused a Confirm, Cancel or Disconnect.
using DralvexCommandError = base::KindError<DralvexCommandErrorKind, kDralvexCommandErrorTexts>;

// What an observation cycle run for a Refresh answers.
using RefreshReply = std::expected<DralvexSnapshot, DralvexObserverError>;
// A Confirm answers the new or existing intent id.
using ConfirmReply = std::expected<base::Uuid, DralvexCommandError>;
using CommandReply = std::expected<void, DralvexCommandError>;

namespace command {
struct Refresh {
  async::OneshotSender<RefreshReply> reply;
};
struct Confirm {
  std::uint64_t expected_revision = 0;  // a lifecycle revision
  async::OneshotSender<ConfirmReply> reply;
};
struct Cancel {
  std::uint64_t expected_revision = 0;
  async::OneshotSender<CommandReply> reply;
};
// Without a revision (the uninstall path) the disconnection is unconditional.
struct Disconnect {
  std::optional<std::uint64_t> expected_revision;
  async::OneshotSender<CommandReply> reply;
};
}  // namespace command

using DralvexCommand = std::variant<command::Refresh, command::Confirm, command::Cancel, command::Disconnect>;

inline constexpr std::size_t kDralvexCommandQueueCapacity = 8;

class DralvexObserverHandle {
 public:
  DralvexObserverHandle(async::ChannelSender<DralvexCommand> commands, async::WatchReceiver<DralvexSnapshot> status,
                        async::WatchReceiver<DralvexLifecycleSnapshot> lifecycle)
      : commands_(std::move(commands)), status_(std::move(status)), lifecycle_(std::move(lifecycle)) {}

  // Sends Refresh and waits: the snapshot of the cycle run for it, nullopt
  // when the cycle failed, the queue is closed or the reply was dropped.
  asio::awaitable<std::optional<DralvexSnapshot>> refresh_status() const;
  // Sends Refresh and gives the observer's reply as it is (the cycle's error
  // included); nullopt when the queue is closed or the reply was dropped.
  asio::awaitable<std::optional<RefreshReply>> refresh() const;

  // A queue that is closed, or a reply dropped unanswered, gives Unavailable.
  asio::awaitable<ConfirmReply> confirm(std::uint64_t expected_revision) const;
  asio::awaitable<CommandReply> cancel(std::uint64_t expected_revision) const;
  asio::awaitable<CommandReply> disconnect(std::optional<std::uint64_t> expected_revision) const;

  // Copies of the current watched values, without waiting.
  DralvexSnapshot status() const { return status_.borrow(); }
  DralvexLifecycleSnapshot lifecycle() const { return lifecycle_.borrow(); }

  // Receivers of their own, for a connection that pushes lifecycle changes.
  async::WatchReceiver<DralvexSnapshot> status_receiver() const { return status_; }
  async::WatchReceiver<DralvexLifecycleSnapshot> lifecycle_receiver() const { return lifecycle_; }

 private:
  async::ChannelSender<DralvexCommand> commands_;
  async::WatchReceiver<DralvexSnapshot> status_;
  async::WatchReceiver<DralvexLifecycleSnapshot> lifecycle_;
};

}  // namespace vpntolvek::dralvex
