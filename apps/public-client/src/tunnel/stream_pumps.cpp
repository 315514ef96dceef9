#include "tunnel/stream_pumps.hpp"

// g++ 12 takes the coroutine frames of the pumps, inlined into their spawn,
// for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <fmt/format.h>

#include "tunnel/wire_text.hpp"
#include "vpntolvek/async/race.hpp"

namespace vpntolvek::tunnel {

namespace msg = tunnel_protocol::messages;
using boost::asio::awaitable;

// How far a stream has been told to stop. A server stream_close stops the
// reading side at once and lets the writing side deliver what was queued
// before it; a reset or teardown stops everything.
enum class StopLevel : std::uint8_t { Running, Reading, All };

namespace {
struct PumpState;
}

struct StreamHandle::Parts {
  std::uint64_t id = 0;
  StreamCommandSender commands;
  StreamCredit credit;
  async::WatchSender<StopLevel> stop;
  async::JoinHandle<void> pump;
  std::uint32_t advertised_window = 0;
  // The pump's state while it runs: the caller's turn writes through it.
  std::weak_ptr<PumpState> state;
  // What hold() kept for write_held(), in order; within the window.
  std::vector<tunnel_protocol::StreamBytes> held;
  std::size_t held_bytes = 0;
};

namespace {

using StopReceiver = async::WatchReceiver<StopLevel>;

// A stop signal reaches `level` when it holds it (or more) or its sender is gone.
bool stops(const StopReceiver& stop, StopLevel level) { return stop.borrow_or(StopLevel::All) >= level; }

bool revoked(const std::optional<RevocationReceiver>& r) { return r && r->changed_or_gone(); }

// Posts when the queue has room now: whether it was posted, or nothing (and
// the message left as it was) when posting would have to wait.
std::optional<bool> post_now(async::ChannelSender<TunnelMessage>& outgoing, StopReceiver& stop, StopLevel level,
                             TunnelMessage& message) {
  if (stops(stop, level)) return false;
  if (auto permit = outgoing.try_reserve()) return permit->send(std::move(message));
  if (outgoing.is_closed()) return false;
  return std::nullopt;
}

// Posts on the outgoing queue, waiting for room; false (the message dropped)
// when the stop signal reaches `level` first or the session is gone.
awaitable<bool> post(async::ChannelSender<TunnelMessage>& outgoing, StopReceiver& stop, StopLevel level,
                     TunnelMessage message) {
  for (;;) {
    if (auto posted = post_now(outgoing, stop, level, message)) co_return *posted;
    auto woke = co_await async::select_biased(when_changed(stop), when_writable(outgoing));
    if (woke == 0) (void)stop.borrow_and_update();  // the loop looks at the level
  }
}

// The pumps post through these, which build the message in a frame of their
// own that lives only while posting: a message (288 bytes) built in a pump's
// own body would stay in the pump's frame all the stream's idle life.
awaitable<bool> post_reset(async::ChannelSender<TunnelMessage>& outgoing, StopReceiver& stop, StopLevel level,
                           std::uint64_t id, std::string reason) {
  TunnelMessage reset{msg::StreamReset{.protocol_version = 1, .stream_id = id, .reason = std::move(reason)}};
  co_return co_await post(outgoing, stop, level, std::move(reset));
}

awaitable<bool> post_close(async::ChannelSender<TunnelMessage>& outgoing, StopReceiver& stop, StopLevel level,
                           std::uint64_t id, std::string_view reason) {
  TunnelMessage close{msg::StreamClose{.protocol_version = 1, .stream_id = id, .reason = std::string(reason)}};
  co_return co_await post(outgoing, stop, level, std::move(close));
}

awaitable<bool> post_window_update(async::ChannelSender<TunnelMessage>& outgoing, StopReceiver& stop,
                                   StopLevel level, std::uint64_t id, std::uint32_t bytes) {
  TunnelMessage update{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = id, .bytes = bytes}};
  co_return co_await post(outgoing, stop, level, std::move(update));
}

// The writing side runs as a task of its own only while there is something
// to write: it takes commands until the queue is empty and then hands the
// queue back. An idle stream therefore costs one task, and a write that waits
// for a slow reader never keeps the stream from reading (an echoing origin
// would otherwise wait on us while we wait on it).
enum class WriterEnd : std::uint8_t {
  Drained,   // the queue is empty; the receiver comes back
  Finished,  // Close or Reset taken, or the session let the stream go
  Failed,    // a write failed; the reset is posted
  Stopped,   // the stop signal was set
};

struct WriterBack {
  WriterEnd end = WriterEnd::Stopped;
  std::optional<StreamCommandReceiver> commands;
  std::uint64_t unreported = 0;  // written and not yet given back (Drained only)
};

// What both sides of a stream write to, answer to and word their endings with.
struct StreamLink {
  std::uint64_t id;
  std::shared_ptr<StreamConnection> connection;
  async::ChannelSender<TunnelMessage> outgoing;
  std::uint32_t advertised_window;
  StopReceiver stop;
  const PumpTexts* texts;
  const async::Clock* clock;
  std::shared_ptr<RecentWriters> writers;
};

struct Writer {
  StreamLink link;
  StreamCommandReceiver commands;
  StreamCommand first;
  std::uint64_t unreported;  // what the writers before this one wrote and kept
  // A command already taken from the queue that follows `first`: it goes
  // before anything still queued.
  std::optional<StreamCommand> then;
};

// Whether a writer gives back what it has written and not yet given back
// (`unreported`), with `queued_bytes` still to write, while `others_writing`
// (another stream of the table or registry wrote within kOthersLately).
// Once half the window is written, always. With more queued, the next write
// gives it back. With nothing queued: alone, at once, since a lone stream's
// server may be about to wait for room. Beside busy streams the agent is
// short of time rather than the server of credit, and a window update is a
// send of its own (one per message doubled the sends of a stream its server
// fills), so the bytes wait while the server keeps credit for a full chunk;
// it then always has more than half its window and room for the largest
// stream_data.
bool window_update_due(std::uint64_t unreported, std::uint32_t window, std::size_t queued_bytes,
                       bool others_writing) {
  if (unreported >= std::max<std::uint64_t>(window / 2, 1)) return true;
  if (queued_bytes > 0) return false;
  if (!others_writing) return true;
  return window - unreported < kMaxStreamChunk;
}

// Another stream that wrote within this long shares the agent's time.
constexpr std::chrono::milliseconds kOthersLately{1};

// Notes a write of the stream's; true when another stream wrote lately too.
bool note_write(const StreamLink& link) {
  if (!link.writers) return false;
  const auto now = link.clock->steady_now();
  link.writers->wrote(link.id, now);
  return link.writers->others_since(link.id, now - kOthersLately);
}

// What a stream gives back after writing `wrote` more bytes: all of
// `unreported` once an update is due (it is then 0), else 0. After the
// server's stream_close the stream has no window left to refill.
std::uint64_t owed_after_write(const StreamLink& link, const StreamCommandReceiver& commands,
                               std::uint64_t& unreported, std::size_t wrote) {
  const auto backlog = commands.backlog();
  if (backlog.closing) return 0;
  unreported += wrote;
  const bool others = note_write(link);
  if (!window_update_due(unreported, link.advertised_window, backlog.bytes, others)) return 0;
  return std::exchange(unreported, 0);
}

// Posts `bytes` of window; one update carries at most 2^32 - 1 of them.
awaitable<bool> give_back(StreamLink& link, std::uint64_t bytes) {
  while (bytes > 0) {
    const auto now =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
    bytes -= now;
    if (!co_await post_window_update(link.outgoing, link.stop, StopLevel::All, link.id, now)) co_return false;
  }
  co_return true;
}

// Data queued behind the first joins it in one turn, so that what the
// server sent in a burst reaches the connection in one gathered write and
// comes back in one window update, rather than one of each per message.
// Each payload stays where it was decoded. The first command that is not
// Data is kept in `next`, in its turn.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::size_t kGatherPieces = net::TcpStream::kMaxGatheredPieces;

// In the writer's frame, so that a turn allocates nothing of its own.
struct DataRun {
  std::array<tunnel_protocol::StreamBytes, kGatherPieces> payloads;
  std::array<std::span<const std::uint8_t>, kGatherPieces> pieces;
  std::size_t count = 0;
  std::size_t bytes = 0;

