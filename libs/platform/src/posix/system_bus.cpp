/*
 * Opens a system bus connection with sd-bus and makes blocking method calls on it, all measured
 * against one deadline fixed at connect time. Connecting drives the handshake by hand so that it
 * can stop on time; each later call gets only what is left. Negative errno results and D-Bus error
 * replies both become a BusFailure, whose kind tells a late answer from a refusal or a local
 * shortage.
 */
#include "system_bus.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vpntolvek::platform::detail {
namespace {

using Kind = BusFailure::Kind;

// What is left of the deadline in microseconds; 0 once it has passed.
std::uint64_t remaining_usec(SystemBus::Clock::time_point deadline) {
  // Rounds up, so 300 ns left gives 1 and 0 is returned only when the deadline has been reached.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - SystemBus::Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

BusFailure from_errno(int r, const char* what) {
  // Accepts either sign; sd-bus returns -ETIMEDOUT, which becomes NoAnswer below.
  const int code = r < 0 ? -r : r;
  Kind kind = Kind::Unreachable;
  if (code == ETIMEDOUT) kind = Kind::NoAnswer;
  if (code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS) kind = Kind::Local;
  return BusFailure{kind, {}, std::string(what) + ": " + std::strerror(code)};
}

struct ErrorFree {
  void operator()(sd_bus_error* e) const { sd_bus_error_free(e); }
};

}  // namespace

std::expected<SystemBus, BusFailure> SystemBus::connect(Clock::time_point deadline) {
  sd_bus* raw = nullptr;
  // Starts the connect and the greeting without waiting for either.
  const int opened = sd_bus_open_system(&raw);
  if (opened < 0) return std::unexpected(from_errno(opened, "failed to connect to the system bus"));
  // `bus` owns the connection from here on, so every return below closes it or hands it over.
  SystemBus bus(raw, deadline);
  for (;;) {
    const int ready = sd_bus_is_ready(raw);
    if (ready > 0) return bus;
    if (ready < 0) return std::unexpected(from_errno(ready, "the system bus connection failed"));
    const int processed = sd_bus_process(raw, nullptr);
    if (processed < 0) return std::unexpected(from_errno(processed, "the system bus connection failed"));
    // Progress was made and more may be queued, so process again before sleeping.
    if (processed > 0) continue;
    const auto left = remaining_usec(deadline);
    if (left == 0) return std::unexpected(BusFailure{Kind::NoAnswer, {}, "the system bus did not answer in time"});
    // A wait that runs out is no error: the loop comes round and ends at the `left == 0` test.
    const int waited = sd_bus_wait(raw, left);
    if (waited < 0) return std::unexpected(from_errno(waited, "the system bus connection failed"));
  }
}

std::expected<Message, BusFailure> SystemBus::call(const char* destination, const char* path, const char* interface,
                                                   const char* method,
                                                   const std::function<int(sd_bus_message*)>& append) const {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, destination, path, interface, method);
  if (r < 0) return std::unexpected(from_errno(r, "failed to build a method call"));
  Message request(raw);
  // `r` carries the failure of either step; an empty `append` means a call without arguments.
  if (r = sd_bus_message_set_auto_start(raw, 0); r >= 0 && append) r = append(raw);
  if (r < 0) return std::unexpected(from_errno(r, "failed to build a method call"));
  const auto left = remaining_usec(deadline_);
  // Zero must not reach `sd_bus_call`, which reads it as its default timeout instead of no time.
  if (left == 0) return std::unexpected(BusFailure{Kind::NoAnswer, {}, "the deadline passed"});

  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Frees what the error holds, not the struct, which is on the stack. The failure below copies
  // the strings before this runs.
  std::unique_ptr<sd_bus_error, ErrorFree> drop(&error);
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus_, raw, left, &error, &reply);
  if (r >= 0) return Message(reply);
  // No-reply and timeout errors are left to the errno path, where ETIMEDOUT becomes NoAnswer
  // instead of Remote.
  if (sd_bus_error_is_set(&error) && !sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) &&
      !sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT)) {
    return std::unexpected(BusFailure{Kind::Remote, error.name, error.message ? error.message : ""});
  }
  return std::unexpected(from_errno(r, method));
}

std::expected<Message, BusFailure> SystemBus::property(const char* destination, const char* path,
                                                       const char* interface, const char* name,
                                                       const char* type) const {
  auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); });
  if (!reply) return std::unexpected(std::move(reply).error());
  // Entering the variant leaves the read position at the value itself. Zero (nothing to read) and
  // a negative result (such as another type) both count as malformed.
  if (sd_bus_message_enter_container(reply->get(), 'v', type) <= 0) {
    return std::unexpected(BusFailure{Kind::Malformed, {}, std::string(name) + " is not of type " + type});
  }
  return reply;
}

SystemBus::~SystemBus() {
  // Closed without flushing: the peer may be the one that stopped reading.
  if (bus_) sd_bus_close_unref(bus_);
}

// The source is left with null, so its destructor skips the close and the connection is closed
// once.
SystemBus::SystemBus(SystemBus&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), deadline_(other.deadline_) {}

}  // namespace vpntolvek::platform::detail
