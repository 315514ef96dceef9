/*
 * Generates an Ed25519 key pair through OpenSSL, signs bytes with it, and writes the result into
 * the JSON envelope that the manifest parser reads. The signature is made over the raw payload,
 * and only afterwards are both turned into base64url text.
 */
#pragma once
// A release-signing key made at test time (no private key is ever kept in
// the repository), and helpers that build signed manifest envelopes.

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/base64url.hpp"

namespace vpntolvek::public_release::testing {

// Owns the OpenSSL key and frees it once; copying is deleted because two owners would free the
// same key twice.
class TestSigningKey {
 public:
  TestSigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::string public_key_b64() const {
    // A raw Ed25519 public key is 32 bytes; len passes in the room and comes back as the size
    // written.
    std::vector<std::uint8_t> raw(32);
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &len);
    return base::encode_base64url(raw);
  }

  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest must be null, because Ed25519 does its own hashing and takes the whole message in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string sign_b64(std::string_view message) const { return base::encode_base64url(sign(message)); }

 private:
  // Has to start as null, so that key generation allocates a new key.
  EVP_PKEY* key_ = nullptr;
};

inline std::string b64(std::string_view bytes) {
  return base::encode_base64url(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An envelope with the given payload bytes and signature text.
inline std::string envelope_json(std::string_view payload_b64, std::string_view signature_b64,
                                 std::string_view key_id = "test-key") {
  // The arguments are not escaped; base64url text needs no escaping, but a key_id with a quote
  // would break the JSON.
  return std::string("{\"schema_version\":1,\"payload_encoding\":\"base64url-json\",\"signature_algorithm\":"
                     "\"Ed25519\",\"key_id\":\"") +
         std::string(key_id) + "\",\"payload\":\"" + std::string(payload_b64) + "\",\"signature\":\"" +
         std::string(signature_b64) + "\"}";
}

inline std::string signed_envelope(const TestSigningKey& key, std::string_view payload) {
  return envelope_json(b64(payload), key.sign_b64(payload));
}

}  // namespace vpntolvek::public_release::testing
