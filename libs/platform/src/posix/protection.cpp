/*
 * Encrypts small secrets with a per-machine key, using AES-256-GCM from OpenSSL. protect() gets
 * the key from machine_key(), creating it on first use, and packs header, random nonce, ciphertext
 * and tag into one blob; unprotect() checks the header, rebuilds the same authenticated data and
 * releases the plaintext once the tag matches. File access and the random bytes go through the
 * FileOps object given to the constructor. The key file has to stay the same for as long as blobs
 * made with it are to be read.
 */
#include "vpntolvek/platform/protection.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace vpntolvek::platform {
namespace {

// The magic and version open each blob and are also authenticated through associated_data(), so
// changing either value makes existing blobs unreadable.
constexpr std::uint8_t kMagic[4] = {'V', 'T', 'D', 'P'};
constexpr std::uint8_t kVersion1 = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = 4 + 1;
constexpr std::string_view kKeyName = "machine.key";
constexpr std::string_view kLockName = "machine.key.lock";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::unexpected<ProtectionError> fail(ProtectionError::Kind kind, int code = 0) {
  return std::unexpected(ProtectionError{kind, code});
}

// Authenticated data: the blob header, then whether a label is present, then
// the label, so an absent and an empty label differ.
std::vector<std::uint8_t> associated_data(std::optional<std::span<const std::uint8_t>> label) {
  std::vector<std::uint8_t> aad(kMagic, kMagic + 4);
  // The version comes from the constant, not from the blob; unprotect() has already refused a blob
  // whose version byte differs.
  aad.push_back(kVersion1);
  // Without this byte, no label and an empty label would give the same bytes. With it, the data
  // ends in 0 for no label, in 1 for an empty one, and in 1 then the label otherwise.
  aad.push_back(label ? 1 : 0);
  if (label) aad.insert(aad.end(), label->begin(), label->end());
  return aad;
}

std::filesystem::path key_directory(const std::filesystem::path& root) { return root / "etc" / "vpntolvek"; }

// A path error can carry the code 0. Reporting it as an I/O error keeps a failure from showing a
// code that reads as success.
int path_error_code(const PathError& e) { return e.code != 0 ? e.code : sys_errno::kIo; }

}  // namespace

// Only the address of ops is kept, so the FileOps object must outlive this one.
MachineProtection::MachineProtection(std::filesystem::path system_root, FileOps& ops)
    : system_root_(std::move(system_root)), ops_(&ops) {}

std::filesystem::path MachineProtection::key_path() const { return key_directory(system_root_) / kKeyName; }

// Looks for the key without a lock first, so the usual case takes none. If it is missing and
// create is set, it takes the lock, looks again and only then writes a new key. With create unset,
// a missing key is an error and no key is made.
std::expected<base::SecretBytes, ProtectionError> MachineProtection::machine_key(bool create) const {
  FileOps& ops = *ops_;
  auto dir = open_directory_path(ops, key_directory(system_root_), kSecureDirectoryMode);
  if (!dir) {
    if (dir.error().kind == PathErrorKind::Symlink) return fail(ProtectionError::Kind::KeyInsecure);
    return fail(ProtectionError::Kind::KeyUnavailable, path_error_code(dir.error()));
  }
  // Has three outcomes: a key, an empty optional when the file does not exist, or an error. Only
  // the empty optional lets the caller go on to create a key, so an unreadable or badly protected
  // file is reported and never overwritten.
  auto read_key = [&]() -> std::expected<std::optional<base::SecretBytes>, ProtectionError> {
    auto fd = open_regular_at(ops, dir->get(), kKeyName, OpenKind::ReadExisting);
    if (!fd) {
      if (fd.error().kind == PathErrorKind::NotFound) return std::optional<base::SecretBytes>{};
      if (fd.error().kind == PathErrorKind::Sys) {
        return fail(ProtectionError::Kind::KeyUnavailable, path_error_code(fd.error()));
      }
      return fail(ProtectionError::Kind::KeyInsecure);
    }
    auto st = ops.stat(fd->get());
    if (!st) return fail(ProtectionError::Kind::KeyUnavailable, st.error());
    // A key that anyone but root could have read or replaced protects nothing.
    if (st->uid != 0 || (st->mode & 0077) != 0 || st->size != kMachineKeyBytes) {
      return fail(ProtectionError::Kind::KeyInsecure);
    }
    // The size was checked by stat, but the file could change before the read ends, so the bytes
    // actually read are counted again. The cipher is not told the key's length and takes 32 bytes
    // from the buffer, so a short key must not get through.
    auto bytes = read_all(ops, fd->get(), kMachineKeyBytes);
    if (!bytes) return fail(ProtectionError::Kind::KeyUnavailable, path_error_code(bytes.error()));
    if (bytes->over_limit || bytes->bytes.size() != kMachineKeyBytes) return fail(ProtectionError::Kind::KeyInsecure);
    return std::optional<base::SecretBytes>(std::move(bytes->bytes));
  };

  auto existing = read_key();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  if (!create) return fail(ProtectionError::Kind::KeyUnavailable, sys_errno::kNotFound);

  // Two processes may start at once: the lock makes one of them create the
  // key and the other read what it wrote.
  auto lock_fd = open_regular_at(ops, dir->get(), kLockName, OpenKind::LockFile);
  if (!lock_fd) {
    if (lock_fd.error().kind == PathErrorKind::Sys) {
      return fail(ProtectionError::Kind::KeyUnavailable, path_error_code(lock_fd.error()));
    }
    return fail(ProtectionError::Kind::KeyInsecure);
  }
  // lock_fd stays in scope until the function returns, so the second look and the write both
  // happen before it goes.
  if (auto r = ops.lock_exclusive(lock_fd->get(), {}); !r) return fail(ProtectionError::Kind::KeyUnavailable, r.error());
  // Another process may have written the key between the first look and the lock. Skipping this
  // second look would replace its key and make the blobs it has already protected unreadable.
  existing = read_key();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  base::SecretBytes key;
  key.resize(kMachineKeyBytes);
  if (auto r = ops.random_bytes(key.data(), key.size()); !r) return fail(ProtectionError::Kind::KeyUnavailable, r.error());
  if (auto w = atomic_write_at(ops, dir->get(), kKeyName, "machine-key", key.bytes()); !w) {
    // A replaced key whose directory flush failed is in place; use it.
    if (!w.error().committed()) return fail(ProtectionError::Kind::KeyUnavailable, path_error_code(w.error().error));
  }
  return key;
}

