// The login manager's answer about one process, over the system bus.

#include <chrono>
#include <string>

#include "system_bus.hpp"
#include "vpntolvek/platform/peer_identity.hpp"

namespace vpntolvek::platform {
namespace {

using detail::BusFailure;
using detail::SystemBus;

// The pipe's listener waits for this answer: a login manager that stops
// answering must not hold it for long.
constexpr std::chrono::seconds kLoginManagerLimit{2};
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

std::unexpected<LoginManagerError> failed(std::string detail) {
  return std::unexpected(LoginManagerError{LoginManagerError::Kind::Failed, std::move(detail)});
}
std::unexpected<LoginManagerError> absent(std::string detail) {
  return std::unexpected(LoginManagerError{LoginManagerError::Kind::Absent, std::move(detail)});
}

// Nobody answering for the login manager, told from an answer that is an
// error.
std::unexpected<LoginManagerError> from_bus(const BusFailure& failure) {
  using Kind = BusFailure::Kind;
  switch (failure.kind) {
    case Kind::Unreachable: return absent("no system bus: " + failure.message);
    // The text repeats the value of kLoginManagerLimit by hand, so the two have to change
    // together.
    case Kind::NoAnswer: return absent("no answer within 2 s");
    case Kind::Remote:
      // With these two names the bus itself says that nobody holds the service name; other remote
      // errors count as an answer and become Failed.
      if (failure.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          failure.name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return absent("org.freedesktop.login1 is not on the system bus");
      }
      return failed(failure.name + ": " + failure.message);
    case Kind::Malformed: return failed(failure.message);
    // Not the login manager's absence: nobody is let through for it.
    case Kind::Local: return failed(failure.message);
  }
  return failed(failure.message);
}

// Each lookup opens a bus connection of its own and drops it on return, so the shared instance
// keeps no state between calls.
class Login1Sessions final : public LoginSessions {
 public:
  // An empty optional means the login manager answered that the process belongs to no session; an
  // error means the question stayed open.
  std::expected<std::optional<LoginSession>, LoginManagerError> session_of(std::uint32_t pid) const override {
    // The limit becomes one point in time before connecting; the calls below pass no limit of
    // their own.
    auto bus = SystemBus::connect(SystemBus::Clock::now() + kLoginManagerLimit);
    if (!bus) return from_bus(bus.error());
    auto found = bus->call(kLogin1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", pid); });
    if (!found) {
      // Has to be told apart before from_bus(), which would turn this ordinary answer into Failed.
      if (found.error().kind == BusFailure::Kind::Remote &&
          found.error().name == "org.freedesktop.login1.NoSessionForPID") {
        return std::nullopt;
      }
      return from_bus(found.error());
    }
    const char* object = nullptr;
    // A read gives 0 when the message has nothing left and a negative value on error, so both
    // count as no path.
    if (sd_bus_message_read(found->get(), "o", &object) <= 0) return failed("GetSessionByPID gave no session path");
    const std::string path(object);

    LoginSession session;
    auto remote = bus->property(kLogin1, path.c_str(), kSessionInterface, "Remote", "b");
    if (!remote) return from_bus(remote.error());
    // sd-bus stores a D-Bus boolean as an int; a bool here would be too small for what it writes.
    int is_remote = 0;
    if (sd_bus_message_read(remote->get(), "b", &is_remote) <= 0) return failed("Remote could not be read");
    session.remote = is_remote != 0;

    auto session_class = bus->property(kLogin1, path.c_str(), kSessionInterface, "Class", "s");
    if (!session_class) return from_bus(session_class.error());
    const char* class_name = nullptr;
    if (sd_bus_message_read(session_class->get(), "s", &class_name) <= 0) return failed("Class could not be read");
    // The text belongs to the reply message, so it is copied while that message is still held.
    session.session_class = class_name;

    auto user = bus->property(kLogin1, path.c_str(), kSessionInterface, "User", "(uo)");
    if (!user) return from_bus(user.error());
    const char* user_path = nullptr;
    // The property is a pair of uid and object path. Both are read to match its signature, but
    // only the uid is kept.
    if (sd_bus_message_read(user->get(), "(uo)", &session.uid, &user_path) <= 0) return failed("User could not be read");
    return session;
  }
};

}  // namespace

const LoginSessions& system_login_sessions() {
  // Built on the first call, which the language guards against concurrent callers, and shared from
  // then on.
  static const Login1Sessions sessions;
  return sessions;
}

}  // namespace vpntolvek::platform
