/*
 * Waits on a local socket for one root client that asks the program to exit, calls the given
 * callback and then acknowledges. start() runs the server on its own thread and waits for its
 * report that the name is bound; stop() wakes the thread through an event descriptor and waits a
 * limited time for its end. Thread and watcher share ownership of the state, so a thread that is
 * let go can finish later. The mutex guards the report and the finished flag, while path,
 * callback, timings and descriptor are set before the thread starts.
 */
#include "vpntolvek/platform/uninstall_exit.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "vpntolvek/platform/thread_name.hpp"

namespace vpntolvek::platform {

namespace {

int poll_ms(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // A deadline in the past becomes 0, because poll takes a negative timeout as waiting forever.
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

struct UninstallExitWatcher::Shared {
  std::filesystem::path path;
  std::function<void()> on_request;
  UninstallExitTimings timings;
  // Written to request the stop and never read, so it stays readable: a thread that only reaches
  // its poll later still sees the request.
  int stop_fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> report;  // "" started, else the failure
  // Set as the thread's last step. It lets the others wait with a time limit, which join does not
  // offer.
  bool finished = false;
  std::thread thread;

  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void set_report(std::string text) {
    std::lock_guard lock(mutex);
    report = std::move(text);
    changed.notify_all();
  }

  void serve() {
    set_current_thread_name("vt-uninst-exit");
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    bool bound = false;
    // The strict comparison leaves room for the terminating zero: with a 108-byte sun_path the
    // longest path has 107 bytes.
    if (listener >= 0 && text.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
      // bind refuses an existing name: the first instance must be ours.
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // The mode is narrowed before listen, and until listen no client can connect.
        bound = ::chmod(text.c_str(), 0600) == 0 && ::listen(listener, 4) == 0;
        if (!bound) ::unlink(text.c_str());  // our own name, never another's
      }
    }
    if (!bound) {
      if (listener >= 0) ::close(listener);
      set_report("uninstall_pipe_bind_failed");
      return;
    }
    // Lets start() return successfully; an empty text means bound and listening.
    set_report("");
    bool name_present = true;
    const auto remove_name = [&] {
      if (name_present) ::unlink(text.c_str());
      name_present = false;
    };
    int client = -1;
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop request is looked at first, so it wins over a client waiting at the same moment.
      if (fds[1].revents) break;
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, recorded when the peer connected; the peer does not
      // send them itself.
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
        // Not the uninstaller: closed unanswered, the server stays up.
        ::close(peer);
        continue;
      }
      client = peer;
      break;
    }
    // One client in the server's life: the name goes before it is answered.
    remove_name();
    ::close(listener);
    if (client >= 0) {
      // Fixed once before the loop, so repeated signals cannot stretch the wait.
      const auto read_until = std::chrono::steady_clock::now() + timings.read;
      pollfd in{client, POLLIN, 0};
      char buffer[7];
      ssize_t n = -1;
      for (;;) {
        const int r = ::poll(&in, 1, poll_ms(read_until));
        if (r < 0 && errno == EINTR) continue;
        // SOCK_SEQPACKET keeps message boundaries, so one recv is one whole message, cut at the
        // buffer's size. On a timeout n stays -1 and the client is closed without an answer.
        if (r > 0) n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        break;
      }
      if (n == static_cast<ssize_t>(kExitRequest.size()) &&
          std::string_view(buffer, static_cast<std::size_t>(n)) == kExitRequest) {
        // The exit starts before the answer, which may be cut off.
        on_request();
        const auto write_until = std::chrono::steady_clock::now() + timings.write;
        pollfd out{client, POLLOUT, 0};
        for (;;) {
          const int r = ::poll(&out, 1, poll_ms(write_until));
          if (r < 0 && errno == EINTR) continue;
          if (r > 0) {
            (void)::send(client, kExitAcknowledgement.data(), kExitAcknowledgement.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          break;
        }
      }
      ::close(client);
    }
  }
};

std::expected<std::unique_ptr<UninstallExitWatcher>, std::string> UninstallExitWatcher::start(
    std::filesystem::path path, std::function<void()> on_request, UninstallExitTimings timings) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  shared->on_request = std::move(on_request);
  shared->timings = timings;
  shared->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (shared->stop_fd < 0) return std::unexpected(std::string("uninstall_pipe_worker_failed"));
  try {
    // The thread keeps the state alive when it is let go at stop.
    shared->thread = std::thread([shared] {
      shared->serve();
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("uninstall_pipe_worker_failed"));
  }
  std::unique_lock lock(shared->mutex);
  // Waits for either flag, so a thread that ends early does not cost the full time.
  const bool reported =
      shared->changed.wait_for(lock, timings.start_report, [&] { return shared->report.has_value() || shared->finished; });
  if (reported && shared->report && shared->report->empty()) {
    // The mutex lives inside the shared state, so it is unlocked before that state is handed on.
    lock.unlock();
    return std::unique_ptr<UninstallExitWatcher>(new UninstallExitWatcher(std::move(shared)));
  }
  const std::uint64_t one = 1;
  (void)!::write(shared->stop_fd, &one, sizeof one);
  if (reported && shared->report) {
    std::string failure = *shared->report;
    // The thread still needs the mutex to set finished, so joining with the lock held would
    // deadlock.
    lock.unlock();
    shared->thread.join();
    return std::unexpected(std::move(failure));
  }
  lock.unlock();
  // The thread may be stuck in a call, so it is not joined. It keeps its own reference to the
  // state, and if it does bind later, it finds the stop request, removes the name and ends.
  shared->thread.detach();
  return std::unexpected(std::string("uninstall_pipe_start_timeout"));
}

UninstallExitWatcher::UninstallExitWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

UninstallExitWatcher::~UninstallExitWatcher() { stop(); }

void UninstallExitWatcher::stop() {
  // The destructor calls this again after an explicit stop, and a thread can be joined or detached
  // only once.
  if (stopped_) return;
  stopped_ = true;
  const std::uint64_t one = 1;
  (void)!::write(shared_->stop_fd, &one, sizeof one);
  std::unique_lock lock(shared_->mutex);
  const bool finished = shared_->changed.wait_for(lock, shared_->timings.stop, [&] { return shared_->finished; });
  lock.unlock();
  if (finished) {
    shared_->thread.join();
  } else {
    // Past the limit, on_request may still be running after stop() returns, so whatever it
    // captures must live on beyond the watcher.
    shared_->thread.detach();
  }
}

}  // namespace vpntolvek::platform
