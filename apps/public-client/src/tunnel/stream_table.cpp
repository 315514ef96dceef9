/*
 * Maps each incoming tunnel message to an action on one stream and to the replies the caller must
 * send. Live streams sit in open_ by id; an open adds an entry once its local connection stands,
 * and every way of ending a stream first moves its handle out of open_ and then drains it or tears
 * it down. Data either goes straight to the stream's queue or is held until end_turn writes it. No
 * member takes a lock, so the calls must not overlap, including while one of them is suspended.
 */
#include "tunnel/stream_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tunnel/wire_text.hpp"

// g++ 12 takes inlined coroutine frames for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {

namespace msg = tunnel_protocol::messages;
using boost::asio::awaitable;
using tunnel_protocol::StreamErrorCode;

namespace {

// Answer for a message that names an id absent from open_. It carries the id back so the peer can
// tell which stream was meant, and it changes nothing in the table.
TunnelMessage not_found(std::uint64_t id) {
  return TunnelMessage{msg::TunnelError{
      .protocol_version = 1, .stream_id = id, .code = StreamErrorCode::stream_not_found, .message = "stream not found"}};
}

TunnelMessage reset(std::uint64_t id, std::string_view reason) {
  return TunnelMessage{msg::StreamReset{.protocol_version = 1, .stream_id = id, .reason = std::string(reason)}};
}

// Builds the vector with push_back because a braced initializer list would copy the message
// instead of moving it.
std::vector<TunnelMessage> one(TunnelMessage m) {
  std::vector<TunnelMessage> out;
  out.push_back(std::move(m));
  return out;
}

}  // namespace

// Host is taken by value so the coroutine frame owns the text while the connect is pending. The
// clock is only referenced and has to outlive the await.
awaitable<std::expected<net::TcpStream, net::TcpError>> connect_local_target(std::string host, std::uint16_t port,
                                                                             const async::Clock& clock,
                                                                             async::SteadyTime deadline,
                                                                             bool on_caller_strand) {
  // No socket option is changed for a local target.
  net::TcpOptions options{.no_delay = false, .user_timeout = std::nullopt, .on_caller_strand = on_caller_strand};
  auto r = co_await net::connect_tcp(std::move(host), port, options, clock, deadline);
  co_return r;
}

// Runtime and clock are kept as plain pointers, so both must outlive the table and the drains and
// pumps it starts.
StreamTable::StreamTable(async::Runtime& runtime, StreamTableConfig config,
                         async::ChannelSender<TunnelMessage> outgoing, const async::Clock& clock)
    : runtime_(&runtime),
      config_(std::move(config)),
      outgoing_(std::move(outgoing)),
      clock_(&clock),
      drains_(runtime, async::JoinSetMode::Group) {}

StreamTable::~StreamTable() = default;

// Dispatches on the message's alternative. The helpers only collect streams that have to end in
// to_reset, because they are not coroutines and cannot wait for a teardown; the single await near
// the end does that for all of them.
awaitable<std::vector<TunnelMessage>> StreamTable::handle_message(TunnelMessage message) {
  std::vector<TunnelMessage> replies;
  std::vector<StreamHandle> to_reset;
  auto& v = message.value;
  if (auto* open = std::get_if<msg::StreamOpen>(&v)) {
    // An open returns early with its own replies, since it never puts a stream in to_reset.
    auto opened = co_await open_stream(*open);
    co_return opened;
  }
  if (auto* data = std::get_if<msg::StreamData>(&v)) {
    replies = queue_command(data->stream_id, StreamCommand::of_data(std::move(data->data)), to_reset);
  } else if (auto* flush = std::get_if<msg::StreamFlush>(&v)) {
    replies = queue_command(flush->stream_id, StreamCommand::of(StreamCommandKind::Flush), to_reset);
  } else if (auto* close = std::get_if<msg::StreamClose>(&v)) {
    close_stream(close->stream_id, StreamCommandKind::Close, replies, to_reset);
  } else if (auto* r = std::get_if<msg::StreamReset>(&v)) {
    close_stream(r->stream_id, StreamCommandKind::Reset, replies, to_reset);
  } else if (auto* update = std::get_if<msg::StreamWindowUpdate>(&v)) {
    replies = update_window(update->stream_id, update->bytes, to_reset);
  } else if (std::holds_alternative<msg::TunnelError>(v)) {
    co_return replies;  // nothing to answer, nothing changes
  } else {
    replies.push_back(TunnelMessage{msg::TunnelError{.protocol_version = 1,
                                                     .stream_id = std::nullopt,
                                                     .code = StreamErrorCode::invalid_payload,
                                                     .message = "unexpected data-plane tunnel message after handshake"}});
  }
  // These streams have already left open_, so their ids count as free from here on. The replies go
  // back only after the teardown, which delays the reset message by the same time.
  if (!to_reset.empty()) co_await tear_down_streams(std::move(to_reset), StreamCommandKind::Reset, *clock_);
  co_return replies;
}

