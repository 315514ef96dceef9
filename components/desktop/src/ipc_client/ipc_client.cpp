/*
 * Keeps the desktop connected to the agent over a local socket, and carries commands out and
 * server frames in. IpcWorker runs ipc_client_loop on a runtime of its own; the loop calls
 * run_connection again and again, with growing pauses between attempts. Each connection goes
 * through the peer check, a handshake that steps down through protocol versions, the first
 * requests, and then receive_loop until something ends it. The reason for the end travels back up
 * as an Outcome, and the loop alone decides whether to retry, log or finish. Other threads reach
 * the worker through a bounded command queue and a stop signal, and results land in the shared
 * DesktopIpcState.
 */
#include "ipc_client/ipc_client.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "desktop_log/desktop_log.hpp"
#include "paths/build_version.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/service_peer.hpp"
#include "vpntolvek/platform/thread_name.hpp"

namespace vpntolvek::ipc_client {
namespace {

namespace asio = boost::asio;
using async::Duration;
using async::SteadyTime;
using Stop = async::WatchReceiver<bool>;

// The size of one read, not a limit on frames: a longer frame arrives over several reads and the
// decoder joins the pieces.
constexpr std::size_t kReadBufferSize = 4096;

// Why a connection ended. The category has a meaning for Failed alone; the Stopped and Closed
// constants carry Io merely to fill the field.
struct Outcome {
  enum class Kind : std::uint8_t { Failed, Stopped, Closed };
  Kind kind = Kind::Stopped;
  IpcFailureCategory category = IpcFailureCategory::Io;
};
Outcome failed(IpcFailureCategory category) { return {Outcome::Kind::Failed, category}; }
constexpr Outcome kStopped{Outcome::Kind::Stopped, IpcFailureCategory::Io};
constexpr Outcome kClosed{Outcome::Kind::Closed, IpcFailureCategory::Io};

enum class Wake : std::uint8_t { Ready, Stopped, TimedOut };

// Waits for `ready`, the deadline, or a change of the stop signal. A change
// to false keeps waiting unless `any_change_stops`; a gone sender stops.
asio::awaitable<Wake> wait_for(async::Branch ready, Stop& stop, const async::Clock& clock, SteadyTime deadline,
                               bool any_change_stops) {
  for (;;) {
    // The index follows the order of the arguments: 0 is the stop signal, 1 the deadline, 2 the
    // awaited event. The deadline is a fixed point in time, so going round again after an ignored
    // change does not extend it.
    const std::size_t i = co_await async::select(when_changed(stop), async::when_due(clock, deadline), ready);
    if (i == 1) co_return Wake::TimedOut;
    if (i == 2) co_return Wake::Ready;
    if (stop.sender_gone()) co_return Wake::Stopped;
    const bool value = stop.borrow_and_update();
    if (value || any_change_stops) co_return Wake::Stopped;
  }
}

enum class Sent : std::uint8_t { Ok, Stopped, Io };

// The whole frame, or what stopped it: the deadline or a failed write (io),
// the stop signal (see wait_for).
asio::awaitable<Sent> write_frame(platform::LocalConnection& conn, std::string frame, Stop& stop,
                                  const async::Clock& clock, SteadyTime deadline, bool any_change_stops) {
  // The frame is taken by value, so it lives in the coroutine for as long as this view points into
  // it, across each suspension.
  std::string_view rest = frame;
  while (!rest.empty()) {
    auto n = conn.try_write(rest);
    if (!n) co_return Sent::Io;
    // A short write is normal. Of a 100-byte frame the socket may take 60, leaving 40 for the next
    // try; a count of 0 means that it is full, and that is when the coroutine waits.
    if (*n > 0) {
      rest.remove_prefix(*n);
      continue;
    }
    const Wake w = co_await wait_for(conn.when_writable(), stop, clock, deadline, any_change_stops);
    // Part of the frame may already be out at this point, so the connection cannot carry another
    // one. Callers pass the outcome up, and run_connection drops the socket.
    if (w == Wake::Stopped) co_return Sent::Stopped;
    if (w == Wake::TimedOut) co_return Sent::Io;
  }
  co_return Sent::Ok;
}

// An empty result means "carry on". The send helpers and handle_command share this convention, so
// a caller returns whatever value it gets and otherwise continues.
std::optional<Outcome> outcome_of(Sent sent) {
  switch (sent) {
    case Sent::Ok: return std::nullopt;
    case Sent::Stopped: return kStopped;
    case Sent::Io: return failed(IpcFailureCategory::Io);
  }
  return failed(IpcFailureCategory::Io);
}

// A command frame, or protocol when it cannot be encoded.
template <class Envelope, class Command>
std::optional<std::string> encode_command(Command command) {
  auto frame = Envelope{std::move(command)}.encode_frame();
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

asio::awaitable<std::optional<Outcome>> send_desktop_command(platform::LocalConnection& conn, Stop& stop,
                                                             const async::Clock& clock, dp::DesktopCommand command,
                                                             std::uint16_t version) {
  // Version 2 has an envelope of its own; the versions above it share the V3 one, so a connection
  // at version 5 takes the second branch.
  auto frame = version == 2 ? encode_command<dp::ClientMessage>(std::move(command))
                            : encode_command<dp::ClientMessageV3>(std::move(command));
  if (!frame) co_return failed(IpcFailureCategory::Protocol);
  const SteadyTime deadline = async::deadline_after(clock, kWriteLimit);
  // The last argument makes a change of the stop signal in either direction end the write, unlike
  // in the handshake, where a change to false is ignored.
  const Sent sent = co_await write_frame(conn, std::move(*frame), stop, clock, deadline, true);
  co_return outcome_of(sent);
}

asio::awaitable<std::optional<Outcome>> send_resource_command(platform::LocalConnection& conn, Stop& stop,
                                                              const async::Clock& clock,
                                                              dp::ResourceDesktopCommandV3 command) {
  // Resource commands exist in the V3 envelope alone, so no version is passed in. Callers must
  // make sure that the connection runs at version 3 or above.
  auto frame = encode_command<dp::ClientMessageV3>(std::move(command));
  if (!frame) co_return failed(IpcFailureCategory::Protocol);
  const SteadyTime deadline = async::deadline_after(clock, kWriteLimit);
  const Sent sent = co_await write_frame(conn, std::move(*frame), stop, clock, deadline, true);
  co_return outcome_of(sent);
}

// Each request gets a new random id. The flag is true for the first page after connecting and
// false when the server has announced a change.
dp::ResourceDesktopCommandV3 page_request(bool refresh) {
  return dp::ResourceDesktopCommandV3{
      dp::ResourceDesktopCommandV3::GetManagementPage{base::Uuid::random_v4(), refresh, std::nullopt, std::nullopt}};
}

// The result of one handshake. When ended is set, hello holds nothing useful; otherwise following
// holds the frames that arrived in the same read as the hello, and they must be applied before
// further reads.
struct Handshake {
  std::optional<Outcome> ended;  // a failure or a stop
  dp::ServerHello hello;
  std::vector<json::Value> following;
};

asio::awaitable<Handshake> perform_handshake(platform::LocalConnection& conn, dp::DesktopFrameDecoder& decoder,
                                             std::uint16_t offer, Stop& stop, const async::Clock& clock,
                                             SteadyTime deadline) {
  Handshake out;
  // Sends the offer, then reads until the first complete frame, which has to be the server's
  // hello. One deadline covers the write and all reads, so a server that sends a byte now and then
  // cannot stretch it. The decoder belongs to the caller because it may still hold the start of a
  // later frame, which receive_loop finishes.
  dp::ClientHello hello{offer, std::string(paths::build_version())};
  auto frame = offer == 2 ? encode_command<dp::ClientMessage>(hello) : encode_command<dp::ClientMessageV3>(hello);
  if (!frame) {
    out.ended = failed(IpcFailureCategory::Protocol);
    co_return out;
  }
  const Sent sent = co_await write_frame(conn, std::move(*frame), stop, clock, deadline, false);
  if (auto ended = outcome_of(sent)) {
    out.ended = ended;
    co_return out;
  }
  std::array<char, kReadBufferSize> buffer{};
  for (;;) {
    const Wake w = co_await wait_for(conn.when_readable(), stop, clock, deadline, false);
    if (w == Wake::Stopped) {
      out.ended = kStopped;
      co_return out;
    }
    if (w == Wake::TimedOut) {
      out.ended = failed(IpcFailureCategory::Io);
      co_return out;
    }
    auto n = co_await conn.read_some(std::span<char>(buffer));
    if (!n) {
      out.ended = failed(IpcFailureCategory::Io);
      co_return out;
    }
    if (*n == 0) {
      // A close before any hello is taken as a refusal of the offered version. Unlike Io or
      // Protocol, this category lets run_connection try a lower one.
      out.ended = failed(IpcFailureCategory::HandshakeRejected);
      co_return out;
    }
    auto values = decoder.next_frame(std::string_view(buffer.data(), *n));
    if (!values) {
      out.ended = failed(IpcFailureCategory::Protocol);
      co_return out;
    }
    // The frame is still incomplete; the decoder keeps what it has, and the next read goes on.
    if (values->empty()) continue;
    std::optional<dp::ServerHello> reply;
    if (offer == 2) {
      auto m = dp::ServerMessage::deserialize(values->front());
      if (m) {
        if (auto* h = std::get_if<dp::ServerHello>(&m->value)) reply = std::move(*h);
      }
    } else {
      auto m = dp::ServerMessageV3::deserialize(values->front());
      if (m) {
        if (auto* h = std::get_if<dp::ServerHello>(&m->value)) reply = std::move(*h);
      }
    }
    // Covers both a frame that does not parse and a valid message of another type: nothing may
    // come before the hello.
    if (!reply) {
      out.ended = failed(IpcFailureCategory::Protocol);
      co_return out;
    }
    out.hello = std::move(*reply);
    // Starts at 1 because the hello was frame 0. Three frames in one read leave two here, in
    // order; dropping them would lose messages that the decoder will not deliver again.
    for (std::size_t i = 1; i < values->size(); ++i) out.following.push_back(std::move((*values)[i]));
    co_return out;
  }
}

// Create and Replace are the commands checked for a description, which needs version 5.
// handle_command uses this to refuse, at version 3 or 4, a command whose description could not be
// carried.
bool has_description(const dp::ResourceDesktopCommandV3& command) {
  if (auto* c = std::get_if<dp::ResourceDesktopCommandV3::Create>(&command.value)) return c->description.has_value();
  if (auto* r = std::get_if<dp::ResourceDesktopCommandV3::Replace>(&command.value)) return r->description.has_value();
  return false;
}

asio::awaitable<std::optional<Outcome>> handle_command(platform::LocalConnection& conn, Stop& stop,
                                                       const async::Clock& clock, DesktopIpcState& state,
                                                       IpcCommand item, std::uint16_t version) {
  // Plain desktop commands go out at any version. Resource commands have to pass the check below
  // first.
  if (auto* desktop = std::get_if<dp::DesktopCommand>(&item.command)) {
    auto result = co_await send_desktop_command(conn, stop, clock, std::move(*desktop), version);
    co_return result;
  }
  auto& resource = std::get<dp::ResourceDesktopCommandV3>(item.command);
  // What this connection's version cannot carry is refused here, as the
  // agent would, so that the bridge settles the request.
  if (version == 2 || (version < 5 && has_description(resource))) {
    // At version 4 a Create with a description is refused here, while the same command without one
    // is sent. The rejection carries the id of the request, so it is matched to its sender as a
    // server's answer would be.
    state.apply_resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::CommandRejected{
        resource.request_id(), dp::CommandErrorCode::ResourceManagementUnsupported}});
    // A refusal is no fault of the connection, so the receive loop goes on.
    co_return std::nullopt;
  }
  auto result = co_await send_resource_command(conn, stop, clock, std::move(resource));
  co_return result;
}

asio::awaitable<Outcome> receive_loop(platform::LocalConnection& conn, dp::DesktopFrameDecoder& decoder,
                                      CommandReceiver& commands, Stop& stop, const async::Clock& clock,
                                      DesktopIpcState& state, std::uint16_t version) {
  std::vector<char> buffer(kReadBufferSize, 0);
  for (;;) {
    // One coroutine serves the stop signal, the queue and the socket in turn, so two frames are
    // not mixed on the wire. While a command is being written nothing is read, and the write limit
    // bounds that pause.
    const std::size_t i = co_await async::select(when_changed(stop), when_readable(commands), conn.when_readable());
    if (i == 0) {
      if (stop.sender_gone()) co_return kStopped;
      if (stop.borrow_and_update()) co_return kStopped;
      continue;
    }
    if (i == 1) {
      auto item = commands.try_recv();
      // The queue reported itself ready, so an empty result means closed and not just drained.
      // With nobody left to send commands, the client finishes as if stopped.
      if (!item) co_return kStopped;  // every sender is gone
      auto ended = co_await handle_command(conn, stop, clock, state, std::move(*item), version);
      if (ended) co_return *ended;
      continue;
    }
    auto n = co_await conn.read_some(std::span<char>(buffer));
    if (!n) co_return failed(IpcFailureCategory::Io);
    // An orderly close by the server is kept apart from a failed read: the outer loop logs no
    // failure for it and reports the service as unavailable.
    if (*n == 0) co_return kClosed;
    auto values = decoder.next_frame(std::string_view(buffer.data(), *n));
    if (!values) co_return failed(IpcFailureCategory::Protocol);
    // One read can complete several frames or none; they are applied in the order of arrival.
    for (auto& value : *values) {
      // Tested before the value is moved into the state below. The notice says that the page
      // changed, so a new page is requested, and the answer comes back as an ordinary frame
      // through this loop.
      if (version >= 3 && is_management_changed_frame(value)) {
        auto ended = co_await send_resource_command(conn, stop, clock, page_request(false));
        if (ended) co_return *ended;
      }
      if (!state.apply_server_message(version, std::move(value))) co_return failed(IpcFailureCategory::Protocol);
    }
  }
}

asio::awaitable<Outcome> run_connection(CommandReceiver& commands, Stop& stop, DesktopIpcState& state,
                                        const IpcClientSettings& settings, Duration& delay) {
  const async::Clock& clock = *settings.clock;
  // Has no end condition of its own: each pass either returns or lowers the offer by one, and
  // falls_back is false at the oldest version. A rejected offer of 4 is followed by 3.
  for (std::uint16_t offer = dp::kNewestProtocolVersion;; --offer) {
    // Never waits: a missing, stale or busy socket is an io failure at once.
    auto executor = co_await asio::this_coro::executor;
    auto opened = platform::connect_local_now(executor, settings.socket_path);
    if (!opened) co_return failed(IpcFailureCategory::Io);
    // Lives for one pass, so a fallback closes this socket before the next offer opens another.
    std::optional<platform::LocalConnection> conn(std::move(*opened));
    // Done before any byte is sent or read, and again for each new connection, since a different
    // process could answer next time. Settings without a check are refused, not let through.
    if (!settings.server_check || !settings.server_check->trusted(*conn)) {
      co_return failed(IpcFailureCategory::UntrustedServer);
    }
    dp::DesktopFrameDecoder decoder;
    const SteadyTime deadline = async::deadline_after(clock, kHandshakeLimit);
    Handshake hs = co_await perform_handshake(*conn, decoder, offer, stop, clock, deadline);
    std::optional<Outcome> ended = hs.ended;
    // The server must answer with exactly the version offered. From here on offer stands for the
    // connection's version and selects how each frame is read and written.
    if (!ended && hs.hello.protocol_version != offer) ended = failed(IpcFailureCategory::IncompatibleProtocol);
    if (ended) {
      const bool falls_back = ended->kind == Outcome::Kind::Failed &&
                              (ended->category == IpcFailureCategory::IncompatibleProtocol ||
                               ended->category == IpcFailureCategory::HandshakeRejected) &&
                              offer > dp::kOldestProtocolVersion;
      if (falls_back) continue;  // a new connection, a new check, the next lower offer
      co_return *ended;
    }
    // These came before anything receive_loop will read, so they are applied first to keep the
    // order.
    for (auto& frame : hs.following) {
      if (!state.apply_server_message(offer, std::move(frame))) co_return failed(IpcFailureCategory::Protocol);
    }
    state.mark_connected(hs.hello.binary_version, offer >= 3);
    // Reset once the handshake has succeeded, not when the socket opens. A server that accepts
    // connections but fails the handshake therefore keeps facing longer pauses.
    delay = kFirstReconnectDelay;
    // A new connection starts by asking for current state, because whatever changed while
    // disconnected was missed. The management page is requested from version 3 on, as version 2
    // has no message for it.
    dp::DesktopCommand status{dp::DesktopCommand::GetStatus{base::Uuid::random_v4()}};
    if (auto r = co_await send_desktop_command(*conn, stop, clock, std::move(status), offer)) co_return *r;
    dp::DesktopCommand inspect{dp::DesktopCommand::InspectDralvex{base::Uuid::random_v4()}};
    if (auto r = co_await send_desktop_command(*conn, stop, clock, std::move(inspect), offer)) co_return *r;
    if (offer >= 3) {
      if (auto r = co_await send_resource_command(*conn, stop, clock, page_request(true))) co_return *r;
    }
    Outcome result = co_await receive_loop(*conn, decoder, commands, stop, clock, state, offer);
    co_return result;
  }
}

}  // namespace

