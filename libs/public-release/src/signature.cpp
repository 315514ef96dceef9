// Ed25519 verification of the manifest payload. OpenSSL stays in this file.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::public_release {
namespace {

using base::Error;

// These deleters let unique_ptr release the OpenSSL objects on each return path, including the
// early failures.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

// Adds the label to the decoder's error, so a caller can tell a bad key from a bad payload or
// signature.
base::Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text, std::string_view label) {
  auto decoded = base::decode_base64url(text);
  if (!decoded) {
    return std::unexpected(Error(fmt::format("failed to decode {} as base64url", label), std::move(decoded).error()));
  }
  return std::move(*decoded);
}

// Takes the key and signature as base64url text but the payload as raw bytes, already decoded by
// the caller.
base::Result<> verify_manifest_signature(std::string_view public_key_b64, std::span<const std::uint8_t> payload,
                                         std::string_view signature_b64) {
  const auto key = TRY(decode_base64url(public_key_b64, "release public key"));
  // Raw Ed25519 public keys are 32 bytes long. This is a configuration error with its own message,
  // separate from a failed signature.
  if (key.size() != 32) return std::unexpected(Error("release public key must be 32 bytes"));
  const auto signature = TRY(decode_base64url(signature_b64, "release manifest signature"));
  // Shared by the failures below, so a signature of the wrong length reads the same as one that
  // does not match.
  const Error failed("release manifest signature verification failed");
  if (signature.size() != 64) return std::unexpected(failed);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return std::unexpected(failed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument must be null, because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(failed);
  }
  // Only 1 means a match. OpenSSL may also return 0 or a negative value, so testing for non-zero
  // would accept some errors.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), payload.data(), payload.size()) != 1) {
    return std::unexpected(failed);
  }
  return {};
}

}  // namespace vpntolvek::public_release