// Checks run from the id to the port before any connection is made, so a refused open costs no
// socket. Each outcome gives exactly one StreamOpenResult, accepted or not.
awaitable<std::vector<TunnelMessage>> StreamTable::open_stream(TunnelMessage::StreamOpen open) {
  const std::uint64_t id = open.stream_id;
  // Captures by reference, which holds only because the lambda is used inside this coroutine's
  // frame.
  auto refuse = [&](StreamErrorCode code, std::string text) {
    std::vector<TunnelMessage> out;
    out.push_back(TunnelMessage{msg::StreamOpenResult{.protocol_version = 1,
                                                      .stream_id = id,
                                                      .accepted = false,
                                                      .error_code = code,
                                                      .message = std::move(text),
                                                      .initial_window_bytes = config_.initial_window_bytes}});
    return out;
  };
  // Only odd ids are admitted here: 7 goes on to the next check, while 8 and 0 are refused.
  if (id % 2 == 0) co_return refuse(StreamErrorCode::invalid_payload, "invalid data-plane stream id");
  // Tested before the limit, so a repeated id in a full table is reported as a duplicate and not
  // as a limit. The second test is skipped until share_ids_with has set a function.
  if (open_.contains(id) || (other_kind_holds_ && other_kind_holds_(id))) {
    co_return refuse(StreamErrorCode::invalid_payload, "stream already exists");
  }
  // With max_streams at 2, two open streams make a third open fail, and the default of 0 refuses
  // every open. Streams that are draining have left open_ and do not count.
  if (open_.size() >= config_.max_streams) co_return refuse(StreamErrorCode::stream_limit_reached, "stream limit reached");
  if (std::find(config_.allowed_ports.begin(), config_.allowed_ports.end(), open.target_port) ==
      config_.allowed_ports.end()) {
    co_return refuse(StreamErrorCode::forbidden, "target port is not allowed");
  }
  const auto deadline = async::deadline_after(*clock_, config_.connect_timeout);
  // The id is not in open_ during this wait. A second open of the same id handled meanwhile would
  // pass the duplicate check too, so the caller has to finish one message before it starts the
  // next.
  auto connected = co_await connect_local_target(config_.target_host, open.target_port, *clock_, deadline,
                                                 config_.writes_at_turn_end);
  if (!connected) {
    // A timeout gets a fixed text; other failures name the host and port. Both share the
    // internal_error code, so only the message tells them apart.
    if (connected.error().kind() == net::TcpErrorKind::TimedOut) {
      co_return refuse(StreamErrorCode::internal_error, "local connect timeout");
    }
    co_return refuse(StreamErrorCode::internal_error,
                     wire_text(fmt::format("failed to connect local target {}:{}", config_.target_host,
                                           open.target_port)));
  }
  // The two windows belong to opposite directions. The credit starts from the peer's number and
  // grows with its window updates, while advertised_window is this side's own number and must
  // equal the one sent in the accepting reply below.
  PumpStart start{.stream_id = id,
                  .connection = std::make_shared<StreamConnection>(std::move(*connected)),
                  .outgoing = outgoing_,
                  .credit = StreamCredit(open.initial_window_bytes),
                  .advertised_window = config_.initial_window_bytes,
                  .revocation = std::nullopt,
                  .texts = &kLocalPumpTexts,
                  .clock = clock_,
                  .writers = writers_};
  open_.insert_or_assign(id, start_stream_pumps(*runtime_, std::move(start)));
  std::vector<TunnelMessage> out;
  out.push_back(TunnelMessage{msg::StreamOpenResult{.protocol_version = 1,
                                                    .stream_id = id,
                                                    .accepted = true,
                                                    .error_code = std::nullopt,
                                                    .message = std::nullopt,
                                                    .initial_window_bytes = config_.initial_window_bytes}});
  co_return out;
}

// Adds the peer's bytes to the stream's credit and answers nothing on success. A refused grant
// ends the stream: it leaves the table, goes to the caller for teardown, and the peer gets a
// reset.
std::vector<TunnelMessage> StreamTable::update_window(std::uint64_t id, std::uint32_t bytes,
                                                      std::vector<StreamHandle>& to_reset) {
  auto it = open_.find(id);
  if (it == open_.end()) return one(not_found(id));
  auto granted = it->second.credit().grant(bytes);
  if (granted) return {};
  // Move the handle out before the erase, which destroys whatever the entry still holds.
  to_reset.push_back(std::move(it->second));
  open_.erase(it);
  return one(reset(id, kLocalPumpTexts.credit_unavailable));
}