  bool full() const { return count == kGatherPieces || bytes >= kGatherBytes; }
  void add(tunnel_protocol::StreamBytes payload) {
    bytes += payload.size();
    payloads[count] = std::move(payload);
    pieces[count] = payloads[count];
    ++count;
  }
  std::span<const std::span<const std::uint8_t>> view() const { return {pieces.data(), count}; }
  // The payloads are freed now, not at the next turn.
  void clear() {
    for (std::size_t i = 0; i < count; ++i) payloads[i] = {};
    count = 0;
    bytes = 0;
  }
};

void gather_data(DataRun& run, StreamCommandReceiver& commands, std::optional<StreamCommand>& next) {
  while (!run.full()) {
    CommandPoll polled = commands.poll();
    if (!polled.command) return;
    if (polled.command->kind != StreamCommandKind::Data) {
      next = std::move(polled.command);
      return;
    }
    run.add(std::move(polled.command->data));
  }
}

awaitable<WriterBack> run_writer(Writer w) {
  std::uint64_t unreported = w.unreported;
  std::optional<StreamCommand> next{std::move(w.first)};
  DataRun run;
  for (;;) {
    if (stops(w.link.stop, StopLevel::All)) co_return WriterBack{WriterEnd::Stopped, std::nullopt};
    if (!next && w.then) next = std::exchange(w.then, std::nullopt);
    if (!next) {
      CommandPoll polled = w.commands.poll();
      if (polled.ended) co_return WriterBack{WriterEnd::Finished, std::nullopt};
      if (!polled.command) co_return WriterBack{WriterEnd::Drained, std::move(w.commands), unreported};
      next = std::move(polled.command);
    }
    StreamCommand command = std::move(*next);
    next.reset();
    switch (command.kind) {
      case StreamCommandKind::Data: {
        run.add(std::move(command.data));
        if (!w.then) gather_data(run, w.commands, next);  // what is queued comes after `then`
        auto written = co_await w.link.connection->write_all(run.view(), *w.link.clock);
        const std::size_t wrote = run.bytes;
        run.clear();
        if (!written) {
          auto reason = pump_reason(w.link.texts->write_failed, w.link.texts->with_error_text, written.error());
          auto sent =
              co_await post_reset(w.link.outgoing, w.link.stop, StopLevel::All, w.link.id, std::move(reason));
          (void)sent;
          co_return WriterBack{WriterEnd::Failed, std::nullopt};
        }
        const std::uint64_t owed = owed_after_write(w.link, w.commands, unreported, wrote);
        if (owed > 0 && !co_await give_back(w.link, owed)) co_return WriterBack{WriterEnd::Stopped, std::nullopt};
        break;
      }
      case StreamCommandKind::Flush:
        break;  // nothing is buffered above the connection
      case StreamCommandKind::Close:
      case StreamCommandKind::Reset:
        co_return WriterBack{WriterEnd::Finished, std::nullopt};
    }
  }
}

struct Pump {
  StreamLink link;
  StreamCredit credit;
  StreamCommandReceiver commands;
  std::optional<RevocationReceiver> revocation;
  async::Runtime* runtime;
};

// Ending the writing side ends the connection's sending direction: the peer
// reads the end of input (also when the pump is aborted). A writer still
// running when the pump goes is aborted with it.
struct WritingSide {
  StreamConnection* connection;
  async::JoinHandle<WriterBack> writer;
  bool open = true;

