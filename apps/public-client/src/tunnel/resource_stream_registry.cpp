#include "tunnel/resource_stream_registry.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>

// g++ 12 takes inlined coroutine frames for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {

namespace msg = tunnel_protocol::messages;
using boost::asio::awaitable;
using tunnel_protocol::StreamErrorCode;

namespace {

constexpr std::string_view kDuplicate = "invalid or duplicate resource stream";
constexpr std::string_view kLimit = "resource stream limit reached";
constexpr std::string_view kNotAuthorized = "resource is not authorized";
constexpr std::string_view kOpenTimeout = "origin_connect_timeout";
constexpr std::string_view kStaleRoute = "stale_route";
// Word of finished opens waits here for the session; the open tasks wait for room.
constexpr std::size_t kOutcomeQueueCapacity = 64;

TunnelMessage refusal(std::uint64_t id, StreamErrorCode code, std::string_view text, std::uint32_t window) {
  return TunnelMessage{msg::StreamOpenResult{.protocol_version = 1,
                                             .stream_id = id,
                                             .accepted = false,
                                             .error_code = code,
                                             .message = std::string(text),
                                             .initial_window_bytes = window}};
}

TunnelMessage reset(std::uint64_t id, std::string_view reason) {
  return TunnelMessage{msg::StreamReset{.protocol_version = 1, .stream_id = id, .reason = std::string(reason)}};
}

// Opened, or the refusal to send.
using OpenResult = std::variant<resources::OpenedOrigin, TunnelMessage>;

// That an open has left its result in its slot.
struct OpenOutcome {
  std::uint64_t stream_id = 0;
  std::uint64_t token = 0;
};

// Where one open leaves its result. The result never waits in a queue: an
// open given up (the server reset the stream, the session ends) takes back
// what its slot holds, and an open that finishes after that drops its own,
// so its connection and the manager's registration end at once either way.
class OpenSlot {
 public:
  // False when the open was given up: `result` is the caller's to drop.
  bool put(OpenResult& result) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    result_.emplace(std::move(result));
    return true;
  }
  std::optional<OpenResult> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
  }
  // What was left, for the caller to drop outside the lock.
  std::optional<OpenResult> abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  bool abandoned_ = false;
  std::optional<OpenResult> result_;
};

struct OpenTask {
  std::uint64_t token = 0;
  resources::OriginRequest request;
  std::shared_ptr<const resources::OriginManagerPort> manager;
  std::shared_ptr<OpenSlot> slot;
  async::ChannelSender<OpenOutcome> outcomes;
  const async::Clock* clock = nullptr;
};

// One origin open: the route, the connection and the admission under one
// 5 s deadline. An abort (the server reset the pending stream, or the
// session ends) drops it at whatever await it reached; what it connected is
// closed with it.
awaitable<void> open_resource_origin(OpenTask task) {
  const std::uint64_t id = task.request.stream_id;
  const std::uint32_t window = task.request.initial_window;
  auto op = resources::run_resource_origin_stream(task.request, task.manager, task.clock);
  auto timed = co_await async::timeout(*task.clock, kOriginOpenLimit, std::move(op));
  OpenResult result = TunnelMessage{};
  if (!timed) {
    result = refusal(id, StreamErrorCode::internal_error, kOpenTimeout, window);
  } else if (!*timed) {
    const auto& e = timed->error();
    result = refusal(id, e.code, e.message, window);
  } else {
    result.emplace<resources::OpenedOrigin>(std::move(**timed));
  }
  if (!task.slot->put(result)) co_return;  // given up: the connection closes here
  const bool sent = co_await task.outcomes.send(OpenOutcome{.stream_id = id, .token = task.token});
  (void)sent;  // the registry is gone, and the slot with what it held
}

std::shared_ptr<StreamConnection> stream_connection(resources::OriginConnection connection) {
  return std::visit([](auto& c) { return std::make_shared<StreamConnection>(std::move(c)); }, connection);
}

