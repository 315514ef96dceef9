#pragma once
// The endpoint id: a random UUID naming this installation, kept in the
// machine registry (so it survives reinstallation) as the string value
// "EndpointId" of HKLM\SOFTWARE\VpnTolvek\WindowsClient (or the configured key).

#include <optional>
#include <string_view>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/registry.hpp"

namespace vpntolvek::credentials {

inline constexpr std::string_view kDefaultRegistryKey = "SOFTWARE\\VpnTolvek\\WindowsClient";
inline constexpr std::string_view kEndpointIdValueName = "EndpointId";

// Returns the stored id, or creates, stores and returns a new one when the
// value is absent or not a string. Any other failure to read it is an error,
// and a value that is no UUID is never replaced here. Creation holds the
// key's lock, so processes starting together agree on one id.
base::Result<base::Uuid> load_or_create_endpoint_id(const platform::Registry& registry, std::string_view subkey);

// The stored id; none when the key or the value does not exist. Never creates.
base::Result<std::optional<base::Uuid>> read_endpoint_id(const platform::Registry& registry,
                                                         std::string_view subkey);

// Replaces the id with a fresh one (the rotation after a clone was detected).
base::Result<base::Uuid> write_endpoint_id(const platform::Registry& registry, std::string_view subkey);

// The machine registry under the current system root.
platform::Registry system_registry();

}  // namespace vpntolvek::credentials
