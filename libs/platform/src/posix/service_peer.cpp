/*
 * Checks that the process serving a socket is the main process of a named systemd unit, runs as
 * root and belongs to no audit session. The check runs two full passes and accepts only if both
 * succeed with the same pid. Each pass pins the peer, then reads its session and asks the service
 * manager between two readings of its start time. The systemd manager answers over a short-lived
 * D-Bus connection, with a watcher thread that cancels the question when its time is up. Each
 * failure carries a kind that separates a wrong peer from one that changed, a stopped service and
 * a failed query.
 */
#include "vpntolvek/platform/service_peer.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "pinned_peer.hpp"
#include "vpntolvek/platform/peer_identity.hpp"

namespace vpntolvek::platform {
namespace {

// One question to the service manager, from finding the bus to the last
// answer: the two passes together stay within the desktop connection's
// 5 s handshake limit.
constexpr std::chrono::milliseconds kQuestionLimit{2000};
constexpr const char* kSystemd = "org.freedesktop.systemd1";

using Kind = ServicePeerError::Kind;

std::unexpected<ServicePeerError> refuse(Kind kind) { return std::unexpected(ServicePeerError{kind, {}, {}}); }
std::unexpected<ServicePeerError> bus_error(std::string detail) {
  return std::unexpected(ServicePeerError{Kind::Bus, {}, std::move(detail)});
}

// The question's own connection is closed on every path: its messages stop
// at once rather than when GDBus's worker thread lets the last reference go.
struct Closing {
  void operator()(GDBusConnection* bus) const {
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
};
struct VariantDrop {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorDrop {
  void operator()(GError* e) const { g_error_free(e); }
};
using Variant = std::unique_ptr<GVariant, VariantDrop>;

// Takes ownership of `raw`, which may be null; the text is copied out before the error is freed.
std::string take_message(GError* raw) {
  std::unique_ptr<GError, ErrorDrop> e(raw);
  return e && e->message ? e->message : "unknown D-Bus failure";
}

// Cancels the question's cancellable when its time is up. GDBus bounds a
// method call by its own timeout, but not finding the bus, connecting and
// authenticating: a listener that accepts and stays silent would hold the
// caller for ever.
class Deadline {
 public:
  // The thread starts in the body, not in the initialiser list, so every member it reads is
  // already built.
  explicit Deadline(std::chrono::milliseconds limit)
      : until_(std::chrono::steady_clock::now() + limit), cancellable_(g_cancellable_new()) {
    try {
      watcher_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // The wait returns false only if the time ran out with `done_` still unset; a question
        // that ends early is not cancelled.
        if (!done_changed_.wait_until(lock, until_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      g_cancellable_cancel(cancellable_);  // no time can be kept: the question is not asked
    }
  }
  // The join comes before the unref because the watcher may still be cancelling the object.
  // Setting `done_` under the lock keeps the wake-up from being lost between the watcher's test
  // and its wait.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // What is left for one call, at least 1 ms (GDBus reads 0 as "no limit"
  // of its own; the cancellable still ends it).
  int remaining_ms() const {
    // With 350.9 ms left this gives 350; with 0.4 ms left, or 20 ms overdue, it gives 1.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, kQuestionLimit.count()));
  }

 private:
  std::chrono::steady_clock::time_point until_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

// GDBus takes over the floating `args` and turns a reply of another type than `reply_type` into an
// error. `no_such_unit` is written only when the bus returned an error reply, so the caller must
// set it to false first.
std::expected<Variant, ServicePeerError> call(GDBusConnection* bus, const Deadline& deadline, const char* path,
                                              const char* interface, const char* method, GVariant* args,
                                              const char* reply_type, bool* no_such_unit = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kSystemd, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                deadline.remaining_ms(), deadline.cancellable(), &error);
  if (!reply) {
    if (no_such_unit && error && g_dbus_error_is_remote_error(error)) {
      gchar* name = g_dbus_error_get_remote_error(error);
      *no_such_unit = name && std::string_view(name) == "org.freedesktop.systemd1.NoSuchUnit";
      g_free(name);
    }
    return bus_error(take_message(error));
  }
  return Variant(reply);
}

// The reply wraps the value in a variant. `inner` gets a reference of its own and outlives the
// reply; its type is not checked here, so the caller must do that before reading it.
std::expected<Variant, ServicePeerError> property(GDBusConnection* bus, const Deadline& deadline, const char* path,
                                                  const char* interface, const char* name) {
  auto reply = call(bus, deadline, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

class SystemdServiceManager final : public ServiceManager {
 public:
  std::expected<std::uint32_t, ServicePeerError> running_main_pid(std::string_view unit) const override {
    // Declared before the connection, so it is destroyed after it and the cancellable lasts as
    // long as the bus is in use.
    const Deadline deadline(kQuestionLimit);
    GError* error = nullptr;
    // A connection of its own for each question: the address is read anew
    // and nothing is shared with other users of the bus in this process.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, deadline.cancellable(), &error);
    if (!address) return bus_error(take_message(error));
    GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &error);
    g_free(address);
    if (!raw) return bus_error(take_message(error));
    std::unique_ptr<GDBusConnection, Closing> bus(raw);
    // Losing this connection must surface as an error from the call, not end the process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    const std::string name(unit);
    bool no_such_unit = false;
    auto got = call(bus.get(), deadline, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "GetUnit",
                    g_variant_new("(s)", name.c_str()), "(o)", &no_such_unit);
    if (!got) {
      // systemd has no such unit loaded, which counts as not running rather than as a failed
      // query.
      if (no_such_unit) return refuse(Kind::NotRunning);
      return std::unexpected(got.error());
    }
    const gchar* path = nullptr;
    // "&o" only borrows the string from the reply, so it is copied before further use.
    g_variant_get(got->get(), "(&o)", &path);
    const std::string unit_path(path);

    auto state = property(bus.get(), deadline, unit_path.c_str(), "org.freedesktop.systemd1.Unit", "ActiveState");
    if (!state) return std::unexpected(state.error());
    if (!g_variant_is_of_type(state->get(), G_VARIANT_TYPE_STRING)) return bus_error("ActiveState is not a string");
    // Other states, such as "activating" or "reloading", are refused too.
    if (std::string_view(g_variant_get_string(state->get(), nullptr)) != "active") return refuse(Kind::NotRunning);

    auto pid = property(bus.get(), deadline, unit_path.c_str(), "org.freedesktop.systemd1.Service", "MainPID");
    if (!pid) return std::unexpected(pid.error());
    if (!g_variant_is_of_type(pid->get(), G_VARIANT_TYPE_UINT32)) return bus_error("MainPID is not a uint32");
    const std::uint32_t main_pid = g_variant_get_uint32(pid->get());
    // systemd reports 0 when the unit has no main process.
    if (main_pid == 0) return refuse(Kind::NotRunning);
    return main_pid;
  }
};

// One pass: the pinned peer's pid, when it is root outside any session and
// the unit's main process, all read between two readings of its start time.
std::expected<std::uint32_t, ServicePeerError> one_pass(int fd, std::string_view unit, const ServiceManager& manager) {
  // `pinned` holds the pidfd until the pass ends, so `exited` keeps asking about this very process
  // even if its pid number is reused.
  auto pinned = detail::pin_peer(fd);
  if (!pinned) {
    switch (pinned.error().kind) {
      case PeerIdentityError::Kind::System:
        return std::unexpected(ServicePeerError{Kind::System, pinned.error().error, {}});
      case PeerIdentityError::Kind::NotLocalInteractive:
      case PeerIdentityError::Kind::NoLoginManager:
      // These kinds concern login sessions and say nothing about a service, so they count as a
      // peer that does not fit.
      case PeerIdentityError::Kind::LoginManagerFailed: return refuse(Kind::Mismatch);
      case PeerIdentityError::Kind::ProcessChanged: return refuse(Kind::Changed);
    }
  }
  const auto pid = static_cast<std::uint32_t>(pinned->cred.pid);
  const int pidfd = pinned->pidfd.get();
  // A process that exits during the reads shows up as ENOENT or ESRCH, or through its pidfd. That
  // is a changed peer; any other error is passed on as a system failure.
  auto gone_or = [&](const SystemError& e) -> std::unexpected<ServicePeerError> {
    if (detail::exited(pidfd) || e.code == ENOENT || e.code == ESRCH) return refuse(Kind::Changed);
    return std::unexpected(ServicePeerError{Kind::System, e, {}});
  };
  auto started = process_start_time(pid);
  if (!started) return gone_or(started.error());
  auto session = process_audit_session(pid);
  if (!session) return gone_or(session.error());
  auto main_pid = manager.running_main_pid(unit);
  if (!main_pid) return std::unexpected(main_pid.error());
  // The session and the unit were looked up by pid number. An unchanged start time shows that the
  // number still meant the same process throughout.
  auto again = process_start_time(pid);
  if (!again) return gone_or(again.error());
  // Tested before the comparison below: if the process changed, the values may describe two
  // processes, and calling that a mismatch would mislead.
  if (*again != *started || detail::exited(pidfd)) return refuse(Kind::Changed);
  // Peer pid 812 with uid 0, no audit session and main pid 812 passes; with main pid 840 it is a
  // mismatch.
  if (pinned->cred.uid != 0 || *session != kUnsetAuditSession || *main_pid != pid) return refuse(Kind::Mismatch);
  return pid;
}

}  // namespace

std::string ServicePeerError::message() const {
  switch (kind) {
    case Kind::System: return error.message();
    case Kind::Bus: return "the service manager could not be asked: " + detail;
    case Kind::NotRunning: return "service is not running";
    case Kind::Mismatch: return "socket server does not match the service";
    case Kind::Changed: return "server identity changed during validation";
  }
  // Reached only if `kind` holds a value outside its enumerators; it then reads as a mismatch,
  // never as success.
  return "socket server does not match the service";
}

// Gives fixed words for all kinds but System, and leaves out the bus's own text in `detail`.
std::string ServicePeerError::diagnostic() const {
  switch (kind) {
    case Kind::System: return error.diagnostic();
    case Kind::Bus: return "Bus";
    case Kind::NotRunning: return "NotRunning";
    case Kind::Mismatch: return "Mismatch";
    case Kind::Changed: return "Changed";
  }
  return "Mismatch";
}

// Built on the first call, which the language makes thread-safe. The object has no fields, so
// callers can share it.
const ServiceManager& system_service_manager() {
  static const SystemdServiceManager manager;
  return manager;
}

std::expected<void, ServicePeerError> validate_service_peer(int fd, std::string_view unit,
                                                            const ServiceManager& manager) {
  auto first = one_pass(fd, unit, manager);
  if (!first) return std::unexpected(first.error());
  // Starts from the socket again, with a new pidfd and a new question, so nothing from the first
  // pass is reused but the pid it is compared with.
  auto second = one_pass(fd, unit, manager);
  if (!second) return std::unexpected(second.error());
  if (*first != *second) return refuse(Kind::Changed);
  return {};
}

}  // namespace vpntolvek::platform
