#pragma once
// The protected `state` directory of the product data directory and the
// only code that opens, reads, writes or deletes files in it.
//
// Every operation opens the directory anew by a link-proof walk, secures it
// (root-owned, 0700, no ACLs), and checks before and after each critical step
// that the path still names the directory it opened: a directory swapped for
// another one, or for a link, makes the operation fail instead of writing
// elsewhere. Nothing is cached and nothing is logged here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/errors.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/platform/file_ops.hpp"

namespace vpntolvek::credentials {

template <class T = void>
using StoreResult = std::expected<T, CredentialStoreError>;

inline constexpr std::string_view kStateDirectoryName = "state";
inline constexpr std::string_view kCredentialFileName = "agent-credential.v1";
inline constexpr std::string_view kAttestationFileName = "credential-identity.v1";
inline constexpr std::string_view kRefreshOperationFileName = "agent-refresh-operation.v1";
inline constexpr std::string_view kRevocationFileName = "dralvex-revocation.v1";
// Where an undecodable revocation outbox is set aside.
inline constexpr std::string_view kRevocationQuarantineName = "dralvex-revocation.v1.quarantined";
inline constexpr std::string_view kIntentFileName = "dralvex-intent.v1";

// The locations of the state directory and of the credential file below the
// product data directory, as the product's paths resolve them.
struct StatePaths {
  std::filesystem::path product_data_dir;
  std::filesystem::path state_dir;
  std::filesystem::path credential_file;

  static StatePaths for_product_data_dir(const std::filesystem::path& root);
};

// The machine facilities the state files use: the file calls and the system
// root under which the machine key lives. Tests substitute both.
struct StateEnvironment {
  platform::FileOps* ops = &platform::real_file_ops();
  std::filesystem::path system_root;

  static StateEnvironment system();  // the real calls, the current system root
};

struct ProtectedStateConfig {
  std::filesystem::path root;  // the product data directory
  std::optional<std::vector<std::uint8_t>> purpose_label;
  std::size_t max_plaintext_bytes = 0;
  std::size_t max_protected_bytes = 0;
  StateEnvironment environment = StateEnvironment::system();
};

// The state directory is root/state and the credential file
// root/state/agent-credential.v1; anything else is InvalidPath.
StoreResult<> check_state_layout(const StatePaths& paths);

// An open, secured handle of the state directory.
class StateDirectory {
 public:
  platform::Fd fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  platform::FileOps& ops() const { return *ops_; }

 private:
  friend StoreResult<StateDirectory> open_state_directory(const StateEnvironment&, const std::filesystem::path&);
  StateDirectory(platform::FileOps& ops, platform::UniqueFd fd, std::filesystem::path path)
      : ops_(&ops), fd_(std::move(fd)), path_(std::move(path)) {}
  platform::FileOps* ops_;
  platform::UniqueFd fd_;
  std::filesystem::path path_;
};

// Building blocks shared by the stores that run their own steps.
StoreResult<StateDirectory> open_state_directory(const StateEnvironment& env, const std::filesystem::path& root);
StoreResult<> verify_state_directory(const StateDirectory& dir);
StoreResult<> flush_state_directory(const StateDirectory& dir);
StoreResult<> secure_existing_target(const StateDirectory& dir, std::string_view name);
StoreResult<> replace_state_file(const StateDirectory& dir, std::string_view temporary, std::string_view target);

// An existing state file, opened for reading and secured again.
struct OpenedStateFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};
// None when the file does not exist.
StoreResult<std::optional<OpenedStateFile>> open_existing_state_file(const StateDirectory& dir, std::string_view name);
// Reads at most `max_bytes` + 1 bytes (failure Io Read).
StoreResult<base::SecretBytes> read_opened_state_file(const StateDirectory& dir, OpenedStateFile& file,
                                                      std::size_t max_bytes);
// Reads a whole state file: none when absent; size 0 is InvalidFormat, a size
// above `max_bytes` BlobTooLarge, a short or long read InvalidFormat.
StoreResult<std::optional<base::SecretBytes>> read_state_file(const StateDirectory& dir, std::string_view name,
                                                              std::size_t max_bytes);
// Replaces `target` with `bytes` through the temporary file
// ".{record_kind}.{32 hex}.tmp": create, identity check, secure, write, sync,
// close, secure the old target, identity check, replace, then identity check
// and directory flush (whose failure is DurabilityUncertain: the new file is
// in place). A failure before the replace deletes the temporary file.
StoreResult<> write_state_file(const StateDirectory& dir, std::string_view target, std::string_view record_kind,
                               std::span<const std::uint8_t> bytes);
// Secures and deletes one state file; a missing file is success (false).
// The final identity check and flush are the caller's.
StoreResult<bool> delete_state_file(const StateDirectory& dir, std::string_view name);

// The data protection of the state files.
StoreResult<std::vector<std::uint8_t>> protect_blob(const StateEnvironment& env,
                                                    const std::optional<std::vector<std::uint8_t>>& purpose_label,
                                                    std::span<const std::uint8_t> plaintext);
StoreResult<base::SecretBytes> unprotect_blob(const StateEnvironment& env,
                                              const std::optional<std::vector<std::uint8_t>>& purpose_label,
                                              std::span<const std::uint8_t> blob);

// The three primitives of the protected stores.
StoreResult<std::optional<base::SecretBytes>> read_protected_state_file(const ProtectedStateConfig& config,
                                                                        const std::filesystem::path& path);
StoreResult<> write_protected_state_file(const ProtectedStateConfig& config, const std::filesystem::path& path,
                                         std::string_view record_kind, std::span<const std::uint8_t> plaintext);
StoreResult<> remove_protected_state_file(const ProtectedStateConfig& config, const std::filesystem::path& path);

// Sets a state file aside: renames the entry at `path` to `quarantine_name`
// in the same directory, replacing an older file or link of that name. The
// entry itself is renamed whatever it is (a link is moved, never followed; a
// directory is moved too, unless a directory already holds the new name).
// False when there was nothing to set aside. A failure after the rename is
// DurabilityUncertain.
StoreResult<bool> quarantine_protected_state_file(const ProtectedStateConfig& config,
                                                  const std::filesystem::path& path,
                                                  std::string_view quarantine_name);

}  // namespace vpntolvek::credentials