// The result is laid out as magic (4), version (1), nonce (12), ciphertext, tag (16). Ciphertext
// and plaintext have equal length, so 5 bytes of plaintext give 5 + 12 + 5 + 16 = 38 bytes.
std::expected<std::vector<std::uint8_t>, ProtectionError> MachineProtection::protect(
    std::optional<std::span<const std::uint8_t>> purpose_label, std::span<const std::uint8_t> plaintext) const {
  // The cipher interface counts in int.
  if (plaintext.size() > (1u << 30) || (purpose_label && purpose_label->size() > (1u << 20))) {
    return fail(ProtectionError::Kind::Cipher);
  }
  auto key = machine_key(true);
  if (!key) return std::unexpected(key.error());
  std::vector<std::uint8_t> blob(kHeaderBytes + kNonceBytes + plaintext.size() + kTagBytes);
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = kVersion1;
  std::uint8_t* nonce = blob.data() + kHeaderBytes;
  // GCM breaks down if a nonce repeats under one key, so each call draws a fresh one and stores it
  // in the blob for unprotect() to read back.
  if (auto r = ops_->random_bytes(nonce, kNonceBytes); !r) return fail(ProtectionError::Kind::Cipher, r.error());
  std::uint8_t* out = nonce + kNonceBytes;
  const auto aad = associated_data(purpose_label);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce, then the
  // authenticated data. A null output pointer is what tells OpenSSL that these bytes are
  // authenticated and not encrypted.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(ProtectionError::Kind::Cipher);
  }
  // An empty plaintext skips this step, and the tag then covers only the authenticated data. Such
  // a blob is 33 bytes long.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    base::secure_wipe(blob.data(), blob.size());
    return fail(ProtectionError::Kind::Cipher);
  }
  int final_len = 0;
  // GCM has no padding, so the final call writes no bytes here. The tag can be fetched only after
  // it, and goes right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + plaintext.size()) != 1) {
    base::secure_wipe(blob.data(), blob.size());
    return fail(ProtectionError::Kind::Cipher);
  }
  return blob;
}

// Checks the format before touching the key, so a malformed blob is reported as such even on a
// machine without a key. A wrong label, a different key and altered bytes all end in the same
// Authentication error.
std::expected<base::SecretBytes, ProtectionError> MachineProtection::unprotect(
    std::optional<std::span<const std::uint8_t>> purpose_label, std::span<const std::uint8_t> blob) const {
  // The shortest valid blob is 5 + 12 + 16 = 33 bytes. The length test comes first so that memcmp
  // and the subtraction below stay within the blob.
  if (blob.size() < kHeaderBytes + kNonceBytes + kTagBytes || std::memcmp(blob.data(), kMagic, 4) != 0) {
    return fail(ProtectionError::Kind::Malformed);
  }
  if (blob[4] != kVersion1 || blob.size() > (1u << 30)) return fail(ProtectionError::Kind::Malformed);
  if (purpose_label && purpose_label->size() > (1u << 20)) return fail(ProtectionError::Kind::Cipher);
  // Passes false because a newly made key could not open an existing blob; a missing key is
  // reported instead.
  auto key = machine_key(false);
  if (!key) return std::unexpected(key.error());
  const std::uint8_t* nonce = blob.data() + kHeaderBytes;
  const std::uint8_t* cipher = nonce + kNonceBytes;
  // What remains after the fixed parts: a 38-byte blob holds 38 - 33 = 5 bytes of ciphertext, a
  // 33-byte one holds none.
  const std::size_t cipher_size = blob.size() - kHeaderBytes - kNonceBytes - kTagBytes;
  const std::uint8_t* tag = cipher + cipher_size;
  const auto aad = associated_data(purpose_label);

  base::SecretBytes plain;
  plain.resize(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(ProtectionError::Kind::Cipher);
  }
  // The bytes written here are not yet verified. They must not leave this function before the
  // final call has accepted the tag.
  if (cipher_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) != 1) {
    return fail(ProtectionError::Kind::Authentication);
  }
  // The expected tag has to be set before the final call, which compares it. The cast is needed
  // because the control call takes a non-const pointer for reading and writing alike; here it only
  // reads.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(tag)) != 1) {
    return fail(ProtectionError::Kind::Cipher);
  }
  int final_len = 0;
  // The plaintext is released (and wiped) unless the tag checks out.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipher_size, &final_len) != 1) {
    return fail(ProtectionError::Kind::Authentication);
  }
  return plain;
}

}  // namespace vpntolvek::platform
