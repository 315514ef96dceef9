#include "vpntolvek/platform/service_notify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace vpntolvek::platform {
namespace {

std::unexpected<OsError> fail(int code) { return std::unexpected(OsError::from_errno(code)); }

// The write end of the stop pipe, read by the signal handler.
std::atomic<int> g_stop_pipe{-1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = g_stop_pipe.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

bool started_by_service_manager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

OsResult<> notify_service_manager(std::string_view state) {
  const std::string text(state);
  const int r = ::sd_notify(0, text.c_str());
  if (r < 0) return fail(-r);
  if (r == 0) return fail(ENOTCONN);
  return {};
}

struct StopSignals::State {
  int read_fd = -1;
  int write_fd = -1;
  std::function<void()> on_stop;
  std::thread thread;
};

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

OsResult<std::unique_ptr<StopSignals>> StopSignals::install(std::function<void()> on_stop) {
  auto state = std::make_unique<State>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  state->on_stop = std::move(on_stop);
  int expected = -1;
  if (!g_stop_pipe.compare_exchange_strong(expected, state->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(EBUSY);
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  State* raw = state.get();
  raw->thread = std::thread([raw] {
    while (true) {
      pollfd p{raw->read_fd, POLLIN, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      char buffer[64];
      const ssize_t n = ::read(raw->read_fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == 'q') return;  // the owner is going
        raw->on_stop();
      }
    }
  });
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(state)));
}

StopSignals::~StopSignals() {
  // Signals that come after this point find no pipe and do nothing; the
  // handler stays installed so a late SIGTERM cannot kill the process halfway
  // through its own teardown.
  g_stop_pipe.store(-1);
  const char quit = 'q';
  [[maybe_unused]] const auto n = ::write(state_->write_fd, &quit, 1);
  if (state_->thread.joinable()) state_->thread.join();
  // The write end stays open: a handler that loaded it just before the
  // store above may still write, and must never hit a reused descriptor.
  ::close(state_->read_fd);
}

}  // namespace vpntolvek::platform