// Validates the process at the other end of the socket against the agent's service unit; an error
// of any kind comes back as false. The call is synchronous and cannot see the stop signal, which
// matters in IpcWorker::give_up.
bool AgentServiceCheck::trusted(platform::LocalConnection& connection) const {
  // The reason is dropped: only the category is ever logged.
  return platform::validate_service_peer(connection.native_handle(), platform::kAgentServiceUnit,
                                         platform::system_service_manager())
      .has_value();
}

// The settings for real use. Each part can be replaced before the worker starts, for instance with
// another clock or check.
IpcClientSettings IpcClientSettings::system() {
  IpcClientSettings s;
  s.socket_path = desktop_socket_path();
  s.clock = &async::real_clock();
  s.server_check = std::make_shared<AgentServiceCheck>();
  s.log = [](std::string_view line) { desktop_log::write_desktop_log(line); };
  return s;
}

std::filesystem::path desktop_socket_path() {
  return platform::location(platform::Location::RuntimeDir) / std::string(kDesktopSocketName);
}

namespace {

template <class Command>
std::expected<base::Uuid, SubmitError> submit(const CommandSender& commands, Command command) {
  // Read before the command is moved into the queue; afterwards it could no longer be asked for
  // its id. The caller uses this id to recognise the answer.
  const base::Uuid id = command.request_id();
  // Does not wait for room: a full queue is reported at once as Full, and the command is then not
  // sent. Sent means queued, not delivered to the agent.
  switch (commands.try_send(IpcCommand{std::move(command)})) {
    case async::TrySend::Sent: return id;
    case async::TrySend::Full: return std::unexpected(SubmitError::Full);
    case async::TrySend::Closed: return std::unexpected(SubmitError::Closed);
  }
  return std::unexpected(SubmitError::Closed);
}

}  // namespace

