/*
 * Serves one desktop client from its hello to its close. A loop waits for the first ready source
 * among the stop signal, the socket, the hello deadline and the state watches, and serves it
 * before waiting again. Replies and pushes are encoded and put in a bounded queue, which a
 * separate writer task drains into the socket, so a slow client does not hold up the loop. A false
 * result from a handler ends the loop; the writer is then stopped before the socket is closed.
 */
#include "desktop_ipc/desktop_connection.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "auth/coordinator.hpp"
#include "desktop_ipc/desktop_commands.hpp"
#include "desktop_ipc/resource_commands.hpp"
#include "paths/build_version.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"

namespace vpntolvek::desktop_ipc {

namespace asio = boost::asio;
namespace dp = desktop_protocol;

namespace {

// A signal whose sender is gone counts as a stop, since nobody could raise it any more.
bool stop_requested(const async::WatchReceiver<bool>& stop) { return stop.borrow() || stop.sender_gone(); }

enum class Source : std::uint8_t { Stop, Read, HelloDeadline, Authorization, Lifecycle, Operational, Projection };

// What one connection holds while it runs.
struct Connection {
  // Members are initialised in the order they are declared, so context is filled before
  // authorization copies the receiver out of it. Keep that order when adding members.
  explicit Connection(ConnectionParams&& p)
      : socket(std::make_shared<platform::LocalConnection>(std::move(p.connection))),
        identity(p.identity),
        stop(std::move(p.stop)),
        context(std::move(p.context)),
        clock(p.clock),
        authorization(context.authorization.state) {
    if (context.transport) operational.emplace(context.transport->subscribe());
    if (context.dralvex) lifecycle.emplace(context.dralvex->lifecycle_receiver());
    if (context.management) projection.emplace(context.management->projection());
    // A fixed point in time, not a delay per wait, so a client that sends its hello in small
    // pieces gains no extra time.
    hello_deadline = async::deadline_after(*clock, kHelloDeadline);
  }

  std::shared_ptr<platform::LocalConnection> socket;
  DesktopClientIdentity identity;
  async::WatchReceiver<bool> stop;
  DesktopConnectionContext context;
  const async::Clock* clock = nullptr;
  // Empty until run_desktop_connection sets it. The queue method dereferences it without a check,
  // so it must be set before any source is served.
  std::optional<FrameSender> frames;

  async::WatchReceiver<dp::ServiceAuthState> authorization;
  std::optional<async::WatchReceiver<dp::DralvexLifecycleSnapshot>> lifecycle;
  std::optional<async::WatchReceiver<dp::OperationalSnapshot>> operational;
  std::optional<async::WatchReceiver<resources::ManagementProjection>> projection;

  bool hello_done = false;
  // 0 until the hello is accepted, then the version the client asked for.
  std::uint16_t version = 0;
  dp::DesktopFrameDecoder decoder;
  async::SteadyTime hello_deadline{};

