#pragma once
// How one tunnel session ended, as the transport supervisor branches on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vpntolvek::tunnel {

// Why a session failed for good: our own data was unusable, or a rule of the
// protocol was broken. The message form is the diagnostic name.
enum class FatalProtocolDetail : std::uint8_t { InvalidLocalPayload, ProtocolInvariant };

std::string_view diagnostic_name(FatalProtocolDetail detail);

// The kind of a transient transport failure; the text is its wire name.
enum class TransportErrorCategory : std::uint8_t { Network, ServerUnavailable, HeartbeatTimeout };

std::string_view diagnostic_name(TransportErrorCategory category);  // "Network"
std::string_view wire_name(TransportErrorCategory category);        // "network"

namespace outcome {
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Transient {
  TransportErrorCategory category;
  bool operator==(const Transient&) const = default;
};
struct RefreshAccess {
  bool operator==(const RefreshAccess&) const = default;
};
struct ReauthRequired {
  bool operator==(const ReauthRequired&) const = default;
};
struct UpdateRequired {
  bool operator==(const UpdateRequired&) const = default;
};
struct FatalProtocol {
  FatalProtocolDetail detail;
  bool operator==(const FatalProtocol&) const = default;
};
}  // namespace outcome

// In declaration order.
using TunnelSessionOutcome = std::variant<outcome::Shutdown, outcome::Transient, outcome::RefreshAccess,
                                          outcome::ReauthRequired, outcome::UpdateRequired, outcome::FatalProtocol>;

// "Shutdown", "Transient(Network)", "FatalProtocol(InvalidLocalPayload)".
std::string diagnostic(const TunnelSessionOutcome& outcome);

}  // namespace vpntolvek::tunnel
