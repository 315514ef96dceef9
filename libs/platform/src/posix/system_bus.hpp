#pragma once
// A connection of its own to the system D-Bus, made and used within one
// deadline: the connect, the authentication, the bus's greeting and every
// call count against it, so a bus or a service that stops answering costs
// the caller at most the time it gave.
//
//   auto bus = SystemBus::connect(SystemBus::Clock::now() + 2s);
//   auto reply = bus->call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
//                          "GetSessionByPID", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", pid); });
//
// sd-bus, not GDBus: GLib ends the process when it cannot get descriptors
// for a main context, which every synchronous GDBus call makes, and a
// process serving local clients may run short of descriptors at any time;
// sd-bus returns the error.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vpntolvek::platform::detail {

struct BusFailure {
  enum class Kind : std::uint8_t {
    Unreachable,  // no bus, nobody listening, or the connection broke
    NoAnswer,     // the deadline passed first
    Remote,       // an error reply; `name` is the D-Bus error name
    Malformed,    // a reply of another signature
    Local,        // this process could not make the call: out of descriptors or memory
  };
  Kind kind = Kind::Unreachable;
  std::string name;
  std::string message;
};

struct MessageDrop {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// A reply, read from where the last read stopped.
using Message = std::unique_ptr<sd_bus_message, MessageDrop>;

class SystemBus {
 public:
  using Clock = std::chrono::steady_clock;

  // The bus DBUS_SYSTEM_BUS_ADDRESS names when set, else the system's.
  static std::expected<SystemBus, BusFailure> connect(Clock::time_point deadline);

  // One method call, never starting a service that is not running;
  // `append` adds the arguments.
  std::expected<Message, BusFailure> call(const char* destination, const char* path, const char* interface,
                                          const char* method,
                                          const std::function<int(sd_bus_message*)>& append = {}) const;
  // One property, its value ready to read as `type`.
  std::expected<Message, BusFailure> property(const char* destination, const char* path, const char* interface,
                                              const char* name, const char* type) const;

  ~SystemBus();
  SystemBus(SystemBus&& other) noexcept;
  SystemBus& operator=(SystemBus&&) = delete;
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

 private:
  SystemBus(sd_bus* bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}

  sd_bus* bus_;
  Clock::time_point deadline_;
};

}  // namespace vpntolvek::platform::detail
