#pragma once
// The endpoint id: a random UUID naming this installation, kept in the
// machine registry (so it survives reinstallation) as the string value
// "EndpointId" of HKLM\SOFTWARE\VpnTolvek\WindowsClient (or the configured key).

#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/stoppable_error.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/registry.hpp"

namespace vpntolvek::credentials {

inline constexpr std::string_view kDefaultRegistryKey = "SOFTWARE\\VpnTolvek\\WindowsClient";
inline constexpr std::string_view kEndpointIdValueName = "EndpointId";

// A failed load of the id; `stopped()` when the caller's stop request ended
// the wait for the key's lock, which another process held (nothing was read
// or written).
using EndpointIdError = base::StoppableError;

// Returns the stored id, or creates, stores and returns a new one when the
// value is absent or not a string. Any other failure to read it is an error,
// and a value that is no UUID is never replaced here. Creation holds the
// key's lock, so processes starting together agree on one id; while another
// holds it, a request on `stop` ends the wait at once (`stopped()`).
std::expected<base::Uuid, EndpointIdError> load_or_create_endpoint_id(const platform::Registry& registry,
                                                                      std::string_view subkey,
                                                                      std::stop_token stop = {});

// The stored id; none when the key or the value does not exist. Never creates.
base::Result<std::optional<base::Uuid>> read_endpoint_id(const platform::Registry& registry,
                                                         std::string_view subkey);

// Replaces the id with a fresh one (the rotation after a clone was detected).
base::Result<base::Uuid> write_endpoint_id(const platform::Registry& registry, std::string_view subkey);

// The machine registry under the current system root.
platform::Registry system_registry();

}  // namespace vpntolvek::credentials