std::expected<base::Uuid, SubmitError> submit_desktop_command(const CommandSender& commands, dp::DesktopCommand command) {
  return submit(commands, std::move(command));
}

std::expected<base::Uuid, SubmitError> submit_ipc_command(const CommandSender& commands,
                                                          dp::ResourceDesktopCommandV3 command) {
  return submit(commands, std::move(command));
}

// Arguments are taken by value because the coroutine outlives the call that created it. The stop
// signal is read before and after each connection, so a stop that arrives during an attempt wins
// over its outcome and is not recorded as a failure.
asio::awaitable<void> ipc_client_loop(CommandReceiver commands, async::WatchReceiver<bool> stop,
                                      std::shared_ptr<DesktopIpcState> state, IpcClientSettings settings) {
  const async::Clock& clock = *settings.clock;
  state->set_availability(DesktopAvailability::Connecting);
  Duration delay = kFirstReconnectDelay;
  std::optional<IpcFailureCategory> logged;
  for (;;) {
    if (stop.borrow()) co_return;
    const Outcome outcome = co_await run_connection(commands, stop, *state, settings, delay);
    if (stop.borrow()) co_return;
    switch (outcome.kind) {
      // Also reached when the stop signal itself still reads false, for example after the last
      // command sender has gone.
      case Outcome::Kind::Stopped: co_return;
      case Outcome::Kind::Failed:
        // Repeats of a category are not logged: Io, Io, Protocol, Io gives three lines, not four.
        // The state is updated each time even so.
        if (logged != outcome.category) {
          if (settings.log) {
            settings.log(fmt::format("desktop_ipc status=failed category={}", category_text(outcome.category)));
          }
          logged = outcome.category;
        }
        state->record_failure(outcome.category);
        break;
      case Outcome::Kind::Closed:
        // After an orderly close the next failure is logged again, even if its category matches
        // the last one.
        logged.reset();
        state->set_availability(DesktopAvailability::ServiceUnavailable);
        break;
    }
    // The deadline uses the delay as it stands, and doubling comes after, so the first pause is
    // kFirstReconnectDelay. If that were 1 s, the pauses would be 1, 2, 4 s and so on up to the
    // limit, until a handshake succeeds.
    const SteadyTime deadline = async::deadline_after(clock, delay);
    delay = std::min<Duration>(delay * 2, kLongestReconnectDelay);
    for (;;) {
      const std::size_t i = co_await async::select(async::when_due(clock, deadline), when_changed(stop));
      if (i == 0) break;
      // A vanished sender could never ask for a stop later, so it counts as one.
      if (stop.sender_gone()) co_return;
      if (stop.borrow_and_update()) co_return;
      break;  // changed to false: the next attempt at once
    }
  }
}

