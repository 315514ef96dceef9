#pragma once
// This machine's endpoint id and display name, as sign-in, enrolment and the
// tunnel hello carry them.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/browser_authorization_error.hpp"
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

  // `host_name` defaults to the platform's host name.
  RegistryEndpointIdentitySource(platform::Registry registry, std::string key, HostName host_name = {});

  std::expected<EndpointIdentity, BrowserAuthorizationError> resolve_endpoint_identity() const override;

 private:
  platform::Registry registry_;
  std::string key_;
  HostName host_name_;
};

}  // namespace vpntolvek::auth