  bool queue(dp::EncodedFrame frame) const { return queue_frame(*frames, std::move(frame)); }
};

// The sources one turn of the loop waits on, as the state allows.
std::vector<async::Branch> enabled_sources(Connection& c, std::vector<Source>& kinds) {
  std::vector<async::Branch> branches;
  kinds.clear();
  // kinds and branches grow together, so the index of the ready branch also names its source. With
  // version 3 and every handle present, kinds is Stop, Read, Authorization, Lifecycle, Projection,
  // and index 4 means Projection.
  auto add = [&](Source kind, async::Branch branch) {
    kinds.push_back(kind);
    branches.push_back(std::move(branch));
  };
  add(Source::Stop, when_changed(c.stop));
  add(Source::Read, c.socket->when_readable());
  // Before the hello no state is pushed, as the client's version is not yet known.
  if (!c.hello_done) {
    add(Source::HelloDeadline, async::when_due(*c.clock, c.hello_deadline));
    return branches;
  }
  add(Source::Authorization, when_changed(c.authorization));
  if (c.lifecycle) add(Source::Lifecycle, when_changed(*c.lifecycle));
  if (c.operational && c.version >= 4) add(Source::Operational, when_changed(*c.operational));
  if (c.projection && c.version >= 3) add(Source::Projection, when_changed(*c.projection));
  return branches;
}

// The hello: versions 2 to 5 are echoed; anything else ends the connection.
bool handle_hello(Connection& c, const json::Value& value) {
  // The version is still unknown, so this one message type reads the hello of version 2 clients as
  // well.
  auto message = dp::ClientMessageV3::from_value(value);
  if (!message) return false;
  const auto* hello = std::get_if<dp::ClientHello>(&message->value);
  if (hello == nullptr || !dp::is_supported_protocol_version(hello->protocol_version)) return false;
  c.hello_done = true;
  c.version = hello->protocol_version;
  // The build's one version: what `--version` prints is what the app compares.
  if (!c.queue(dp::encode_server_hello(c.version, paths::build_version()))) return false;
  // The subscription was made in the constructor, so a change that came before this snapshot still
  // causes a push later. The client may see a state twice but does not miss one.
  if (c.version >= 4 && c.context.transport) {
    if (!c.queue(dp::encode_operational_snapshot(c.context.transport->snapshot()))) return false;
  }
  return true;
}

asio::awaitable<bool> handle_desktop(Connection& c, dp::DesktopCommand command) {
  auto event = co_await handle_desktop_command(std::move(command), &c.context, c.identity, &c.stop);
  co_return c.queue(dp::encode_event_frame(event));
}

asio::awaitable<bool> handle_resource(Connection& c, dp::ResourceDesktopCommandV3 command) {
  auto event = co_await handle_resource_command(std::move(command), &c.context, c.version);
  co_return c.queue(dp::encode_server_frame(std::move(event), c.version));
}

// One value after the handshake; false ends the connection.
asio::awaitable<bool> handle_value(Connection& c, const json::Value& value) {
  if (!c.hello_done) co_return handle_hello(c, value);
  // Version 2 has its own message type, without resource commands; the later versions share the V3
  // type.
  if (c.version == 2) {
    auto message = dp::ClientMessage::from_value(value);
    if (!message) co_return false;
    auto* command = std::get_if<dp::DesktopCommand>(&message->value);
    if (command == nullptr) co_return false;  // a second hello
    const bool queued = co_await handle_desktop(c, std::move(*command));
    co_return queued;
  }
  auto message = dp::ClientMessageV3::from_value(value);
  if (!message) co_return false;
  if (auto* command = std::get_if<dp::DesktopCommand>(&message->value)) {
    const bool queued = co_await handle_desktop(c, std::move(*command));
    co_return queued;
  }
  if (auto* command = std::get_if<dp::ResourceDesktopCommandV3>(&message->value)) {
    const bool queued = co_await handle_resource(c, std::move(*command));
    co_return queued;
  }
  co_return false;  // a second hello
}

// One ready source; false ends the connection.
asio::awaitable<bool> serve_source(Connection& c, Source source, std::array<char, kReadBufferSize>& buffer) {
  switch (source) {
    // Marking the value as seen keeps the same change from waking the loop again. A change that
    // does not ask for a stop lets the connection go on.
    case Source::Stop:
      (void)c.stop.borrow_and_update();
      co_return !stop_requested(c.stop);
    case Source::HelloDeadline:
      co_return false;
    case Source::Authorization: {
      // A lost sender ends the connection; the other state sources do the same.
      if (c.authorization.sender_gone()) co_return false;
      // The empty request id marks a push that answers no command.
      dp::DesktopEvent::StateChanged pushed{std::nullopt, c.authorization.borrow_and_update()};
      co_return c.queue(dp::encode_event_frame(dp::DesktopEvent{std::move(pushed)}));
    }
    case Source::Lifecycle: {
      if (c.lifecycle->sender_gone()) co_return false;
      dp::DesktopEvent::DralvexStateChanged pushed{std::nullopt, c.lifecycle->borrow_and_update()};
      co_return c.queue(dp::encode_event_frame(dp::DesktopEvent{std::move(pushed)}));
    }
    case Source::Operational: {
      if (c.operational->sender_gone()) co_return false;
      co_return c.queue(dp::encode_operational_snapshot(c.operational->borrow_and_update()));
    }
    case Source::Projection: {
      if (c.projection->sender_gone()) co_return false;
      const auto projection = c.projection->borrow_and_update();
      dp::ManagementChanged changed{projection.projection_generation, projection.online, projection.capable};
      co_return c.queue(dp::encode_server_frame(dp::ResourceDesktopEventV3{changed}, c.version));
    }
    case Source::Read: {
      auto read = co_await c.socket->read_some(std::span<char>(buffer.data(), buffer.size()));
      // A read error and the client's end of stream both end the connection.
      if (!read || *read == 0) co_return false;
      auto values = c.decoder.next_frame(std::string_view(buffer.data(), *read));
      if (!values) co_return false;
      // One read may complete several values, and they are handled strictly in order. A hello and
      // a command arriving together work, because the hello sets hello_done before the command is
      // looked at. A value that fails drops the ones after it.
      for (const auto& value : *values) {
        const bool handled = co_await handle_value(c, value);
        if (!handled) co_return false;
      }
      co_return true;
    }
  }
  co_return false;
}

}  // namespace

// Never waits: a frame that could not be encoded, or a queue that is full or closed, gives false,
// and the connection then ends instead of skipping a frame.
bool queue_frame(const FrameSender& frames, dp::EncodedFrame frame) {
  if (!frame) return false;
  return frames.try_send(std::move(*frame)) == async::TrySend::Sent;
}

asio::awaitable<void> run_desktop_frame_writer(async::WatchReceiver<bool> stop, FrameReceiver frames,
                                               std::shared_ptr<platform::LocalConnection> connection) {
  for (;;) {
    if (stop_requested(stop)) co_return;
    const std::size_t ready = co_await async::select(when_changed(stop), when_readable(frames));
    if (ready == 0) {
      (void)stop.borrow_and_update();
      continue;
    }
    auto frame = frames.try_recv();
    // Waking without a frame means either that the queue is closed, which ends the writer, or that
    // there is nothing to send yet.
    if (!frame) {
      if (frames.is_closed()) co_return;
      continue;
    }
    // A view into frame, which must stay alive until the last byte is written.
    std::string_view rest = *frame;
    while (!rest.empty()) {
      auto written = connection->try_write(rest);
      if (!written) co_return;
      // The socket may take only part: if 400 of 1000 bytes are written, the other 600 stay in
      // rest for the next round.
      rest.remove_prefix(*written);
      if (rest.empty()) break;
      const std::size_t woke = co_await async::select(when_changed(stop), connection->when_writable());
      if (woke == 0) {
        (void)stop.borrow_and_update();
        // A change that is no stop request just retries the write.
        if (stop_requested(stop)) co_return;
      }
    }
  }
}

asio::awaitable<void> run_desktop_connection(ConnectionParams params) {
  async::Runtime* runtime = params.runtime;
  Connection c(std::move(params));

  auto queue = async::Channel<std::string>::create(kFrameQueueCapacity);
  c.frames.emplace(std::move(queue.first));
  // The writer gets its own copy of the stop receiver and shares ownership of the socket.
  auto writer = runtime->spawn(run_desktop_frame_writer(c.stop, std::move(queue.second), c.socket));


  std::array<char, kReadBufferSize> buffer{};
  std::vector<Source> kinds;
  for (;;) {
    // The stop value is read on every turn: a change a command handler saw
    // first is not seen again as a change.
    if (stop_requested(c.stop)) break;
    auto branches = enabled_sources(c, kinds);
    const std::size_t ready = co_await async::detail::select_branches(std::move(branches), false);
    const bool go_on = co_await serve_source(c, kinds[ready], buffer);
    if (!go_on) break;
  }

  c.frames.reset();
  // Frames still queued are not waited for. The join makes sure that the writer no longer uses the
  // socket when it is closed below.
  writer.abort();
  (void)co_await writer.join();
  if (!stop_requested(c.stop)) {
    // The coordinator drops a sign-in this client owned.
    auth::RequestSender requests = c.context.authorization.requests;
    async::WatchReceiver<bool> stop = c.stop;
    // Built from the same identity as for the sign-in commands, so it names the same owner.
    const auth::AttemptOwner owner = attempt_owner(c.identity);
    co_await auth::StandardAuthorizationCoordinator::request(std::move(requests), owner, std::move(stop));
  }
  c.socket->close();
}

}  // namespace vpntolvek::desktop_ipc