std::uint64_t message_stream_id(const TunnelMessage& m) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using M = std::decay_t<decltype(x)>;
        if constexpr (requires { x.stream_id; }) {
          if constexpr (std::is_same_v<M, msg::TunnelError>) {
            return x.stream_id.value_or(0);
          } else {
            return x.stream_id;
          }
        } else {
          return 0;
        }
      },
      m.value);
}

}  // namespace

struct ResourceStreamRegistry::State {
  struct Pending {
    std::uint64_t token = 0;
    async::JoinHandle<void> open;
    std::shared_ptr<OpenSlot> slot;

    // The open ends where it is; what it had finished is dropped now.
    void give_up() {
      open.abort();
      std::optional<OpenResult> left = slot->abandon();  // dropped here, outside the slot's lock
    }
  };

  async::Runtime* runtime = nullptr;
  const async::Clock* clock = nullptr;
  bool open = false;
  ResourceRegistryConfig config;
  std::shared_ptr<const resources::OriginManagerPort> manager;
  std::function<void()> end_session;
  std::optional<async::ChannelSender<TunnelMessage>> pump_queue;
  std::shared_ptr<RecentWriters> writers = std::make_shared<RecentWriters>();
  std::unordered_map<std::uint64_t, StreamHandle> active;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::optional<async::ChannelSender<OpenOutcome>> outcomes_tx;
  std::optional<async::ChannelReceiver<OpenOutcome>> outcomes_rx;
  std::uint64_t next_token = 1;
  std::function<bool(std::uint64_t)> other_kind_holds;
  async::JoinSet<void> drains;
  std::vector<std::uint64_t> held_by;  // the streams that hold data for end_turn()

  State(async::Runtime& rt, const async::Clock& c) : runtime(&rt), clock(&c), drains(rt, async::JoinSetMode::Group) {
    // The registry keeps a sender: the queue is readable only when an outcome waits.
    auto [tx, rx] = async::Channel<OpenOutcome>::create(kOutcomeQueueCapacity);
    outcomes_tx.emplace(std::move(tx));
    outcomes_rx.emplace(std::move(rx));
  }

  bool holds(std::uint64_t id) const { return active.contains(id) || pending.contains(id); }

  std::vector<TunnelMessage> begin(const msg::ResourceStreamOpen& m, const boost::asio::any_io_executor& here) {
    const std::uint64_t id = m.stream_id;
    const std::uint32_t window = config.initial_window_bytes;
    std::vector<TunnelMessage> out;
    if (id % 2 == 0 || holds(id) || (other_kind_holds && other_kind_holds(id))) {
      out.push_back(refusal(id, StreamErrorCode::invalid_payload, kDuplicate, window));
      return out;
    }
    std::size_t count = 0;
    if (__builtin_add_overflow(active.size(), pending.size(), &count)) count = std::numeric_limits<std::size_t>::max();
    if (count >= config.stream_limit) {
      out.push_back(refusal(id, StreamErrorCode::stream_limit_reached, kLimit, window));
      return out;
    }
    OpenTask task{.token = next_token++,
                  .request = resources::OriginRequest{.stream_id = id,
                                                      .route = resources::ResourceStreamRoute{
                                                          .resource_id = m.resource_id,
                                                          .deployment_id = m.deployment_id,
                                                          .resource_revision_id = m.resource_revision_id,
                                                          .deployment_generation = m.deployment_generation,
                                                          .resource_revision_number = m.resource_revision_number,
                                                          .session_id = config.session_id},
                                                      .initial_window = window,
                                                      .initial_send_credit = m.initial_window_bytes},
                  .manager = manager,
                  .slot = std::make_shared<OpenSlot>(),
                  .outcomes = *outcomes_tx,
                  .clock = clock};
    const std::uint64_t token = task.token;
    auto slot = task.slot;
    auto handle = runtime->spawn_on(here, open_resource_origin(std::move(task)));
    pending.insert_or_assign(id, Pending{token, std::move(handle), std::move(slot)});
    return out;
  }

