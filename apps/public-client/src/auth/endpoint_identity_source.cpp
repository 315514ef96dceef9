/*
 * Builds the endpoint's identity from an id kept in the registry and the machine's host name.
 * `load_endpoint_identity` gives the detailed error, and `resolve_endpoint_identity` reduces each
 * failure to EndpointUnavailable.
 */
#include "auth/endpoint_identity_source.hpp"

#include <utility>

#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/host.hpp"

namespace vpntolvek::auth {
RegistryEndpointIdentitySource::RegistryEndpointIdentitySource(platform::Registry registry, std::string key,
                                                               HostName host_name, std::stop_token stop)
    : registry_(std::move(registry)), key_(std::move(key)), host_name_(std::move(host_name)), stop_(std::move(stop)) {
  // An empty `host_name` selects the platform's lookup, whose error becomes an empty optional.
  if (!host_name_) {
    host_name_ = []() -> std::optional<std::string> {
      auto name = platform::host_name();
      if (!name) return std::nullopt;
      return std::move(*name);
    };
  }
}

std::expected<EndpointIdentity, credentials::EndpointIdError> RegistryEndpointIdentitySource::load_endpoint_identity()
    const {
  auto id = credentials::load_or_create_endpoint_id(registry_, key_, stop_);
  if (!id) {
    // Remembered in a member because `resolve_endpoint_identity` drops the error that says so.
    if (id.error().stopped()) stopped_waiting_.store(true);
    return std::unexpected(std::move(id).error());
  }
  auto name = host_name_();
  // A name of nothing but white space is refused, yet an accepted name is returned untrimmed. The
  // id may already have been created by then, even though the call fails.
  if (!name || base::trim_white_space(*name).empty()) {
    return std::unexpected(credentials::EndpointIdError(base::Error("the machine's host name is unavailable")));
  }
  return EndpointIdentity{*id, std::move(*name)};
}

std::expected<EndpointIdentity, BrowserAuthorizationError> RegistryEndpointIdentitySource::resolve_endpoint_identity()
    const {
  auto identity = load_endpoint_identity();
  if (!identity) return std::unexpected(BrowserAuthorizationError(BrowserAuthorizationError::Kind::EndpointUnavailable));
  return std::move(*identity);
}

}  // namespace vpntolvek::auth
