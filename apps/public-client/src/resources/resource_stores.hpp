#pragma once
// The three resource state stores over the protected files of `state/`:
// the desired-state cache, the restriction list and the management files
// (cache and journal). Each store is bound to the machine's endpoint id,
// holds no document in memory, and is handed to its owner behind its
// interface so that another implementation can take its place.
//
// Loads and saves are blocking file operations; the async owners call them
// through `spawn_blocking`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "credentials/protected_state.hpp"
#include "paths/client_paths.hpp"
#include "resources/desired_state_document.hpp"
#include "resources/management_cache_document.hpp"
#include "resources/management_journal_document.hpp"
#include "resources/restriction_document.hpp"
#include "resources/store_errors.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::resources {

inline constexpr std::string_view kDesiredStateFileName = "resource-desired-state.v1";
inline constexpr std::string_view kRestrictionFileName = "resource-restrictions.v1";
inline constexpr std::string_view kManagementCacheFileName = "resource-management-cache.v1";
inline constexpr std::string_view kManagementJournalFileName = "resource-management-journal.v1";
inline constexpr std::string_view kManagementJournalQuarantineName = "resource-management-journal.v1.quarantined";

inline constexpr std::string_view kDesiredStateTempTag = "resource-cache";
inline constexpr std::string_view kRestrictionTempTag = "resource-restrictions";
inline constexpr std::string_view kManagementCacheTempTag = "resource-management-cache";
inline constexpr std::string_view kManagementJournalTempTag = "resource-management-journal";

// Mixed into the data protection: a file sealed under one cannot be opened under another.
inline constexpr std::string_view kRestrictionLabel = "vpntolvek.resource-restrictions.v1";
inline constexpr std::string_view kManagementCacheLabel = "vpntolvek.resource-management-cache.v1";
inline constexpr std::string_view kManagementJournalLabel = "vpntolvek.resource-management-journal.v1";

// Largest plaintext written and largest protected file, per file.
inline constexpr std::size_t kDesiredStatePlaintextLimit = 262'144;
inline constexpr std::size_t kDesiredStateProtectedLimit = 327'680;
inline constexpr std::size_t kRestrictionPlaintextLimit = 1'048'576;
inline constexpr std::size_t kRestrictionProtectedLimit = 2'097'152;
inline constexpr std::size_t kManagementPlaintextLimit = 2'097'152;
inline constexpr std::size_t kManagementProtectedLimit = 4'194'304;

// One protected file of a store, fixed when the store is opened.
struct ResourceFileDescriptor {
  std::filesystem::path file;
  std::filesystem::path product_data_dir;
  std::optional<std::vector<std::uint8_t>> purpose_label;
  std::size_t max_plaintext_bytes = 0;
  std::size_t max_protected_bytes = 0;
  base::Uuid endpoint_id;
  std::string_view temp_tag;
};

template <class T, class E>
using StoreOutcome = std::expected<T, E>;

class ResourceCacheStore {
 public:
  virtual ~ResourceCacheStore() = default;
  // None when there is no file.
  virtual StoreOutcome<std::optional<ResourceCacheEnvelope>, ResourceCacheError> load() = 0;
  virtual StoreOutcome<void, ResourceCacheError> save(const ResourceCacheEnvelope& envelope) = 0;
};
using ResourceDesiredStateStore = ResourceCacheStore;

class ResourceRestrictionStore {
 public:
  virtual ~ResourceRestrictionStore() = default;
  // No file gives an empty list for the store's endpoint id.
  virtual StoreOutcome<ResourceRestrictionEnvelope, ResourceRestrictionStoreError> load() = 0;
  virtual StoreOutcome<void, ResourceRestrictionStoreError> save(const ResourceRestrictionEnvelope& envelope) = 0;
};

class ResourceManagementStore {
 public:
  virtual ~ResourceManagementStore() = default;
  virtual StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, ResourceManagementStoreError> load_cache() = 0;
  virtual StoreOutcome<void, ResourceManagementStoreError> save_cache(const ResourceManagementCacheEnvelope& e) = 0;
  virtual StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, ResourceManagementStoreError>
  load_journal() = 0;
  virtual StoreOutcome<void, ResourceManagementStoreError> save_journal(const ResourceManagementJournalEnvelope& e) = 0;
  // Moves an unreadable journal out of the way (to
  // "resource-management-journal.v1.quarantined", replacing an older copy;
  // a link or directory is moved, not followed). False when there was none.
  virtual StoreOutcome<bool, ResourceManagementStoreError> set_aside_journal() = 0;
};

// Opening checks the endpoint id (nil: `InvalidEnvelope`) and the state
// layout (`ProtectedStore`); no file is read, created or locked.
StoreOutcome<std::unique_ptr<ResourceCacheStore>, ResourceCacheError> open_resource_desired_state_store(
    const paths::ClientPaths& paths, const base::Uuid& endpoint_id,
    credentials::StateEnvironment environment = credentials::StateEnvironment::system());
StoreOutcome<std::unique_ptr<ResourceRestrictionStore>, ResourceRestrictionStoreError>
open_resource_restriction_store(const paths::ClientPaths& paths, const base::Uuid& endpoint_id,
                                credentials::StateEnvironment environment = credentials::StateEnvironment::system());
StoreOutcome<std::unique_ptr<ResourceManagementStore>, ResourceManagementStoreError>
open_resource_management_store(const paths::ClientPaths& paths, const base::Uuid& endpoint_id,
                               credentials::StateEnvironment environment = credentials::StateEnvironment::system());

}  // namespace vpntolvek::resources