  void cancel_pending(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    it->second.give_up();
    pending.erase(it);
  }

  std::vector<TunnelMessage> finish(OpenOutcome outcome) {
    std::vector<TunnelMessage> out;
    auto it = pending.find(outcome.stream_id);
    // Word of an open that was given up (and perhaps replaced by a new open
    // of the same id) carries nothing: its result went when it was given up.
    if (it == pending.end() || it->second.token != outcome.token) return out;
    auto result = it->second.slot->take();
    pending.erase(it);
    if (!result) return out;  // not reached: the word follows the result
    if (auto* refused = std::get_if<TunnelMessage>(&*result)) {
      out.push_back(std::move(*refused));
      return out;
    }
    auto& opened = std::get<resources::OpenedOrigin>(*result);
    const std::uint64_t id = outcome.stream_id;
    if (opened.revocation.changed_or_gone()) {
      out.push_back(refusal(id, StreamErrorCode::forbidden, kStaleRoute, config.initial_window_bytes));
      return out;  // the connection closes with the outcome
    }
    TunnelMessage accepted{std::move(opened.result)};
    PumpStart start{.stream_id = id,
                    .connection = stream_connection(std::move(opened.connection)),
                    .outgoing = *pump_queue,
                    .credit = StreamCredit(opened.initial_send_credit),
                    .advertised_window = config.initial_window_bytes,
                    .revocation = std::move(opened.revocation),
                    .texts = &kOriginPumpTexts,
                    .clock = clock,
                    .writers = writers};
    active.insert_or_assign(id, start_stream_pumps(*runtime, std::move(start)));
    out.push_back(std::move(accepted));
    return out;
  }

  // Hands a command to an active stream, Data to be written at the end of
  // the turn where it can be; a full or closed queue resets it.
  void note_held(std::uint64_t id) {
    if (std::find(held_by.begin(), held_by.end(), id) == held_by.end()) held_by.push_back(id);
  }

  void forward(std::uint64_t id, StreamCommand command, std::vector<TunnelMessage>& out,
               std::vector<StreamHandle>& to_reset) {
    auto it = active.find(id);
    if (it == active.end()) return;
    const bool data = command.kind == StreamCommandKind::Data && config.writes_at_turn_end;
    const OfferResult offered = data ? it->second.hold(std::move(command.data)) : it->second.offer(std::move(command));
    if (offered == OfferResult::Accepted) {
      if (data) note_held(id);
      return;
    }
    to_reset.push_back(std::move(it->second));
    active.erase(it);
    out.push_back(reset(id, kOriginPumpTexts.queue_unavailable));
  }

  void grant(std::uint64_t id, std::uint32_t bytes, std::vector<TunnelMessage>& out,
             std::vector<StreamHandle>& to_reset) {
    auto it = active.find(id);
    if (it == active.end()) return;
    if (it->second.credit().grant(bytes)) return;
    to_reset.push_back(std::move(it->second));
    active.erase(it);
    out.push_back(reset(id, kOriginPumpTexts.credit_unavailable));
  }

  // The server ended or reset the stream; a pending open is cancelled.
  void close(std::uint64_t id, StreamCommandKind kind, std::vector<StreamHandle>& to_reset) {
    if (pending.contains(id)) {
      cancel_pending(id);
      return;
    }
    auto it = active.find(id);
    if (it == active.end()) return;
    StreamHandle handle = std::move(it->second);
    active.erase(it);
    if (kind == StreamCommandKind::Close) {
      drains.spawn(id, drain_closed_stream(std::move(handle), clock));
    } else {
      to_reset.push_back(std::move(handle));
    }
  }
};

ResourceStreamRegistry::ResourceStreamRegistry(std::unique_ptr<State> state) : s_(std::move(state)) {}