  void end() {
    if (!open) return;
    open = false;
    connection->shutdown_write();
  }
  ~WritingSide() {
    writer.abort();
    end();
  }
};

// What the pump keeps between its waits. Its steps are plain functions or
// coroutines of their own, so the pump's own frame, which lives as long as
// the stream, holds only this and the wait.
struct PumpState {
  explicit PumpState(Pump pump)
      : p(std::move(pump)),
        writing{p.link.connection.get(), {}},
        commands(std::move(p.commands)),
        await_readiness(p.link.connection->is_tls()) {}
  Pump p;
  WritingSide writing;
  std::optional<StreamCommandReceiver> commands;  // here while no writer holds it
  std::optional<async::NotifyListener> command_listener;
  std::optional<async::NotifyListener> credit_listener;
  std::uint32_t taken = 0;  // credit held for the next read
  // The next read waits until the connection is readable: the last TCP read
  // drained the socket (it found nothing or less than it asked for; it was
  // the look at the socket, and armed the wait), or the connection is TLS,
  // whose reads may wait for the peer. Otherwise a TCP read goes to the
  // socket at once, with no probe before it.
  bool await_readiness = false;
  // What reads go into while bytes keep coming (kStreamReadRun, not
  // zero-filled); let go whenever the pump waits, so that an idle or a
  // stalled stream holds none.
  // A read of a chunk or more leaves in parts of it, which then own it.
  std::shared_ptr<std::uint8_t[]> read_buffer;
  std::uint64_t unreported = 0;  // written by the last writer, not yet given back
  bool reading = true;
};

enum class Woke : std::uint8_t { Stop, Revoked, Credit, Readable, Command, Writer };

// A writer that ended hands the queue back, or ends the writing side.
awaitable<void> settle_writer(PumpState& s) {
  auto joined = co_await s.writing.writer.join();
  s.writing.writer = {};
  if (joined.is_value() && joined.value().end == WriterEnd::Drained) {
    s.commands = std::move(joined.value().commands);
    s.unreported = joined.value().unreported;
  } else {
    s.writing.end();
  }
}

void spawn_writer(PumpState& s, StreamCommand first, std::optional<StreamCommand> then) {
  auto& p = s.p;
  s.writing.writer = p.runtime->spawn_on(
      p.link.connection->strand(),
      run_writer(Writer{p.link, std::move(*s.commands), std::move(first), s.unreported, std::move(then)}));
  s.commands.reset();
}

// What handing the commands on left the pump to do.
struct Handed {
  enum class Next : std::uint8_t { Wait, LookAgain, GiveBack, Failed };
  Next next = Next::Wait;
  std::uint64_t owed = 0;  // GiveBack
  std::string error;       // Failed: the reset's reason

