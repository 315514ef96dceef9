/*
 * Opens the resource stores and carries documents between envelopes and protected files. Each open
 * function checks the endpoint id and the state layout, then fixes path, label, limits and temp
 * tag in a descriptor. A load goes from the protected file through a document reader to an
 * envelope; a save goes back through the matching writer, and both hand over the store's own
 * endpoint id. The shared helpers take the error type as a template parameter, so each store
 * reports failures in its own type.
 */
#include "resources/resource_stores.hpp"

#include <string>
#include <utility>

#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::resources {
namespace {

namespace fs = std::filesystem;
using credentials::ProtectedStateConfig;
using credentials::StateEnvironment;

// The bytes are exactly those of the view, with no terminating zero, so the label's length is part
// of what the protection sees.
std::vector<std::uint8_t> label_bytes(std::string_view label) { return {label.begin(), label.end()}; }

// `temp_tag` stays a view into the caller's text, so `tag` must outlive the store; the callers
// below pass constants with static lifetime. The label, by contrast, is copied into bytes.
ResourceFileDescriptor descriptor(const paths::ClientPaths& paths, std::string_view file_name,
                                  std::optional<std::string_view> label, std::size_t max_plaintext,
                                  std::size_t max_protected, const base::Uuid& endpoint_id, std::string_view tag) {
  ResourceFileDescriptor d;
  d.file = paths.state_dir() / file_name;
  d.product_data_dir = paths.data_dir;
  // Without a label `purpose_label` stays empty, which is distinct from a label of zero bytes.
  if (label) d.purpose_label = label_bytes(*label);
  d.max_plaintext_bytes = max_plaintext;
  d.max_protected_bytes = max_protected;
  d.endpoint_id = endpoint_id;
  d.temp_tag = tag;
  return d;
}

// Built afresh for each file operation from the fixed descriptor. The root is the product data
// directory, not the directory of the file; file path, temp tag and endpoint id are not part of it
// and travel as separate arguments.
ProtectedStateConfig config_of(const ResourceFileDescriptor& d, const StateEnvironment& env) {
  ProtectedStateConfig c;
  c.root = d.product_data_dir;
  c.purpose_label = d.purpose_label;
  c.max_plaintext_bytes = d.max_plaintext_bytes;
  c.max_protected_bytes = d.max_protected_bytes;
  c.environment = env;
  return c;
}

// `Error` cannot be deduced from the arguments, so each caller names it. The nil test comes first:
// a nil id gives `InvalidEnvelope` even when the layout is bad too.
template <class Error>
std::expected<void, Error> check_open(const paths::ClientPaths& paths, const base::Uuid& endpoint_id) {
  if (endpoint_id.is_nil()) return std::unexpected(Error(Error::Kind::InvalidEnvelope));
  auto layout = credentials::check_state_layout(credentials::StatePaths::for_product_data_dir(paths.data_dir));
  if (!layout) return std::unexpected(Error::protected_store(layout.error()));
  return {};
}

// The plaintext lives in wiping storage from the read to the release, on every path.
template <class Envelope, class Error, class Read>
std::expected<std::optional<Envelope>, Error> load_file(const ResourceFileDescriptor& d, const StateEnvironment& env,
                                                        Read read) {
  // `plain` owns the buffer and must outlive the `read` call, which gets only a view into it.
  auto plain = credentials::read_protected_state_file(config_of(d, env), d.file);
  if (!plain) return std::unexpected(Error::protected_store(std::move(plain.error())));
  // A missing file is a success with an empty optional, so callers can tell "nothing stored yet"
  // from a file that failed to open or decode.
  if (!*plain) return std::optional<Envelope>{};
  // The reader gets the store's endpoint id as the expected one, and its error type must be
  // `Error`, since it is passed on unconverted.
  auto envelope = read((*plain)->view(), d.endpoint_id);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::optional<Envelope>(std::move(*envelope));
}

// Takes the writer's result as it is, error included, so a save can be written as one expression.
// A document that failed validation or encoding returns before the write, and the stored file is
// not touched.
template <class Error>
std::expected<void, Error> save_file(const ResourceFileDescriptor& d, const StateEnvironment& env,
                                     std::expected<std::string, Error> document) {
  if (!document) return std::unexpected(std::move(document.error()));
  // The order matters: the wipe clears the document's own bytes in place, so the secret has to be
  // built from them first. From here on the write uses `text` alone.
  base::SecretString text(*document);  // wiped when released
  base::secure_wipe(document->data(), document->size());
  auto written =
      credentials::write_protected_state_file(config_of(d, env), d.file, d.temp_tag, base::byte_span(text.view()));
  if (!written) return std::unexpected(Error::protected_store(std::move(written.error())));
  return {};
}

// Adds nothing to the shared helpers but the choice of reader and writer; a missing file is passed
// on as an empty optional.
class ProtectedCacheStore final : public ResourceCacheStore {
 public:
  ProtectedCacheStore(ResourceFileDescriptor d, StateEnvironment env) : d_(std::move(d)), env_(std::move(env)) {}
  StoreOutcome<std::optional<ResourceCacheEnvelope>, ResourceCacheError> load() override {
    return load_file<ResourceCacheEnvelope, ResourceCacheError>(d_, env_, read_desired_state_document);
  }
  // The writer gets the id fixed at opening, not the one in the envelope, so the two can be
  // compared.
  StoreOutcome<void, ResourceCacheError> save(const ResourceCacheEnvelope& envelope) override {
    return save_file(d_, env_, write_desired_state_document(envelope, d_.endpoint_id));
  }

