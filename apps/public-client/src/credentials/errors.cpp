/*
 * Turns the store's error values into text and positive OS error numbers into HRESULT form. The
 * switches name their enumerators and have no default, which lets a compiler warn about a
 * forgotten one; the return after each switch covers values outside the enum. message() and
 * diagnostic() read optional details with a fallback, so an error without them still gives a text.
 */
#include "credentials/errors.hpp"

#include <fmt/format.h>

namespace vpntolvek::credentials {

// Both message() and diagnostic() print these names, so changing one changes both texts.
std::string_view operation_name(CredentialStoreOperation op) {
  switch (op) {
    case CredentialStoreOperation::PrepareState: return "PrepareState";
    case CredentialStoreOperation::Open: return "Open";
    case CredentialStoreOperation::Read: return "Read";
    case CredentialStoreOperation::CreateTemporary: return "CreateTemporary";
    case CredentialStoreOperation::WriteTemporary: return "WriteTemporary";
    case CredentialStoreOperation::SyncTemporary: return "SyncTemporary";
    case CredentialStoreOperation::Replace: return "Replace";
    case CredentialStoreOperation::Remove: return "Remove";
    case CredentialStoreOperation::Secure: return "Secure";
    case CredentialStoreOperation::FlushDirectory: return "FlushDirectory";
  }
  return "Unknown";
}

// Any value other than Protect reads as "Unprotect"; a third enumerator would need its own branch.
std::string_view crypto_operation_name(CredentialCryptoOperation op) {
  return op == CredentialCryptoOperation::Protect ? "Protect" : "Unprotect";
}

std::string_view validation_text(CredentialValidationError reason) {
  switch (reason) {
    case CredentialValidationError::UnsupportedVersion: return "unsupported agent credential version";
    case CredentialValidationError::InvalidIdentifier: return "agent credential identifier is invalid";
    case CredentialValidationError::InvalidRefreshToken: return "agent credential refresh token is invalid";
    case CredentialValidationError::InvalidTimestamps: return "agent credential timestamps are invalid";
  }
  return "agent credential is invalid";
}

// Io, InvalidCredential and Crypto build their text from stored details; the other kinds have one
// fixed sentence.
std::string CredentialStoreError::message() const {
  switch (kind_) {
    case Kind::Io: {
      // Keeps an absent code distinct from zero: 5 prints as "(code Some(5))", no code as "(code
      // None)".
      const std::string code = code_ ? fmt::format("Some({})", *code_) : std::string("None");
      return fmt::format("credential store I/O failed during {} (code {})",
                         operation_name(operation_.value_or(CredentialStoreOperation::Open)), code);
    }
    case Kind::InvalidCredential:
      return std::string(validation_text(reason_.value_or(CredentialValidationError::InvalidIdentifier)));
    case Kind::InvalidFormat: return "agent credential format is invalid";
    case Kind::BlobTooLarge: return "agent credential blob is too large";
    case Kind::EndpointMismatch: return "agent credential belongs to another endpoint";
    case Kind::NotRegularFile: return "agent credential is not a regular file";
    case Kind::ReparsePoint: return "agent credential path is a reparse point";
    case Kind::InvalidPath: return "agent credential path is invalid";
    case Kind::Crypto:
      // The code prints as signed decimal, so 0x8007000D appears as -2147024883.
      return fmt::format("credential protection failed during {} (code {})",
                         crypto_operation_name(crypto_operation_.value_or(CredentialCryptoOperation::Protect)),
                         code_.value_or(0));
    // Reports a change that was already made, so a caller must not take it to mean that the old
    // state is still there.
    case Kind::DurabilityUncertain: return "credential update committed with uncertain durability";
    case Kind::UnsupportedPlatform: return "secure credential store is unavailable";
  }
  return "credential store failed";
}

// Coarser than message(): only Io adds a detail, so two Crypto errors with different codes give
// the same text.
std::string CredentialStoreError::diagnostic() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", operation_name(operation_.value_or(CredentialStoreOperation::Open)));
    case Kind::InvalidCredential: return "InvalidCredential";
    case Kind::InvalidFormat: return "InvalidFormat";
    case Kind::BlobTooLarge: return "BlobTooLarge";
    case Kind::EndpointMismatch: return "EndpointMismatch";
    case Kind::NotRegularFile: return "NotRegularFile";
    case Kind::ReparsePoint: return "ReparsePoint";
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::Crypto: return "Crypto";
    case Kind::DurabilityUncertain: return "DurabilityUncertain";
    case Kind::UnsupportedPlatform: return "UnsupportedPlatform";
  }
  return "Unknown";
}

std::int32_t hresult_from_error(std::int32_t error) {
  // Converted values have the top bit set and are therefore negative, so converting twice changes
  // nothing.
  if (error <= 0) return error;
  // Combined as unsigned, because 0x80070000 does not fit a signed 32-bit value. 13 becomes
  // 0x8007000D, which is kInvalidDataCode. Only the low 16 bits survive, so 65549 (0x1000D) gives
  // the same result.
  return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

}  // namespace vpntolvek::credentials
