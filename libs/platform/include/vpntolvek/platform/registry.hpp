#pragma once
// The machine registry (HKEY_LOCAL_MACHINE), kept as files under
// "/etc/vpntolvek/registry/HKLM/" below the system root (the 32-bit view
// under "HKLM32/"). It lies outside the product data directory, so values
// survive an uninstallation.
//
// A key is one directory per component. Components are matched
// case-insensitively: a component is stored lower-cased (ASCII) and
// percent-encoded, every byte outside [a-z0-9_-] becoming "%XX". Empty
// components, "." and "..", C0 controls and "/" are refused. A value is one
// file "<encoded name>.v" in its key's directory (no encoded name contains a
// literal ".", so values never collide with subkeys), holding its type name,
// a line feed and the raw data; every write replaces it atomically. The tree
// is root-only (directories 0700, files 0600).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/secure_file.hpp"

namespace vpntolvek::platform {

enum class RegistryView : std::uint8_t { Native64, Wow32 };

enum class RegistryType : std::uint8_t { String, ExpandString, MultiString, Dword, Qword, Binary };
std::string_view registry_type_name(RegistryType type);  // "REG_SZ", ...

struct RegistryValue {
  RegistryType type = RegistryType::String;
  std::vector<std::uint8_t> data;  // text as UTF-8; DWORD/QWORD little-endian

  static RegistryValue string(std::string_view text);
  static RegistryValue dword(std::uint32_t value);
  // The value read as text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ with its
  // strings joined by line feeds); none for the other types.
  std::optional<std::string> as_string() const;
};

struct RegistryError {
  enum class Kind : std::uint8_t {
    InvalidKey,   // the key or value name cannot name a registry entry
    NotFound,     // the key or value does not exist
    Damaged,      // a value file that is not in the value format
    Insecure,     // a link, or a non-directory / non-regular file in the tree
    Sys,          // a call failed (`code` holds errno)
    Stopped,      // the caller's stop request ended the wait for a key's lock
  };
  Kind kind;
  int code = 0;
  std::string message() const;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

class RegistryKey {
 public:
  RegistryResult<RegistryValue> read_value(std::string_view name) const;
  RegistryResult<void> write_value(std::string_view name, const RegistryValue& value) const;
  RegistryResult<void> delete_value(std::string_view name) const;
  // Holds an exclusive advisory lock on the key until the returned handle
  // is released; serialises read-modify-write sequences across processes.
  // While another process holds it the wait ends after FileOps::kLockWait
  // (Sys, ETIMEDOUT), or at once when `stop` is requested (Stopped).
  RegistryResult<UniqueFd> lock(std::stop_token stop = {}) const;

 private:
  friend class Registry;
  RegistryKey(FileOps& ops, UniqueFd dir) : ops_(&ops), dir_(std::move(dir)) {}
  FileOps* ops_;
  UniqueFd dir_;
};

class Registry {
 public:
  explicit Registry(std::filesystem::path system_root, FileOps& ops = real_file_ops());

  // Opens the key, creating it and its missing parents.
  RegistryResult<RegistryKey> create_key(std::string_view subkey, RegistryView view = RegistryView::Native64) const;
  // Opens an existing key; NotFound when it does not exist.
  RegistryResult<RegistryKey> open_key(std::string_view subkey, RegistryView view = RegistryView::Native64) const;

  // Deletes the key with its values and subkeys; a missing key is success.
  // No link inside the tree is followed (a planted link is unlinked).
  RegistryResult<void> delete_tree(std::string_view subkey, RegistryView view = RegistryView::Native64) const;

  // The directory of a key relative to the hive ("software/vpntolvek/...").
  static RegistryResult<std::filesystem::path> encode_key(std::string_view subkey);
  std::filesystem::path hive_path(RegistryView view) const;

 private:
  RegistryResult<RegistryKey> open(std::string_view subkey, RegistryView view, bool create) const;
  std::filesystem::path system_root_;
  FileOps* ops_;
};

}  // namespace vpntolvek::platform