 private:
  ResourceFileDescriptor d_;
  StateEnvironment env_;
};

// Differs from the cache store in its load: callers get a list in either case and need no branch
// for a missing file.
class ProtectedRestrictionStore final : public ResourceRestrictionStore {
 public:
  ProtectedRestrictionStore(ResourceFileDescriptor d, StateEnvironment env) : d_(std::move(d)), env_(std::move(env)) {}
  StoreOutcome<ResourceRestrictionEnvelope, ResourceRestrictionStoreError> load() override {
    auto loaded = load_file<ResourceRestrictionEnvelope, ResourceRestrictionStoreError>(d_, env_,
                                                                                         read_restriction_document);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The first dereference opens the expected, the second the optional.
    if (*loaded) return std::move(**loaded);
    // `empty` returns an expected of its own, so its check can still fail the load; a nil id, its
    // one cause here, was ruled out at opening. Nothing is written: the file first appears with a
    // save.
    return ResourceRestrictionEnvelope::empty(d_.endpoint_id);
  }
  StoreOutcome<void, ResourceRestrictionStoreError> save(const ResourceRestrictionEnvelope& envelope) override {
    return save_file(d_, env_, write_restriction_document(envelope, d_.endpoint_id));
  }

 private:
  ResourceFileDescriptor d_;
  StateEnvironment env_;
};

// Keeps two independent files under one environment. Cache and journal have their own name, label
// and temp tag, and no call here writes both, so saving one leaves the other as it was.
class ProtectedManagementStore final : public ResourceManagementStore {
 public:
  ProtectedManagementStore(ResourceFileDescriptor cache, ResourceFileDescriptor journal, StateEnvironment env)
      : cache_(std::move(cache)), journal_(std::move(journal)), env_(std::move(env)) {}

  StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, ResourceManagementStoreError> load_cache() override {
    return load_file<ResourceManagementCacheEnvelope, ResourceManagementStoreError>(cache_, env_,
                                                                                    read_management_cache_document);
  }
  StoreOutcome<void, ResourceManagementStoreError> save_cache(const ResourceManagementCacheEnvelope& e) override {
    return save_file(cache_, env_, write_management_cache_document(e, cache_.endpoint_id));
  }
  // An unreadable journal comes back as an error, not as an empty optional; the caller decides
  // whether to call `set_aside_journal`.
  StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, ResourceManagementStoreError> load_journal()
      override {
    return load_file<ResourceManagementJournalEnvelope, ResourceManagementStoreError>(
        journal_, env_, read_management_journal_document);
  }
  StoreOutcome<void, ResourceManagementStoreError> save_journal(const ResourceManagementJournalEnvelope& e) override {
    return save_file(journal_, env_, write_management_journal_document(e, journal_.endpoint_id));
  }
  // Works on the file without decoding it, so it can be used on a journal that `load_journal`
  // rejects. The cache file is not involved.
  StoreOutcome<bool, ResourceManagementStoreError> set_aside_journal() override {
    auto moved = credentials::quarantine_protected_state_file(config_of(journal_, env_), journal_.file,
                                                              kManagementJournalQuarantineName);
    if (!moved) return std::unexpected(ResourceManagementStoreError::protected_store(std::move(moved.error())));
    return *moved;
  }

 private:
  ResourceFileDescriptor cache_;
  ResourceFileDescriptor journal_;
  StateEnvironment env_;
};

}  // namespace

// The one store opened without a label. Its protected file may reach 327,680 bytes for at most
// 262,144 of plaintext, a margin of 65,536.
StoreOutcome<std::unique_ptr<ResourceCacheStore>, ResourceCacheError> open_resource_desired_state_store(
    const paths::ClientPaths& paths, const base::Uuid& endpoint_id, StateEnvironment environment) {
  // The check must pass before a store exists, so the stores' own methods do not test the id
  // again.
  if (auto r = check_open<ResourceCacheError>(paths, endpoint_id); !r) return std::unexpected(r.error());
  return std::make_unique<ProtectedCacheStore>(
      descriptor(paths, kDesiredStateFileName, std::nullopt, kDesiredStatePlaintextLimit, kDesiredStateProtectedLimit,
                 endpoint_id, kDesiredStateTempTag),
      std::move(environment));
}

// Unlike the desired-state store this one passes a label, so the file is bound to this purpose.
// The limits are 1,048,576 bytes of plaintext and 2,097,152 protected.
StoreOutcome<std::unique_ptr<ResourceRestrictionStore>, ResourceRestrictionStoreError>
open_resource_restriction_store(const paths::ClientPaths& paths, const base::Uuid& endpoint_id,
                                StateEnvironment environment) {
  if (auto r = check_open<ResourceRestrictionStoreError>(paths, endpoint_id); !r) return std::unexpected(r.error());
  return std::make_unique<ProtectedRestrictionStore>(
      descriptor(paths, kRestrictionFileName, kRestrictionLabel, kRestrictionPlaintextLimit,
                 kRestrictionProtectedLimit, endpoint_id, kRestrictionTempTag),
      std::move(environment));
}

// Either both files get their descriptors or no store is returned.
StoreOutcome<std::unique_ptr<ResourceManagementStore>, ResourceManagementStoreError>
open_resource_management_store(const paths::ClientPaths& paths, const base::Uuid& endpoint_id,
                               StateEnvironment environment) {
  // The layout check runs once for each of the two files.
  for (int file = 0; file < 2; ++file) {
    if (auto r = check_open<ResourceManagementStoreError>(paths, endpoint_id); !r) return std::unexpected(r.error());
  }
  // Both descriptors have the same type, so a swap would compile: the cache comes first, the
  // journal second. They share the limits and differ in name, label and temp tag.
  return std::make_unique<ProtectedManagementStore>(
      descriptor(paths, kManagementCacheFileName, kManagementCacheLabel, kManagementPlaintextLimit,
                 kManagementProtectedLimit, endpoint_id, kManagementCacheTempTag),
      descriptor(paths, kManagementJournalFileName, kManagementJournalLabel, kManagementPlaintextLimit,
                 kManagementProtectedLimit, endpoint_id, kManagementJournalTempTag),
      std::move(environment));
}

}  // namespace vpntolvek::resources
