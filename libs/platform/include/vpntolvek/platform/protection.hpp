#pragma once
// Machine data protection: the local stand-in for the system's data
// protection API. Data is sealed with AES-256-GCM under a 32-byte machine key
// kept root-only in "/etc/vpntolvek/machine.key" under the system root; the
// caller's purpose label is authenticated data, so a blob sealed for one
// store cannot be opened with another store's label.
//
// Blob format (version 1), every later version keeps reading it:
//   "VTDP" | version (1 byte) | nonce (12 bytes) | ciphertext | tag (16 bytes)
// The magic and version are authenticated too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/secure_file.hpp"

namespace vpntolvek::platform {

struct ProtectionError {
  enum class Kind : std::uint8_t {
    KeyUnavailable,  // the machine key could not be created or read
    KeyInsecure,     // the key file is not a root-only regular file of 32 bytes
    Malformed,       // not a blob of a known format
    Authentication,  // the blob was changed, or sealed under another key or label
    Cipher,          // the cipher library failed
  };
  Kind kind;
  int code = 0;  // errno for KeyUnavailable
};

inline constexpr std::size_t kMachineKeyBytes = 32;
inline constexpr std::size_t kBlobOverhead = 4 + 1 + 12 + 16;

class MachineProtection {
 public:
  // `system_root` is "/" in production; tests point it at a temp directory.
  explicit MachineProtection(std::filesystem::path system_root, FileOps& ops = real_file_ops());

  std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
      std::optional<std::span<const std::uint8_t>> purpose_label, std::span<const std::uint8_t> plaintext) const;

  std::expected<base::SecretBytes, ProtectionError> unprotect(
      std::optional<std::span<const std::uint8_t>> purpose_label, std::span<const std::uint8_t> blob) const;

  std::filesystem::path key_path() const;

 private:
  // Reads the key, creating it once (under an exclusive lock) when missing.
  std::expected<base::SecretBytes, ProtectionError> machine_key(bool create) const;

  std::filesystem::path system_root_;
  FileOps* ops_;
};

}  // namespace vpntolvek::platform