  static Handed to(Next next, std::uint64_t owed = 0) { return Handed{next, owed, {}}; }
};

// What a send stopped short of: the rest of the run from byte `skip`, in one payload.
tunnel_protocol::StreamBytes rest_of(const DataRun& run, std::size_t skip) {
  std::vector<std::uint8_t> rest;
  rest.reserve(run.bytes - skip);
  for (const auto& piece : run.view()) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.insert(rest.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
    skip = 0;
  }
  return tunnel_protocol::StreamBytes(rest.begin(), rest.end());
}

// A TCP connection takes a run of Data in the pump's own turn, in one
// gathered send: an origin that keeps up costs no writer task and no hop
// through the event loop. What the kernel leaves goes to a writer, joined
// into one payload, ahead of what is still queued; what it took counts
// towards that writer's first update.
Handed write_in_turn(PumpState& s, StreamCommand first) {
  DataRun run;  // on the stack: nothing of it stays in the stream's frames
  std::optional<StreamCommand> next;
  run.add(std::move(first.data));
  gather_data(run, *s.commands, next);
  auto taken = *s.p.link.connection->try_write(run.view());
  if (!taken) {
    return Handed{Handed::Next::Failed, 0,
                  pump_reason(s.p.link.texts->write_failed, s.p.link.texts->with_error_text, taken.error())};
  }
  if (*taken < run.bytes) {
    auto rest = rest_of(run, *taken);
    run.clear();
    if (!s.commands->closing()) s.unreported += *taken;
    spawn_writer(s, StreamCommand::of_data(std::move(rest)), std::move(next));
    return Handed::to(Handed::Next::Wait);
  }
  run.clear();
  const std::uint64_t owed = owed_after_write(s.p.link, *s.commands, s.unreported, *taken);
  if (next && next->kind != StreamCommandKind::Flush) s.writing.end();  // Close or Reset
  if (owed > 0) return Handed::to(Handed::Next::GiveBack, owed);
  return Handed::to(Handed::Next::LookAgain);
}

// With no writer running: writes or hands on queued Data, ends the writing
// side on Close, Reset or the session's end, or registers for the next
// command.
Handed look_at_commands(PumpState& s) {
  CommandPoll polled = s.commands->poll();
  const auto kind = polled.command ? polled.command->kind : StreamCommandKind::Data;
  if (polled.ended || kind == StreamCommandKind::Close || kind == StreamCommandKind::Reset) {
    s.writing.end();
  } else if (polled.command && kind == StreamCommandKind::Flush) {
    return Handed::to(Handed::Next::LookAgain);  // nothing is buffered above the connection
  } else if (polled.command) {
    if (!s.p.link.connection->is_tls()) return write_in_turn(s, std::move(*polled.command));
    spawn_writer(s, std::move(*polled.command), std::nullopt);
  } else {
    s.command_listener = std::move(polled.listener);
  }
  return Handed::to(Handed::Next::Wait);
}

// look_at_commands and what it leaves to do; false: look again. A frame of
// its own, so that the pump's (which lives as long as the stream) holds none of it.
awaitable<bool> hand_on_commands(PumpState& s) {
  Handed handed = look_at_commands(s);
  switch (handed.next) {
    case Handed::Next::Wait:
      co_return true;
    case Handed::Next::LookAgain:
      break;
    case Handed::Next::GiveBack:
      if (!co_await give_back(s.p.link, handed.owed)) s.writing.end();
      break;
    case Handed::Next::Failed: {
      auto sent = co_await post_reset(s.p.link.outgoing, s.p.link.stop, StopLevel::All, s.p.link.id,
                                      std::move(handed.error));
      (void)sent;
      s.writing.end();
      break;
    }
  }
  co_return false;
}

// Credit first: nothing is allocated or read without it.
void look_at_credit(PumpState& s) {
  auto poll = s.p.credit.try_take(kStreamReadRun);
  if (!poll) {
    s.reading = false;  // the credit is closed
  } else if (poll->taken > 0) {
    s.taken = poll->taken;
  } else {
    s.credit_listener = std::move(poll->listener);
  }
}

// The writing side's wake-up: its writer ending, or, with none running, the
// next command.
async::Branch writing_side_branch(PumpState& s) {
  return s.writing.writer.valid() ? when_ready(s.writing.writer) : when_notified(*s.command_listener);
}

// The branches of the pump's wait, the stop signal first.
std::vector<async::Branch> pump_branches(PumpState& s, std::array<Woke, 4>& woke_by) {
  std::vector<async::Branch> branches;
  branches.reserve(4);
  woke_by[0] = Woke::Stop;
  branches.push_back(when_changed(s.p.link.stop));
  if (s.reading && s.p.revocation) {
    woke_by[branches.size()] = Woke::Revoked;
    branches.push_back(when_changed(*s.p.revocation));
  }
  if (s.reading) {
    woke_by[branches.size()] = s.taken == 0 ? Woke::Credit : Woke::Readable;
    branches.push_back(s.taken == 0 ? when_notified(*s.credit_listener) : s.p.link.connection->readable());
  }
  if (s.writing.open) {
    woke_by[branches.size()] = s.writing.writer.valid() ? Woke::Writer : Woke::Command;
    branches.push_back(writing_side_branch(s));
  }
  return branches;
}

// The stream_data that carries the chunk of `bytes` at `at`: a part of
// `shared` when the read's buffer is shared, else a copy.
TunnelMessage chunk_message(std::uint64_t id, std::span<const std::uint8_t> bytes, std::size_t at,
                            const std::shared_ptr<const void>& shared) {
  const auto piece = bytes.subspan(at, std::min(kStreamReadChunk, bytes.size() - at));
  auto payload = shared ? tunnel_protocol::StreamBytes(shared, piece.data(), piece.size())
                        : tunnel_protocol::StreamBytes(piece);
  return TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = id, .data = std::move(payload)}};
}