ResourceStreamRegistry::ResourceStreamRegistry(async::Runtime& runtime, ResourceRegistryConfig config,
                                               std::shared_ptr<const resources::OriginManagerPort> manager,
                                               std::function<void()> end_session,
                                               async::ChannelSender<TunnelMessage> pump_queue,
                                               const async::Clock& clock)
    : s_(std::make_unique<State>(runtime, clock)) {
  s_->open = true;
  s_->config = std::move(config);
  s_->manager = std::move(manager);
  s_->end_session = std::move(end_session);
  s_->pump_queue.emplace(std::move(pump_queue));
}

ResourceStreamRegistry ResourceStreamRegistry::closed(async::Runtime& runtime, const async::Clock& clock) {
  return ResourceStreamRegistry(std::make_unique<State>(runtime, clock));
}

ResourceStreamRegistry::ResourceStreamRegistry(ResourceStreamRegistry&&) noexcept = default;
ResourceStreamRegistry& ResourceStreamRegistry::operator=(ResourceStreamRegistry&&) noexcept = default;

ResourceStreamRegistry::~ResourceStreamRegistry() {
  if (!s_) return;
  // Not closed through close_all(): nothing is awaited, everything stops now.
  for (auto& [id, p] : s_->pending) p.give_up();
  s_->drains.abort_all();
}

bool ResourceStreamRegistry::is_open() const { return s_->open; }
bool ResourceStreamRegistry::holds(std::uint64_t stream_id) const { return s_->open && s_->holds(stream_id); }
bool ResourceStreamRegistry::is_active(std::uint64_t stream_id) const {
  return s_->open && s_->active.contains(stream_id);
}
bool ResourceStreamRegistry::hold_now(msg::StreamData& data) {
  State& s = *s_;
  if (!s.open || !s.config.writes_at_turn_end) return false;
  auto it = s.active.find(data.stream_id);
  if (it == s.active.end() || !it->second.try_hold(data.data)) return false;
  s.note_held(data.stream_id);
  return true;
}
std::size_t ResourceStreamRegistry::active_count() const { return s_->active.size(); }
std::size_t ResourceStreamRegistry::pending_count() const { return s_->pending.size(); }
void ResourceStreamRegistry::share_ids_with(std::function<bool(std::uint64_t)> other_kind_holds) {
  s_->other_kind_holds = std::move(other_kind_holds);
}

awaitable<RegistryRouting> ResourceStreamRegistry::handle_message(TunnelMessage message) {
  State& s = *s_;
  RegistryRouting routing;
  auto& v = message.value;
  if (!s.open) {
    if (auto* open = std::get_if<msg::ResourceStreamOpen>(&v)) {
      routing.handled = true;
      routing.replies.push_back(
          refusal(open->stream_id, StreamErrorCode::forbidden, kNotAuthorized, open->initial_window_bytes));
    } else if (auto* e = std::get_if<msg::TunnelError>(&v); e && e->stream_id) {
      routing.handled = true;  // absorbed
    }
    co_return routing;
  }
  if (auto* open = std::get_if<msg::ResourceStreamOpen>(&v)) {
    routing.handled = true;
    // The open, its connection and its pumps run on the caller's strand.
    const auto here = co_await boost::asio::this_coro::executor;
    routing.replies = s.begin(*open, here);
    co_return routing;
  }
  if (auto* e = std::get_if<msg::TunnelError>(&v)) {
    if (!e->stream_id) co_return routing;
    routing.handled = true;  // a stream no one holds: no reply
    std::vector<StreamHandle> to_reset;
    s.close(*e->stream_id, StreamCommandKind::Reset, to_reset);
    if (!to_reset.empty()) co_await tear_down_streams(std::move(to_reset), StreamCommandKind::Reset, *s.clock);
    co_return routing;
  }
  const std::uint64_t id = message_stream_id(message);
  const bool is_active = s.active.contains(id);
  const bool is_pending = s.pending.contains(id);
  std::vector<StreamHandle> to_reset;
  if (auto* data = std::get_if<msg::StreamData>(&v)) {
    if (!is_active) co_return routing;
    routing.handled = true;
    s.forward(id, StreamCommand::of_data(std::move(data->data)), routing.replies, to_reset);
  } else if (std::holds_alternative<msg::StreamFlush>(v)) {
    if (!is_active) co_return routing;
    routing.handled = true;
    s.forward(id, StreamCommand::of(StreamCommandKind::Flush), routing.replies, to_reset);
  } else if (auto* update = std::get_if<msg::StreamWindowUpdate>(&v)) {
    if (!is_active) co_return routing;
    routing.handled = true;
    s.grant(id, update->bytes, routing.replies, to_reset);
  } else if (std::holds_alternative<msg::StreamClose>(v) || std::holds_alternative<msg::StreamReset>(v)) {
    if (!is_active && !is_pending) co_return routing;
    routing.handled = true;
    const auto kind = std::holds_alternative<msg::StreamClose>(v) ? StreamCommandKind::Close : StreamCommandKind::Reset;
    s.close(id, kind, to_reset);
  } else {
    co_return routing;
  }
  if (!to_reset.empty()) co_await tear_down_streams(std::move(to_reset), StreamCommandKind::Reset, *s.clock);
  co_return routing;
}