// Shortcut that avoids a coroutine for the common data message. It has to record the id just as
// queue_command does, or end_turn would not visit the stream and the data would stay held.
bool StreamTable::hold_now(TunnelMessage::StreamData& data) {
  if (!config_.writes_at_turn_end) return false;
  auto it = open_.find(data.stream_id);
  if (it == open_.end() || !it->second.try_hold(data.data)) return false;
  note_held(data.stream_id);
  return true;
}

// Keeps each id once, in the order of first use: data for 5, 7 and 5 again leaves 5, 7, so
// end_turn writes each stream once per turn.
void StreamTable::note_held(std::uint64_t id) {
  if (std::find(held_by_.begin(), held_by_.end(), id) == held_by_.end()) held_by_.push_back(id);
}

// Hands a command to the stream and gives no reply when it is accepted. Any other result ends the
// stream with a reset, because the peer's bytes could no longer be delivered without a gap.
std::vector<TunnelMessage> StreamTable::queue_command(std::uint64_t id, StreamCommand command,
                                                      std::vector<StreamHandle>& to_reset) {
  auto it = open_.find(id);
  if (it == open_.end()) return one(not_found(id));
  // Only data is held for the turn's end; a flush goes through offer in both modes.
  const bool hold = command.kind == StreamCommandKind::Data && config_.writes_at_turn_end;
  const OfferResult offered = hold ? it->second.hold(std::move(command.data)) : it->second.offer(std::move(command));
  if (offered == OfferResult::Accepted) {
    if (hold) note_held(id);
    return {};
  }
  to_reset.push_back(std::move(it->second));
  open_.erase(it);
  return one(reset(id, kLocalPumpTexts.queue_unavailable));
}

// Ends a stream at the peer's request and sends no confirmation. A close lets the stream drain in
// the background, while a reset leaves the handle to the caller, which tears it down before it
// answers.
void StreamTable::close_stream(std::uint64_t id, StreamCommandKind kind, std::vector<TunnelMessage>& replies,
                               std::vector<StreamHandle>& to_reset) {
  auto it = open_.find(id);
  if (it == open_.end()) {
    replies.push_back(not_found(id));
    return;
  }
  StreamHandle handle = std::move(it->second);
  open_.erase(it);
  if (kind == StreamCommandKind::Close) {
    start_drain(std::move(handle));
  } else {
    to_reset.push_back(std::move(handle));
  }
}

// Reads the id first, since the handle is moved away in the same call that needs the id.
void StreamTable::start_drain(StreamHandle handle) {
  const std::uint64_t id = handle.id();
  drains_.spawn(id, drain_closed_stream(std::move(handle), clock_));
}

// Removes a stream after its own close or reset has gone out. When handle_message produced the
// reset, the stream has already left open_, so the lookup finds nothing and the call does no work.
awaitable<void> StreamTable::after_send(const TunnelMessage& sent) {
  const bool is_close = std::holds_alternative<msg::StreamClose>(sent.value);
  const bool is_reset = std::holds_alternative<msg::StreamReset>(sent.value);
  if (!is_close && !is_reset) co_return;
  const std::uint64_t id =
      is_close ? std::get<msg::StreamClose>(sent.value).stream_id : std::get<msg::StreamReset>(sent.value).stream_id;
  auto it = open_.find(id);
  if (it == open_.end()) co_return;
  StreamHandle handle = std::move(it->second);
  open_.erase(it);
  if (is_close) {
    start_drain(std::move(handle));
    co_return;
  }
  std::vector<StreamHandle> one;
  one.push_back(std::move(handle));
  co_await tear_down_streams(std::move(one), StreamCommandKind::Reset, *clock_);
}

// A stream may have been closed or reset later in the same turn than its data was held; its id is
// then still listed but no longer in open_, and is skipped. Clearing the list starts the next turn
// empty.
std::vector<TunnelMessage> StreamTable::end_turn() {
  std::vector<TunnelMessage> out;
  for (const std::uint64_t id : held_by_) {
    auto it = open_.find(id);
    if (it != open_.end()) it->second.write_held(out);
  }
  held_by_.clear();
  return out;
}

// Empties open_ before the first await, so holds and size already report no streams while the
// teardown runs, and a repeated call has no stream left to tear down.
awaitable<void> StreamTable::close_all() {
  std::vector<StreamHandle> all;
  all.reserve(open_.size());
  for (auto& [id, handle] : open_) all.push_back(std::move(handle));
  open_.clear();
  // The session is ending: drains of closed streams are cut short too.
  drains_.abort_all();
  co_await tear_down_streams(std::move(all), StreamCommandKind::Reset, *clock_);
  auto joined = co_await drains_.join_next();
  (void)joined;
}

}  // namespace vpntolvek::tunnel