// Queues the leading chunks of `bytes` there is room for now, in one call:
// how many bytes went (whole chunks, or all of them).
std::size_t post_chunks_now(StreamLink& link, std::span<const std::uint8_t> bytes,
                            const std::shared_ptr<const void>& shared) {
  boost::container::static_vector<TunnelMessage, kStreamReadRun / kStreamReadChunk> chunks;
  for (std::size_t at = 0; at < bytes.size() && chunks.size() < chunks.capacity(); at += kStreamReadChunk) {
    chunks.push_back(chunk_message(link.id, bytes, at, shared));
  }
  const std::size_t sent = link.outgoing.try_send_all(std::span<TunnelMessage>(chunks.data(), chunks.size()));
  return std::min(bytes.size(), sent * kStreamReadChunk);
}

// What a read brought: bytes to post, the end of input, or a failure.
awaitable<void> finish_read(PumpState& s, std::span<const std::uint8_t> read,
                            std::expected<std::size_t, std::string> n) {
  auto& p = s.p;
  const std::uint32_t held = std::exchange(s.taken, 0);
  if (!n) {
    (void)p.credit.grant(held);
    s.reading = false;
    auto reason = pump_reason(p.link.texts->read_failed, p.link.texts->with_error_text, n.error());
    auto sent = co_await post_reset(p.link.outgoing, p.link.stop, StopLevel::Reading, p.link.id, std::move(reason));
    (void)sent;
    co_return;
  }
  if (*n == 0) {
    (void)p.credit.grant(held);
    s.reading = false;
    auto sent = co_await post_close(p.link.outgoing, p.link.stop, StopLevel::Reading, p.link.id, p.link.texts->eof);
    (void)sent;
    co_return;
  }
  if (*n < held) (void)p.credit.grant(held - static_cast<std::uint32_t>(*n));
  // Each chunk is a stream_data of its own that fits one TLS record. A read
  // of a chunk or more goes out where it lies, its messages sharing the
  // buffer (the next read takes a new one); a smaller one is copied, so
  // that no message waiting in a queue holds more than a few times its size.
  const auto bytes = read.first(*n);
  std::shared_ptr<const void> shared;
  if (bytes.size() >= kStreamReadChunk && s.read_buffer && read.data() == s.read_buffer.get()) {
    shared = std::move(s.read_buffer);
  }
  if (stops(p.link.stop, StopLevel::Reading)) {
    s.reading = false;
    co_return;
  }
  // The queue usually has room for the whole read: then its chunks are
  // queued in this call, together (one lock, one wake of the session).
  // What finds no room is posted chunk by chunk, each waiting its turn.
  for (std::size_t at = post_chunks_now(p.link, bytes, shared); at < bytes.size(); at += kStreamReadChunk) {
    TunnelMessage data = chunk_message(p.link.id, bytes, at, shared);
    std::optional<bool> sent = post_now(p.link.outgoing, p.link.stop, StopLevel::Reading, data);
    if (!sent) sent = co_await post(p.link.outgoing, p.link.stop, StopLevel::Reading, std::move(data));
    if (!*sent) {
      s.reading = false;
      co_return;
    }
  }
}