async::Branch ResourceStreamRegistry::when_open_finished() { return when_readable(*s_->outcomes_rx); }

std::vector<TunnelMessage> ResourceStreamRegistry::finish_open() {
  auto outcome = s_->outcomes_rx->try_recv();
  if (!outcome) return {};
  if (!s_->open) return {};
  return s_->finish(std::move(*outcome));
}

awaitable<void> ResourceStreamRegistry::after_send(const TunnelMessage& sent) {
  State& s = *s_;
  if (!s.open) co_return;
  const bool is_close = std::holds_alternative<msg::StreamClose>(sent.value);
  const bool is_reset = std::holds_alternative<msg::StreamReset>(sent.value);
  if (!is_close && !is_reset) co_return;
  const std::uint64_t id = message_stream_id(sent);
  auto it = s.active.find(id);
  if (it == s.active.end()) co_return;
  StreamHandle handle = std::move(it->second);
  s.active.erase(it);
  if (is_close) {
    // Our own end of input: what the server sent before is still written.
    s.drains.spawn(id, drain_closed_stream(std::move(handle), s.clock));
    co_return;
  }
  std::vector<StreamHandle> one;
  one.push_back(std::move(handle));
  co_await tear_down_streams(std::move(one), StreamCommandKind::Reset, *s.clock);
}

std::vector<TunnelMessage> ResourceStreamRegistry::end_turn() {
  State& s = *s_;
  std::vector<TunnelMessage> out;
  for (const std::uint64_t id : s.held_by) {
    auto it = s.active.find(id);
    if (it != s.active.end()) it->second.write_held(out);
  }
  s.held_by.clear();
  return out;
}

awaitable<void> ResourceStreamRegistry::close_all() {
  State& s = *s_;
  if (!s.open) co_return;
  s.open = false;
  if (s.end_session) s.end_session();
  // Pending opens end where they are; their outcomes are dropped.
  std::vector<async::JoinHandle<void>> opens;
  opens.reserve(s.pending.size());
  for (auto& [id, p] : s.pending) {
    p.give_up();
    opens.push_back(std::move(p.open));
  }
  s.pending.clear();
  for (auto& h : opens) {
    auto joined = co_await h.join();
    (void)joined;
  }
  while (s.outcomes_rx && s.outcomes_rx->try_recv()) {
  }
  std::vector<StreamHandle> all;
  all.reserve(s.active.size());
  for (auto& [id, handle] : s.active) all.push_back(std::move(handle));
  s.active.clear();
  s.drains.abort_all();
  co_await tear_down_streams(std::move(all), StreamCommandKind::Reset, *s.clock);
  auto drained = co_await s.drains.join_next();
  (void)drained;
  s.pump_queue.reset();
}

}  // namespace vpntolvek::tunnel
