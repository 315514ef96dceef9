#include "desktop_ipc/desktop_ipc.hpp"

#include <cerrno>
#include <chrono>
#include <utility>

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

std::optional<DesktopClientIdentity> validate_desktop_client(platform::LocalConnection& connection,
                                                             const platform::LoginSessions& sessions) {
  auto peer = platform::validate_local_peer(connection.native_handle(), sessions);
  if (!peer) return std::nullopt;
  return DesktopClientIdentity{base::Uuid::random_v4(), peer->pid, peer->session_id};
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
    if (connections.size() >= kMaxDesktopConnections) {
      accepted->close();
      continue;
    }
    auto identity = validate_desktop_client(*accepted, *p.sessions);
    if (!identity) {
      // Refused without a frame or a reason; nothing is logged.
      accepted->close();
      continue;
    }
    ConnectionParams params{std::move(*accepted), *identity, p.stop, p.context, p.runtime, p.clock};
    connections.spawn(accepted_count++, run_desktop_connection(std::move(params)));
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