// A TCP connection is read without waiting and without asking it first:
// the read that finds nothing, or less than it asked for, is the probe (it
// arms the readiness wait, and the pump waits; one that found nothing keeps
// the credit). A readiness signal may also be stale
// (a wait armed before the last read may complete after it): that read
// finds nothing too, and the stream goes on.
//
// A TLS read may wait for the peer, and an echoing peer waits for our
// writes. That read therefore comes only once the connection is readable,
// and gives way to the stop signal and to the writing side (a command to
// hand on, a writer that ended): it is cancelled, which takes nothing, and
// the credit is kept for the next one.
awaitable<void> read_once(PumpState& s) {
  auto& p = s.p;
  if (!s.read_buffer) s.read_buffer = std::make_shared_for_overwrite<std::uint8_t[]>(kStreamReadRun);
  const std::span<std::uint8_t> into(s.read_buffer.get(), s.taken);
  if (!p.link.connection->is_tls()) {
    auto n = p.link.connection->try_read_some(into);
    // Nothing, or less than the read asked for: the socket is drained and
    // its wait armed. A read that filled its buffer may have left more.
    s.await_readiness = !n || (*n && **n > 0 && **n < into.size());
    if (!n) co_return;
    co_await finish_read(s, into, std::move(*n));
    co_return;
  }
  std::vector<async::Branch> give_way;
  give_way.push_back(when_changed(p.link.stop));
  if (s.writing.open) {
    give_way.push_back(writing_side_branch(s));
  }
  auto read = p.link.connection->read_some(into, *p.link.clock);
  auto raced = co_await async::race(std::move(read), std::move(give_way), async::RaceTie::Operation);
  if (raced.index() == 1) co_return;
  co_await finish_read(s, into, std::move(std::get<0>(raced)));
}

awaitable<void> report_revoked(PumpState& s) {
  std::string reason = "stale_route";
  auto sent = co_await post_reset(s.p.link.outgoing, s.p.link.stop, StopLevel::Reading, s.p.link.id, std::move(reason));
  (void)sent;
}

// One task per stream: it reads (credit first, then readiness, then the
// buffer), hands commands to a writer when there are some, and ends when
// both sides have ended or the stop signal says so.
awaitable<void> run_pump(std::shared_ptr<PumpState> s) {
  for (;;) {
    const StopLevel level = s->p.link.stop.sender_gone() ? StopLevel::All : s->p.link.stop.borrow_and_update();
    if (level == StopLevel::All) co_return;
    if (level != StopLevel::Running) s->reading = false;
    if (s->reading && revoked(s->p.revocation)) {
      // A revoked route ends both sides; the writer is aborted with the pump.
      co_await report_revoked(*s);
      co_return;
    }
    if (s->writing.open && s->writing.writer.valid() && s->writing.writer.is_finished()) co_await settle_writer(*s);
    if (s->writing.open && !s->writing.writer.valid() && !s->command_listener) {
      if (!co_await hand_on_commands(*s)) continue;
    }
    if (s->reading && s->taken == 0 && !s->credit_listener) look_at_credit(*s);
    if (!s->reading && !s->writing.open) co_return;
    if (s->reading && s->taken > 0 && !s->await_readiness) {
      co_await read_once(*s);
      continue;
    }

    // Whatever the pump waits for (readiness, credit, a command), it holds
    // no read buffer meanwhile.
    s->read_buffer.reset();
    std::array<Woke, 4> woke_by{};
    auto chosen = async::detail::select_branches(pump_branches(*s, woke_by), true);
    const std::size_t index = co_await std::move(chosen);
    switch (woke_by[index]) {
      case Woke::Stop:
      case Woke::Revoked:
      case Woke::Writer:
        break;  // the loop looks again, in priority order
      case Woke::Credit:
        s->credit_listener.reset();
        break;
      case Woke::Command:
        s->command_listener.reset();
        break;
      case Woke::Readable:
        co_await read_once(*s);
        break;
    }
  }
}

