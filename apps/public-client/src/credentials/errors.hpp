#pragma once
// The errors of the protected state files and of the credential check.
// Their texts are the ones every store reports; they speak of "the agent
// credential" whichever store's file failed, and never carry file contents.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vpntolvek::credentials {

// The step of a file operation that failed, in the order of the steps.
enum class CredentialStoreOperation : std::uint8_t {
  PrepareState, Open, Read, CreateTemporary, WriteTemporary, SyncTemporary, Replace, Remove, Secure, FlushDirectory,
};
std::string_view operation_name(CredentialStoreOperation op);

enum class CredentialCryptoOperation : std::uint8_t { Protect, Unprotect };
std::string_view crypto_operation_name(CredentialCryptoOperation op);

// Why a credential is refused.
enum class CredentialValidationError : std::uint8_t {
  UnsupportedVersion, InvalidIdentifier, InvalidRefreshToken, InvalidTimestamps,
};
std::string_view validation_text(CredentialValidationError reason);

class CredentialStoreError {
 public:
  enum class Kind : std::uint8_t {
    Io, InvalidCredential, InvalidFormat, BlobTooLarge, EndpointMismatch, NotRegularFile, ReparsePoint,
    InvalidPath, Crypto, DurabilityUncertain, UnsupportedPlatform,
  };

  static CredentialStoreError io(CredentialStoreOperation op, std::optional<std::int32_t> code) {
    CredentialStoreError e(Kind::Io);
    e.operation_ = op;
    e.code_ = code;
    return e;
  }
  static CredentialStoreError invalid_credential(CredentialValidationError reason) {
    CredentialStoreError e(Kind::InvalidCredential);
    e.reason_ = reason;
    return e;
  }
  static CredentialStoreError crypto(CredentialCryptoOperation op, std::int32_t code) {
    CredentialStoreError e(Kind::Crypto);
    e.crypto_operation_ = op;
    e.code_ = code;
    return e;
  }
  static CredentialStoreError invalid_format() { return CredentialStoreError(Kind::InvalidFormat); }
  static CredentialStoreError blob_too_large() { return CredentialStoreError(Kind::BlobTooLarge); }
  static CredentialStoreError endpoint_mismatch() { return CredentialStoreError(Kind::EndpointMismatch); }
  static CredentialStoreError not_regular_file() { return CredentialStoreError(Kind::NotRegularFile); }
  static CredentialStoreError reparse_point() { return CredentialStoreError(Kind::ReparsePoint); }
  static CredentialStoreError invalid_path() { return CredentialStoreError(Kind::InvalidPath); }
  static CredentialStoreError durability_uncertain() { return CredentialStoreError(Kind::DurabilityUncertain); }
  static CredentialStoreError unsupported_platform() { return CredentialStoreError(Kind::UnsupportedPlatform); }

  Kind kind() const { return kind_; }
  // Io: the step; Crypto: see crypto_operation().
  std::optional<CredentialStoreOperation> operation() const { return operation_; }
  std::optional<CredentialCryptoOperation> crypto_operation() const { return crypto_operation_; }
  std::optional<std::int32_t> code() const { return code_; }
  std::optional<CredentialValidationError> reason() const { return reason_; }

  std::string message() const;
  std::string diagnostic() const;

  bool operator==(const CredentialStoreError&) const = default;

 private:
  explicit CredentialStoreError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<CredentialStoreOperation> operation_;
  std::optional<CredentialCryptoOperation> crypto_operation_;
  std::optional<std::int32_t> code_;
  std::optional<CredentialValidationError> reason_;
};

// The numeric form of an OS error the way the data protection reports it:
// a positive error number n becomes 0x80070000 | (n & 0xFFFF); zero and
// negative values stay as they are.
std::int32_t hresult_from_error(std::int32_t error);

// The code of a blob that does not open: the data is not valid.
inline constexpr std::int32_t kInvalidDataCode = -2147024883;  // 0x8007000D

}  // namespace vpntolvek::credentials