// ------------------------------------------------------------ worker

struct IpcWorker::Impl {
  async::Runtime runtime{async::RuntimeOptions::dedicated()};
  std::optional<CommandSender> commands;
  std::optional<async::WatchSender<bool>> stop;
  std::optional<async::JoinHandle<void>> task;
};

namespace {

asio::awaitable<void> run_worker(CommandReceiver commands, async::WatchReceiver<bool> stop,
                                 std::shared_ptr<DesktopIpcState> state, IpcClientSettings settings) {
  // Set from inside the coroutine, since it has to run on the runtime's thread and not on the one
  // that called start.
  platform::set_current_thread_name(kWorkerThreadName);
  co_await ipc_client_loop(std::move(commands), std::move(stop), std::move(state), std::move(settings));
}

}  // namespace

IpcWorker IpcWorker::start(std::shared_ptr<DesktopIpcState> state, IpcClientSettings settings) {
  // The loop dereferences the clock without a test, so a missing one is filled in here. An empty
  // log function is skipped where it would be used.
  if (!settings.clock) settings.clock = &async::real_clock();
  auto impl = std::make_unique<Impl>();
  auto [tx, rx] = async::Channel<IpcCommand>::create(kCommandQueueCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  impl->commands.emplace(std::move(tx));
  impl->stop.emplace(std::move(stop_tx));
  // The receiving ends move into the coroutine while the sending ends stay in Impl. The body thus
  // owns what it reads from and needs no pointer back to the IpcWorker, which is free to move.
  impl->task.emplace(impl->runtime.spawn(run_worker(std::move(rx), std::move(stop_rx), std::move(state), std::move(settings))));
  return IpcWorker(std::move(impl));
}

IpcWorker::IpcWorker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcWorker::IpcWorker(IpcWorker&&) noexcept = default;
IpcWorker& IpcWorker::operator=(IpcWorker&& other) noexcept {
  if (this != &other) {
    // The worker held so far is told to stop and let go before the other one takes its place. The
    // test above keeps self-assignment from shutting down the very worker being kept.
    give_up();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
IpcWorker::~IpcWorker() { give_up(); }

// Ends the worker without blocking the caller; stop() is the variant that waits. A moved-from
// object has no impl_ and returns at once.
void IpcWorker::give_up() noexcept {
  if (!impl_) return;
  request_stop();
  // Nothing is running any more, or stop() has already joined and cleared the task, so everything
  // can be freed right here.
  if (!impl_->task || impl_->task->is_finished()) {
    impl_.reset();
    return;
  }
  // The worker may be inside a call that does not see the stop signal (the
  // service check): nobody waits for it. Its runtime, queue and stop signal
  // live on with a thread of their own until the body has returned, and
  // everything the body touches it holds itself.
  try {
    // The new thread owns Impl, waits for the body to return and then frees the runtime, in that
    // order; the other way round would pull the runtime from under the body.
    std::thread([impl = std::move(impl_)]() mutable {
      (void)impl->task->join_blocking();
      impl.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: keep what the worker uses for the rest of the
    // process rather than free it under a running body.
    (void)impl_.release();
  }
}

// Valid while this object holds a worker; after a move from it there is no impl_ to look into.
const CommandSender& IpcWorker::commands() const { return *impl_->commands; }

// Only signals and returns at once. Calling it twice does no harm, and neither does calling it on
// a moved-from object.
void IpcWorker::request_stop() {
  if (impl_ && impl_->stop) impl_->stop->send(true);
}

// Blocks until the body has returned, so it must not be called from the worker's own thread, which
// would wait for itself. The result tells whether the body finished with a value.
bool IpcWorker::stop() {
  if (!impl_ || !impl_->task) return true;
  request_stop();
  const bool returned = impl_->task->join_blocking().is_value();
  // Marks the worker as joined: a later stop() returns true at once, and the destructor frees Impl
  // directly without starting a thread.
  impl_->task.reset();
  return returned;
}

}  // namespace vpntolvek::ipc_client