// Whether the caller's turn may write to the stream itself (see hold()):
// the pump is suspended, on this strand, with nothing queued or being written.
bool writable_in_turn(const PumpState& s) {
  const StreamConnection& connection = *s.p.link.connection;
  // The strand first: only on it may the pump's state be looked at.
  if (!connection.runs_here() || connection.is_tls() || !s.writing.open || s.writing.writer.valid() || !s.commands) {
    return false;
  }
  const auto backlog = s.commands->backlog();
  return backlog.bytes == 0 && !backlog.closing && !stops(s.p.link.stop, StopLevel::All);
}

// What was held goes to the pump's queue, in its place: the queue was empty
// and the held bytes are within the window, so it all fits. A queue that is
// gone takes nothing (the stream is ending).
void release_held(StreamHandle::Parts& parts) {
  for (auto& data : parts.held) (void)parts.commands.offer(StreamCommand::of_data(std::move(data)));
  parts.held.clear();
  parts.held_bytes = 0;
}

// Waits for the task until `deadline`, then aborts it and waits for its end.
awaitable<void> await_task_exit(const async::JoinHandle<void>& task, const async::Clock& clock,
                                async::SteadyTime deadline) {
  if (task.is_finished()) co_return;
  auto joined = co_await async::timeout_at(clock, deadline, task.join());
  if (joined) co_return;
  task.abort();
  auto ended = co_await task.join();
  (void)ended;
}

enum class HoldStep { Held, Queue, Full };

// Keeps `data` for write_held() when the turn may write it (Held), else
// leaves it where it is: for the pump's queue, or past the window.
HoldStep hold_step(StreamHandle::Parts& parts, tunnel_protocol::StreamBytes& data) {
  if (data.empty()) return HoldStep::Held;
  if (parts.held.empty()) {
    auto state = parts.state.lock();
    if (!state || !writable_in_turn(*state)) return HoldStep::Queue;
  }
  if (data.size() > parts.advertised_window - parts.held_bytes) return HoldStep::Full;
  parts.held_bytes += data.size();
  // Small payloads join as they would in the queue, which bounds the pieces.
  if (!parts.held.empty() && parts.held.back().size() < kCoalesceBelow && data.size() < kCoalesceBelow) {
    parts.held.back().append(data);
  } else {
    parts.held.push_back(std::move(data));
  }
  return HoldStep::Held;
}

}  // namespace

void RecentWriters::wrote(std::uint64_t id, async::SteadyTime at) {
  std::lock_guard lock(mutex_);
  if (last_.id == id) {
    last_.at = at;
    return;
  }
  before_ = last_;
  last_ = Write{id, at};
}

bool RecentWriters::others_since(std::uint64_t id, async::SteadyTime since) const {
  std::lock_guard lock(mutex_);
  const Write& other = last_.id != id ? last_ : before_;
  return other.id != 0 && other.id != id && other.at >= since;
}

std::string pump_reason(std::string_view reason, bool with_error_text, std::string_view error) {
  if (!with_error_text) return std::string(reason);
  return wire_text(fmt::format("{}: {}", reason, error), reason);
}

StreamHandle::StreamHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StreamHandle::StreamHandle(StreamHandle&&) noexcept = default;

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    abandon();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

StreamHandle::~StreamHandle() { abandon(); }

void StreamHandle::abandon() noexcept {
  if (!parts_) return;
  parts_->credit.close();
  parts_->stop.send(StopLevel::All);
  parts_->pump.abort();
  parts_.reset();
}

std::uint64_t StreamHandle::id() const { return parts_->id; }

OfferResult StreamHandle::offer(StreamCommand command) const {
  if (!parts_->held.empty()) release_held(*parts_);
  return parts_->commands.offer(std::move(command));
}

const StreamCredit& StreamHandle::credit() const { return parts_->credit; }

OfferResult StreamHandle::hold(tunnel_protocol::StreamBytes data) {
  switch (hold_step(*parts_, data)) {
    case HoldStep::Held: return OfferResult::Accepted;
    case HoldStep::Queue: return parts_->commands.offer(StreamCommand::of_data(std::move(data)));
    case HoldStep::Full: break;
  }
  return OfferResult::Full;
}

bool StreamHandle::try_hold(tunnel_protocol::StreamBytes& data) { return hold_step(*parts_, data) == HoldStep::Held; }

