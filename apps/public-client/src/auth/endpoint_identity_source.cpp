#include "auth/endpoint_identity_source.hpp"

#include <utility>

#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/host.hpp"

namespace vpntolvek::auth {
RegistryEndpointIdentitySource::RegistryEndpointIdentitySource(platform::Registry registry, std::string key,
                                                               HostName host_name)
    : registry_(std::move(registry)), key_(std::move(key)), host_name_(std::move(host_name)) {
  if (!host_name_) {
    host_name_ = []() -> std::optional<std::string> {
      auto name = platform::host_name();
      if (!name) return std::nullopt;
      return std::move(*name);
    };
  }
}

std::expected<EndpointIdentity, BrowserAuthorizationError> RegistryEndpointIdentitySource::resolve_endpoint_identity()
    const {
  const auto unavailable = std::unexpected(BrowserAuthorizationError(BrowserAuthorizationError::Kind::EndpointUnavailable));
  auto id = credentials::load_or_create_endpoint_id(registry_, key_);
  if (!id) return unavailable;
  auto name = host_name_();
  if (!name || base::trim_white_space(*name).empty()) return unavailable;
  return EndpointIdentity{*id, std::move(*name)};
}

}  // namespace vpntolvek::auth
