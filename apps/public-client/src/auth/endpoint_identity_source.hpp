#pragma once
// This machine's endpoint id and display name, as sign-in, enrolment and the
// tunnel hello carry them.

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/browser_authorization_error.hpp"
#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/registry.hpp"

namespace vpntolvek::auth {

struct EndpointIdentity {
  base::Uuid endpoint_id;
  // As read from the system, not trimmed.
  std::string machine_display_name;
  bool operator==(const EndpointIdentity&) const = default;
};

class EndpointIdentitySource {
 public:
  virtual ~EndpointIdentitySource() = default;
  // Any failure is EndpointUnavailable; its cause is not kept.
  virtual std::expected<EndpointIdentity, BrowserAuthorizationError> resolve_endpoint_identity() const = 0;
};

// The configured registry key and the machine's host name.
class RegistryEndpointIdentitySource final : public EndpointIdentitySource {
 public:
  using HostName = std::function<std::optional<std::string>()>;

  // `host_name` defaults to the platform's host name. A request on `stop`
  // ends a wait for the registry key's lock that another process holds.
  RegistryEndpointIdentitySource(platform::Registry registry, std::string key, HostName host_name = {},
                                 std::stop_token stop = {});

  std::expected<EndpointIdentity, BrowserAuthorizationError> resolve_endpoint_identity() const override;
  // The same, with the loader's own error: `stopped()` tells a wait that the
  // stop request ended from a failure.
  std::expected<EndpointIdentity, credentials::EndpointIdError> load_endpoint_identity() const;
  // Whether a resolve, of any caller, ended because of the stop request; for
  // an owner that sees only EndpointUnavailable from a component it started.
  bool stopped_waiting() const { return stopped_waiting_.load(); }

 private:
  platform::Registry registry_;
  std::string key_;
  HostName host_name_;
  std::stop_token stop_;
  mutable std::atomic<bool> stopped_waiting_{false};
};

}  // namespace vpntolvek::auth