void StreamHandle::write_held(std::vector<TunnelMessage>& out) {
  Parts& parts = *parts_;
  if (parts.held.empty()) return;
  auto state = parts.state.lock();
  // The turn may have waited since the data was held, and the pump with it.
  if (!state || !writable_in_turn(*state)) {
    release_held(parts);
    return;
  }
  PumpState& s = *state;
  std::size_t wrote = 0;
  std::size_t next = 0;  // the first payload not written whole
  std::size_t into = 0;  // what of it is written
  while (next < parts.held.size()) {
    std::array<std::span<const std::uint8_t>, kGatherPieces> pieces;
    std::size_t count = 0;
    std::size_t offered = 0;
    for (std::size_t i = next; i < parts.held.size() && count < pieces.size(); ++i) {
      pieces[count] = std::span<const std::uint8_t>(parts.held[i]).subspan(i == next ? into : 0);
      offered += pieces[count++].size();
    }
    auto taken = *s.p.link.connection->try_write({pieces.data(), count});
    if (!taken) break;  // the pump's own write meets the failure and reports it
    wrote += *taken;
    for (std::size_t left = *taken; left > 0;) {
      const std::size_t rest = parts.held[next].size() - into;
      if (left < rest) {
        into += left;
        break;
      }
      left -= rest;
      ++next;
      into = 0;
    }
    if (*taken < offered) break;  // the kernel has no more room
  }
  if (next < parts.held.size()) {
    // The rest goes to the pump; what was written comes back with its writer's first update.
    auto& first = parts.held[next];
    first.drop_front(into);
    parts.held.erase(parts.held.begin(), parts.held.begin() + static_cast<std::ptrdiff_t>(next));
    release_held(parts);
    if (!s.commands->closing()) s.unreported += wrote;
    return;
  }
  parts.held.clear();
  parts.held_bytes = 0;
  for (std::uint64_t owed = owed_after_write(s.p.link, *s.commands, s.unreported, wrote); owed > 0;) {
    const auto bytes =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(owed, std::numeric_limits<std::uint32_t>::max()));
    owed -= bytes;
    out.push_back(TunnelMessage{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = parts.id, .bytes = bytes}});
  }
}

StreamHandle start_stream_pumps(async::Runtime& runtime, PumpStart start) {
  auto [commands_tx, commands_rx] = StreamCommands::create(start.advertised_window);
  auto [stop_tx, stop_rx] = async::Watch<StopLevel>::create(StopLevel::Running);
  auto strand = start.connection->strand();
  Pump pump{StreamLink{start.stream_id, start.connection, std::move(start.outgoing), start.advertised_window,
                       std::move(stop_rx), start.texts, start.clock, std::move(start.writers)},
            start.credit, std::move(commands_rx), std::move(start.revocation), &runtime};
  auto state = std::make_shared<PumpState>(std::move(pump));
  std::weak_ptr<PumpState> watched = state;
  auto parts = std::make_unique<StreamHandle::Parts>(StreamHandle::Parts{
      .id = start.stream_id,
      .commands = std::move(commands_tx),
      .credit = start.credit,
      .stop = std::move(stop_tx),
      .pump = runtime.spawn_on(strand, run_pump(std::move(state))),
      .advertised_window = start.advertised_window,
      .state = std::move(watched),
      .held = {},
      .held_bytes = 0,
  });
  return StreamHandle(std::move(parts));
}

awaitable<void> tear_down_streams(std::vector<StreamHandle> handles, StreamCommandKind command,
                                  const async::Clock& clock) {
  for (auto& h : handles) {
    auto& parts = h.parts();
    parts.credit.close();
    (void)parts.commands.offer(StreamCommand::of(command));
    parts.stop.send(StopLevel::All);
  }
  // One deadline for all: the pumps are awaited together, not one after another.
  const auto deadline = async::deadline_after(clock, kPumpExitLimit);
  for (auto& h : handles) co_await await_task_exit(h.parts().pump, clock, deadline);
}

awaitable<void> drain_closed_stream(StreamHandle handle, const async::Clock* clock) {
  auto& parts = handle.parts();
  release_held(parts);
  parts.credit.close();
  (void)parts.commands.offer(StreamCommand::of(StreamCommandKind::Close));
  parts.stop.send(StopLevel::Reading);
  // The reading side stops at once; the writing side delivers what was
  // queued before the Close within the limit.
  const auto deadline = async::deadline_after(*clock, kCloseDrainLimit);
  co_await await_task_exit(parts.pump, *clock, deadline);
}

}  // namespace vpntolvek::tunnel
