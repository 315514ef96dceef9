#pragma once
// The two pumps of one tunnel stream, for local targets and resource origins
// alike, and the stream's handle and teardown.
//
//   StreamHandle h = start_stream_pumps(runtime, PumpStart{...});   // after the connect
//   h.offer(StreamCommand::of_data(bytes));     // the session's stream_data, never waits
//   h.credit().grant(update.bytes);             // the session's stream_window_update
//   co_await tear_down_streams(just_one, StreamCommandKind::Reset, clock);   // <= about 1 s
//   spawn(drain_closed_stream(std::move(h), clock));                        // a server stream_close
//
// One task pumps a stream. Its reading side takes credit (at most
// kStreamReadRun), reads once into a buffer of that size, gives back what
// the read left unused and posts what it read as stream_data of at most
// kStreamReadChunk each. A TCP connection is read at once, without asking
// the socket first: the read that finds nothing, or less than it asked
// for, is the probe, after which the pump waits for readiness. The buffer lasts only from one wait to the
// next (an idle or stalled stream holds none). A TLS connection is read once it is readable. Its writing side
// writes all the Data queued at a turn in one gathered write: over TCP in
// the pump's own turn, with a writer task only for what the kernel did not
// take (and for TLS, whose writes may wait), and gives the written bytes back
// in window updates, at most one per turn, once half the advertised
// window is written or as soon as nothing more is queued; while other
// streams of the table or registry are writing, a stream whose queue ran dry
// keeps back up to half its window, leaving its server credit for a full
// chunk (RecentWriters). An idle stream is one task waiting on one select.
// Everything runs on the connection's strand. The only differences between
// local and resource streams are the texts of PumpTexts and the revocation
// signal.
//
// Every wait is raced against the stream's stop signal first, so a set
// signal wins over data and commands. A server stream_close stops the
// reading side at once but lets the writing side deliver what was queued
// before it, end its sending direction and end (at most 5 s, then the pump
// is aborted); a reset stops both.
//
// Dropping a StreamHandle that was not torn down stops the pump and aborts
// it at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/stream_commands.hpp"
#include "tunnel/stream_connection.hpp"
#include "tunnel/stream_credit.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

using tunnel_protocol::TunnelMessage;

// The reasons a pump reports; the session's own reset reasons beside them.
struct PumpTexts {
  std::string_view eof;           // stream_close at the end of input
  std::string_view read_failed;   // stream_reset of a read failure
  std::string_view write_failed;  // stream_reset of a write failure
  bool with_error_text;           // ": <the error's text>" follows those two
  std::string_view queue_unavailable;
  std::string_view credit_unavailable;
};

inline constexpr PumpTexts kLocalPumpTexts{"local_eof",          "local_read_failed",
                                           "local_write_failed", true,
                                           "local_command_queue_unavailable", "stream_credit_unavailable"};
inline constexpr PumpTexts kOriginPumpTexts{"origin_eof",          "origin_read_failed",
                                            "origin_write_failed", false,
                                            "resource_command_queue_unavailable", "resource_credit_unavailable"};

inline constexpr std::size_t kMaxStreamChunk = 16 * 1024;
// What the read pump takes per read: a stream_data this large, in its
// WebSocket frame, still fits one 16 KiB TLS record (a full 16 KiB chunk
// would spill a few bytes into a second record and a second send).
inline constexpr std::size_t kStreamReadChunk = kMaxStreamChunk - 64;
// What one read of an origin may take of the stream's credit: one call for
// several chunks' worth, cut into stream_data of kStreamReadChunk each.
inline constexpr std::size_t kStreamReadRun = 4 * kStreamReadChunk;
inline constexpr std::chrono::seconds kPumpExitLimit{1};
inline constexpr std::chrono::seconds kCloseDrainLimit{5};

// The revocation signal of a resource stream's route: any change revokes.
using RevocationReceiver = async::WatchReceiver<std::uint64_t>;

// Which streams of one table or registry wrote last, and when: a load
// signal shared by their pumps. Stream ids are never 0.
class RecentWriters {
 public:
  void wrote(std::uint64_t id, async::SteadyTime at);
  // Whether a stream other than `id` wrote at or after `since`.
  bool others_since(std::uint64_t id, async::SteadyTime since) const;

 private:
  struct Write {
    std::uint64_t id = 0;
    async::SteadyTime at{};
  };
  mutable std::mutex mutex_;
  Write last_;
  Write before_;  // the last write of another stream than last_'s
};

struct PumpStart {
  std::uint64_t stream_id = 0;
  std::shared_ptr<StreamConnection> connection;
  async::ChannelSender<TunnelMessage> outgoing;
  StreamCredit credit{0};
  // The window the agent advertised: the byte bound of the command queue.
  std::uint32_t advertised_window = 0;
  std::optional<RevocationReceiver> revocation;
  const PumpTexts* texts = &kLocalPumpTexts;
  const async::Clock* clock = nullptr;
  // The writes of the table's or registry's streams; none: the stream is alone.
  std::shared_ptr<RecentWriters> writers;
};

class StreamHandle {
 public:
  StreamHandle(StreamHandle&&) noexcept;
  StreamHandle& operator=(StreamHandle&&) noexcept;
  ~StreamHandle();

  std::uint64_t id() const;
  OfferResult offer(StreamCommand command) const;
  const StreamCredit& credit() const;

  // The caller's turn writes the server's data itself: hold() keeps it and
  // write_held(), at the end of the turn, writes all of it in one gathered
  // send and adds the window update then due to `out`. No hop to the pump
  // and back, no task and no queue. That takes a TCP connection on the
  // caller's strand with nothing queued or being written; otherwise hold()
  // is offer(). What the kernel does not take, or a failed write, goes to
  // the pump as queued Data, in its place. Bounded by the advertised window
  // like the queue. Anything else offered, and a drain, comes after what is
  // held.
  OfferResult hold(tunnel_protocol::StreamBytes data);
  // hold() when it keeps the data for write_held(); false, with `data`
  // untouched, when hold() would queue or refuse it.
  bool try_hold(tunnel_protocol::StreamBytes& data);
  void write_held(std::vector<TunnelMessage>& out);

  struct Parts;
  explicit StreamHandle(std::unique_ptr<Parts> parts);
  Parts& parts() { return *parts_; }

 private:
  void abandon() noexcept;
  std::unique_ptr<Parts> parts_;
};

StreamHandle start_stream_pumps(async::Runtime& runtime, PumpStart start);

// Tears the streams down together (a reset, a failed hand-over or grant,
// the end of the session): credit closed, `command` offered, the pumps
// stopped and awaited up to 1 s from the start, then aborted.
boost::asio::awaitable<void> tear_down_streams(std::vector<StreamHandle> handles, StreamCommandKind command,
                                               const async::Clock& clock);

// A server stream_close (or the agent's own, once sent): credit closed, the
// reading side stopped, Close queued behind the Data still to be written
// (also what the handle held);
// the pump gets at most 5 s. Run it as a task of its own.
boost::asio::awaitable<void> drain_closed_stream(StreamHandle handle, const async::Clock* clock);

// The message texts: a reason built from an error is made fit for the wire.
std::string pump_reason(std::string_view reason, bool with_error_text, std::string_view error);

}  // namespace vpntolvek::tunnel
