#include "desktop_ipc/desktop_ipc.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "desktop_ipc/connection_slots.hpp"
#include "desktop_ipc/desktop_connection.hpp"
#include "vpntolvek/async/join_set.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::desktop_ipc {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kDescriptorPause{100};

bool stop_requested(const async::WatchReceiver<bool>& stop) { return stop.borrow() || stop.sender_gone(); }

enum class AcceptFault { Retry, Pause, Fatal };

// Which accept failures only cost the one client, and which mean the
// listening socket itself is broken.
AcceptFault classify_accept_error(int code) {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return AcceptFault::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFault::Pause;
    default:
      return AcceptFault::Fatal;
  }
}

struct ValidatedClient {
  DesktopClientIdentity identity;
  std::uint32_t uid = 0;
};
using Validation = std::expected<ValidatedClient, platform::PeerIdentityError>;

// Validation asks the login manager and may wait for its answer (within
// the answer's own deadline), so it runs on the blocking pool and the
// runtime's workers go on meanwhile. The job shares the connection: it stays
// open until the job ends, even when the listener is stopped first.
asio::awaitable<Validation> validate_desktop_client(async::Runtime& runtime,
                                                    std::shared_ptr<platform::LocalConnection> connection,
                                                    const platform::LoginSessions& sessions) {
  auto job = runtime.spawn_blocking([connection, sessions = &sessions]() -> Validation {
    auto peer = platform::validate_local_peer(connection->native_handle(), *sessions);
    if (!peer) return std::unexpected(std::move(peer).error());
    return ValidatedClient{DesktopClientIdentity{base::Uuid::random_v4(), peer->pid, peer->session_id}, peer->uid};
  });
  auto joined = co_await job.join();
  if (!joined.is_value()) {
    co_return std::unexpected(platform::PeerIdentityError{
        platform::PeerIdentityError::Kind::System, platform::SystemError{ECANCELED, "validation did not finish"}, {}});
  }
  co_return std::move(joined).value();
}

// Refusals are not logged, with one exception: without a login manager
// nobody but root is served, which the machine's owner must be able to
// find out. One line per outage: it is logged again only after a client
// other than root has been served, which takes a login manager's answer.
class MissingLoginManagerNotice {
 public:
  void refused(const DesktopConnectionContext& context, const platform::PeerIdentityError& error) {
    if (error.kind != platform::PeerIdentityError::Kind::NoLoginManager || told_) return;
    told_ = true;
    log_line(context, fmt::format("desktop pipe client refused: {}", error.message()));
  }
  void served_non_root() { told_ = false; }

 private:
  bool told_ = false;
};

// A connection task; its slot lives in the task's frame and is given back
// when the task ends, however it ends.
asio::awaitable<void> serve_in_slot([[maybe_unused]] ConnectionSlots::Slot slot, ConnectionParams params) {
  co_await run_desktop_connection(std::move(params));
}

struct ListenerParams {
  async::Runtime* runtime = nullptr;
  platform::LocalListener listener;
  const platform::LoginSessions* sessions = nullptr;
  DesktopConnectionContext context;
  async::WatchReceiver<bool> stop;
  const async::Clock* clock = nullptr;
};

asio::awaitable<base::Result<void>> run_desktop_pipe_listener(ListenerParams p) {
  async::JoinSet<void> connections(*p.runtime, async::JoinSetMode::Group);
  std::size_t accepted_count = 0;
  ConnectionSlots slots(kMaxDesktopConnections, kMaxDesktopConnectionsPerUser);
  MissingLoginManagerNotice notice;
  for (;;) {
    if (stop_requested(p.stop)) break;
    const std::size_t ready = co_await async::select(when_changed(p.stop), p.listener.when_acceptable());
    if (ready == 0) {
      (void)p.stop.borrow_and_update();
      continue;
    }
    auto accepted = p.listener.try_accept();
    if (!accepted) {
      const auto fault = classify_accept_error(accepted.error().code);
      if (fault == AcceptFault::Fatal) {
        p.listener.close();
        connections.abort_all();
        co_return std::unexpected(base::Error("failed to accept desktop named pipe client", base::Error(accepted.error())));
      }
      if (fault == AcceptFault::Pause) {
        // Out of descriptors or memory: give the connections that end a
        // moment to free some before the next try.
        const auto until = async::deadline_after(*p.clock, kDescriptorPause);
        (void)co_await async::select(when_changed(p.stop), async::when_due(*p.clock, until));
      }
      continue;
    }
    // The kernel's word for who connected, before anything else is asked.
    const auto uid = platform::peer_uid(accepted->native_handle());
    auto slot = uid ? slots.take(*uid) : std::nullopt;
    if (!slot) {
      accepted->close();
      continue;
    }
    auto connection = std::make_shared<platform::LocalConnection>(std::move(*accepted));
    auto client = co_await validate_desktop_client(*p.runtime, connection, *p.sessions);
    if (!client) {
      // Refused without a frame or a reason.
      connection->close();
      notice.refused(p.context, client.error());
      continue;
    }
    if (client->uid != 0) notice.served_non_root();
    ConnectionParams params{std::move(*connection), client->identity, p.stop, p.context, p.runtime, p.clock};
    connections.spawn(accepted_count++, serve_in_slot(std::move(*slot), std::move(params)));
  }
  // No client is accepted any more; the connections see the same stop signal.
  p.listener.close();
  (void)co_await connections.join_next();
  co_return base::Result<void>{};
}

}  // namespace

DesktopPipeSettings DesktopPipeSettings::system(bool debug) {
  DesktopPipeSettings settings;
  settings.socket_path = platform::location(platform::Location::RuntimeDir) / kDesktopSocketName;
  settings.create_directory = debug;
  return settings;
}

base::Result<DesktopPipeListener> bind_desktop_pipe(const asio::any_io_executor& executor,
                                                    const DesktopPipeSettings& settings) {
  constexpr std::string_view kBind = "failed to bind desktop named pipe";
  auto prepared = platform::prepare_socket_directory(settings.socket_path.parent_path(), settings.create_directory);
  if (!prepared) return std::unexpected(base::Error(std::string(kBind), base::Error(prepared.error())));
  auto bound = platform::LocalListener::bind(executor, settings.socket_path);
  if (!bound) {
    const bool rebind = bound.error().stage == platform::LocalBindError::Stage::Rebind;
    base::Error stage(rebind ? "failed to rebind desktop named pipe after rotation" : "failed to create initial desktop named pipe",
                      base::Error(bound.error().error));
    return std::unexpected(base::Error(std::string(kBind), std::move(stage)));
  }
  return DesktopPipeListener{std::move(*bound), settings.sessions};
}

async::JoinHandle<base::Result<void>> DesktopIpc::start(async::Runtime& runtime, DesktopPipeListener listener,
                                                        DesktopConnectionContext context,
                                                        async::WatchReceiver<bool> stop, const async::Clock& clock) {
  ListenerParams params{&runtime, std::move(listener.listener), listener.sessions, std::move(context), std::move(stop),
                        &clock};
  return runtime.spawn(run_desktop_pipe_listener(std::move(params)));
}

}  // namespace vpntolvek::desktop_ipc
