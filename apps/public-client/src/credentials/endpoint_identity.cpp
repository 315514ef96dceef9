/*
 * Loads, creates or rotates a UUID kept as text in a registry value, and names the HKLM path in
 * its errors. The two functions that write create the key, take its lock and store through
 * store_new_id, while read_endpoint_id opens the key without creating or locking it. The lock is a
 * local variable held until return, so a lookup and the write that depends on it form one step for
 * other lock holders.
 */
#include "credentials/endpoint_identity.hpp"

#include <fmt/format.h>

#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::credentials {
namespace {

using platform::RegistryError;

base::Error registry_cause(const RegistryError& e) { return base::Error(e.message()); }

// Also used when the lock fails, so the attached cause is what tells the two failures apart.
std::unexpected<base::Error> open_or_create_failed(std::string_view subkey, const RegistryError& e) {
  return std::unexpected(
      base::Error(fmt::format("failed to open or create registry key HKLM\\{}", subkey), registry_cause(e)));
}

std::unexpected<base::Error> read_failed(std::string_view subkey, base::Error cause) {
  return std::unexpected(
      base::Error(fmt::format("failed to read HKLM\\{}\\{}", subkey, kEndpointIdValueName), std::move(cause)));
}

// The error names the location but leaves out the stored text.
base::Result<base::Uuid> parse_endpoint_id(std::string_view subkey, std::string_view text) {
  auto id = base::parse_uuid(text);
  if (!id) {
    return std::unexpected(base::Error(fmt::format("invalid endpoint id at HKLM\\{}\\{}: {}", subkey,
                                                   kEndpointIdValueName, "value is not a valid UUID")));
  }
  return *id;
}

// The id is returned only after its write succeeded, so no caller goes on with an id that was not
// stored. Both callers hold the key's lock.
base::Result<base::Uuid> store_new_id(const platform::RegistryKey& key, std::string_view subkey) {
  const base::Uuid id = base::Uuid::random_v4();
  if (auto w = key.write_value(kEndpointIdValueName, platform::RegistryValue::string(id.canonical())); !w) {
    return std::unexpected(base::Error(
        fmt::format("failed to write endpoint id to HKLM\\{}\\{}", subkey, kEndpointIdValueName), registry_cause(w.error())));
  }
  return id;
}

}  // namespace

platform::Registry system_registry() { return platform::Registry(platform::system_root()); }

std::expected<base::Uuid, EndpointIdError> load_or_create_endpoint_id(const platform::Registry& registry,
                                                                      std::string_view subkey, std::stop_token stop) {
  auto key = registry.create_key(subkey);
  if (!key) return open_or_create_failed(subkey, key.error());
  // Locked before the read: of two processes starting on an empty key, the second waits and then
  // finds the first one's id instead of writing its own.
  auto lock = key->lock(std::move(stop));
  if (!lock) {
    auto failed = open_or_create_failed(subkey, lock.error());
    if (lock.error().kind == RegistryError::Kind::Stopped) return std::unexpected(EndpointIdError::stopped(failed.error()));
    return failed;
  }
  auto value = key->read_value(kEndpointIdValueName);
  if (!value) {
    // Only a missing value leads to a new id. After any other read failure an id may still be
    // stored, and replacing it would change the identity.
    if (value.error().kind == RegistryError::Kind::NotFound) return store_new_id(*key, subkey);
    return read_failed(subkey, registry_cause(value.error()));
  }
  auto text = value->as_string();
  // read_endpoint_id reports this same state as an error, since it may not write.
  if (!text) return store_new_id(*key, subkey);
  return parse_endpoint_id(subkey, *text);
}

base::Result<std::optional<base::Uuid>> read_endpoint_id(const platform::Registry& registry,
                                                         std::string_view subkey) {
  auto key = registry.open_key(subkey);
  if (!key) {
    // A missing key and a missing value give the same empty result.
    if (key.error().kind == RegistryError::Kind::NotFound) return std::optional<base::Uuid>{};
    return std::unexpected(
        base::Error(fmt::format("failed to open registry key HKLM\\{}", subkey), registry_cause(key.error())));
  }
  auto value = key->read_value(kEndpointIdValueName);
  if (!value) {
    if (value.error().kind == RegistryError::Kind::NotFound) return std::optional<base::Uuid>{};
    return read_failed(subkey, registry_cause(value.error()));
  }
  auto text = value->as_string();
  if (!text) {
    return read_failed(subkey, base::Error(fmt::format("registry value has type {}, not a string",
                                                       platform::registry_type_name(value->type))));
  }
  auto id = parse_endpoint_id(subkey, *text);
  if (!id) return std::unexpected(std::move(id).error());
  return std::optional<base::Uuid>(*id);
}

base::Result<base::Uuid> write_endpoint_id(const platform::Registry& registry, std::string_view subkey) {
  auto key = registry.create_key(subkey);
  if (!key) return open_or_create_failed(subkey, key.error());
  // Taken without a stop token, so the caller cannot cancel this wait. The lock keeps the write
  // from landing between the read and the write of load_or_create_endpoint_id.
  auto lock = key->lock();
  if (!lock) return open_or_create_failed(subkey, lock.error());
  // The old value is not read first, so one that is unreadable or no UUID is replaced as well.
  return store_new_id(*key, subkey);
}

}  // namespace vpntolvek::credentials
