/*
 * Keeps protected records as files in one state directory and works on them through an open
 * directory handle plus a bare name. A read checks the path, opens and verifies the directory,
 * reads within a limit and unprotects; a write protects first, fills a temporary file and renames
 * it over the target. The directory path is walked again around the steps that change entries, to
 * notice that it no longer leads to the held handle. Once a rename or unlink has happened, a later
 * failure is reported as DurabilityUncertain, because the change can no longer be denied.
 */
#include "credentials/protected_state.hpp"

#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/protection.hpp"
#include "vpntolvek/platform/secure_file.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;
using platform::PathError;
using platform::PathErrorKind;
using Op = CredentialStoreOperation;

// Compared with >=, so the largest accepted input is 4294967294 bytes.
constexpr std::uint64_t kMaxCryptoInput = 0xFFFFFFFFull;

std::unexpected<CredentialStoreError> io(Op op, std::optional<std::int32_t> code) {
  return std::unexpected(CredentialStoreError::io(op, code));
}
std::unexpected<CredentialStoreError> fail(CredentialStoreError e) { return std::unexpected(std::move(e)); }

// Zero stands for "no OS code" and becomes an empty optional, so the message prints None instead
// of a misleading 0.
std::optional<std::int32_t> code_of(const PathError& e) {
  if (e.code == 0) return std::nullopt;
  return e.code;
}

// A file-level failure: links are reparse points, anything but a regular
// file is NotRegularFile, a failing call the step's Io error.
CredentialStoreError file_error(const PathError& e, Op op) {
  switch (e.kind) {
    case PathErrorKind::Symlink: return CredentialStoreError::reparse_point();
    case PathErrorKind::NotRegular:
    case PathErrorKind::NotDirectory: return CredentialStoreError::not_regular_file();
    case PathErrorKind::InvalidPath: return CredentialStoreError::invalid_path();
    // The callers here handle NotFound before they come to this function, so a missing file
    // normally never reaches this branch.
    case PathErrorKind::NotFound:
    case PathErrorKind::Sys: break;
  }
  return CredentialStoreError::io(op, code_of(e));
}

// The path without empty components, so "a/b/" and "a/b" compare equal.
fs::path trimmed(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    // A trailing slash shows up as an empty last component. "." and ".." are kept, so "a/./b" and
    // "a/b" still differ.
    if (!part.empty()) out /= part;
  }
  return out;
}

// Two paths are equal component by component.
bool same_components(const fs::path& a, const fs::path& b) {
  // The trimmed copies need names, because the iterators below point into them.
  const fs::path ta = trimmed(a), tb = trimmed(b);
  auto ia = ta.begin(), ib = tb.begin();
  for (; ia != ta.end() && ib != tb.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  // Both must be used up: "a/b" against "a/b/c" leaves the loop with only one at its end and is
  // unequal.
  return ia == ta.end() && ib == tb.end();
}

// The kind is handed to temporary_name, so it is limited to ASCII letters, digits and hyphens; a
// slash or dot could change what the name refers to.
bool valid_record_kind(std::string_view kind) {
  if (kind.empty()) return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Accepts one entry name inside the directory handle. A slash or ".." would lead out of that
// directory; non-ASCII names pass if they are valid UTF-8.
bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return false;
  // Read as unsigned: with a signed char, UTF-8 bytes above 0x7F would be negative and fail the
  // 0x20 test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

// Reduces a caller's path to the bare name used with the directory handle. Only a direct child of
// the state directory under config.root is accepted, and the comparison is on the text alone,
// without touching the disk.
StoreResult<std::string> check_state_file_path(const ProtectedStateConfig& config, const fs::path& path) {
  // Trimmed first, because for "dir/file/" parent_path() would give "dir/file" and the filename
  // would be empty.
  const fs::path file = trimmed(path);
  if (!same_components(file.parent_path(), config.root / kStateDirectoryName)) {
    return fail(CredentialStoreError::invalid_path());
  }
  std::string name = file.filename().string();
  if (!valid_file_name(name)) return fail(CredentialStoreError::invalid_path());
  return name;
}

// Securing a handle: root owner, the mode of its kind, no ACLs.
StoreResult<> secure(platform::FileOps& ops, platform::Fd fd, bool directory) {
  // Directories are exempt, since their link count commonly exceeds one.
  if (!directory) {
    // A second name for the inode (a planted hard link) must never get its
    // owner and mode changed through us.
    auto st = ops.stat(fd);
    if (!st) return io(Op::Secure, st.error());
    // Also refuses a count of zero, a file whose name was removed while the handle stayed open.
    if (st->links != 1) return fail(CredentialStoreError::reparse_point());
  }
  // Acts on the handle and not on a name, so the object changed is the one just checked.
  auto r = platform::secure_handle(ops, fd, directory ? platform::kSecureDirectoryMode : platform::kSecureFileMode,
                                   directory);
  if (!r) return io(Op::Secure, code_of(r.error()));
  return {};
}

CredentialStoreError crypto_error(CredentialCryptoOperation op, const platform::ProtectionError& e) {
  using Kind = platform::ProtectionError::Kind;
  switch (e.kind) {
    // A damaged blob and one that fails authentication share a code, so the error does not tell
    // them apart.
    case Kind::Malformed:
    case Kind::Authentication: return CredentialStoreError::crypto(op, kInvalidDataCode);
    case Kind::KeyUnavailable: return CredentialStoreError::crypto(op, hresult_from_error(e.code));
    case Kind::KeyInsecure: return CredentialStoreError::crypto(op, hresult_from_error(platform::sys_errno::kAccess));
    case Kind::Cipher: break;
  }
  return CredentialStoreError::crypto(op, static_cast<std::int32_t>(0x80004005u));  // unspecified failure
}

}  // namespace

// Only joins paths; the result has the layout that check_state_layout accepts when root is
// non-empty.
StatePaths StatePaths::for_product_data_dir(const fs::path& root) {
  StatePaths p;
  p.product_data_dir = root;
  p.state_dir = root / kStateDirectoryName;
  p.credential_file = p.state_dir / kCredentialFileName;
  return p;
}

// The file operations are borrowed through a pointer. Another implementation put in their place
// must outlive the environment and the directories opened with it.
StateEnvironment StateEnvironment::system() {
  return StateEnvironment{&platform::real_file_ops(), platform::system_root()};
}

// StatePaths is a set of separate paths that could disagree, so this checks that they nest as
// for_product_data_dir builds them. It compares text and opens nothing.
StoreResult<> check_state_layout(const StatePaths& paths) {
  const fs::path state = trimmed(paths.state_dir);
  const fs::path credential = trimmed(paths.credential_file);
  if (!same_components(state.parent_path(), paths.product_data_dir) ||
      !same_components(credential.parent_path(), state) || credential.filename().native() != kCredentialFileName) {
    return fail(CredentialStoreError::invalid_path());
  }
  return {};
}

StoreResult<StateDirectory> open_state_directory(const StateEnvironment& env, const fs::path& root) {
  platform::FileOps& ops = *env.ops;
  const fs::path state = trimmed(root / kStateDirectoryName);
  // With an empty root the state path may have nothing above it, and it is refused before anything
  // is created.
  if (!state.has_parent_path() || state.parent_path() == state) return fail(CredentialStoreError::invalid_path());
  // One walk from "/" creates missing ancestors and the state directory and
  // refuses a link at any component.
  auto dir = platform::open_directory_path(ops, state, platform::kSecureDirectoryMode);
  if (!dir) {
    const PathError& e = dir.error();
    switch (e.kind) {
      case PathErrorKind::InvalidPath: return fail(CredentialStoreError::invalid_path());
      case PathErrorKind::Symlink: return fail(CredentialStoreError::reparse_point());
      case PathErrorKind::NotDirectory:
        // A non-directory under the state directory's own name is a wrong object there; one higher
        // up is a failed preparation step, with the not-a-directory code filled in when the walk
        // gave none.
        if (e.at_last) return fail(CredentialStoreError::not_regular_file());
        return io(Op::PrepareState, code_of(e).value_or(platform::sys_errno::kNotDirectory));
      default: return io(Op::PrepareState, code_of(e));
    }
  }
  // Applied to an existing directory as well as a new one, before any file in it is touched.
  if (auto r = secure(ops, dir->get(), true); !r) return std::unexpected(r.error());
  return StateDirectory(ops, std::move(*dir), state);
}

// Walks the path again and compares the result with the held handle. If the directory was moved or
// replaced, the handle would still work, but on a directory that the path no longer reaches.
StoreResult<> verify_state_directory(const StateDirectory& dir) {
  auto again = platform::open_directory_path(dir.ops(), dir.path(), std::nullopt);
  if (!again) {
    const PathError& e = again.error();
    // The path was a real directory when the handle was opened, so a link or other object now
    // means it was swapped. That is reported as ReparsePoint, unlike the same finding on first
    // opening.
    if (e.kind == PathErrorKind::Symlink || e.kind == PathErrorKind::NotDirectory) {
      return fail(CredentialStoreError::reparse_point());
    }
    return io(Op::PrepareState, code_of(e));
  }
  auto same = platform::same_object(dir.ops(), dir.fd(), again->get());
  if (!same) return io(Op::PrepareState, code_of(same.error()));
  // The path leads to a directory, but to a different one than the handle holds.
  if (!*same) return fail(CredentialStoreError::reparse_point());
  return {};
}

// Syncing a file does not cover its directory entry, so renames and unlinks need this flush to
// survive a crash.
StoreResult<> flush_state_directory(const StateDirectory& dir) {
  auto r = platform::flush_directory(dir.ops(), dir.fd());
  if (!r) return io(Op::FlushDirectory, code_of(r.error()));
  return {};
}

// Run before a target is replaced. A missing target is fine, as on a first write; a link, a
// non-regular object or a file with a second name stops the write instead of being renamed over.
StoreResult<> secure_existing_target(const StateDirectory& dir, std::string_view name) {
  auto fd = platform::open_regular_at(dir.ops(), dir.fd(), name, platform::OpenKind::ReadExisting);
  if (!fd) {
    if (fd.error().kind == PathErrorKind::NotFound) return {};
    return fail(file_error(fd.error(), Op::Open));
  }
  return secure(dir.ops(), fd->get(), false);
}

// Both names are relative to the same handle, so the rename stays within one directory, and a
// reader opening the target gets the old file or the new one, not a partly written one.
StoreResult<> replace_state_file(const StateDirectory& dir, std::string_view temporary, std::string_view target) {
  auto r = dir.ops().rename_at(dir.fd(), temporary, dir.fd(), target);
  if (!r) return io(Op::Replace, r.error());
  return {};
}

// A missing file is an empty optional, not an error. An existing one has its owner and mode set
// before anything is read from it.
StoreResult<std::optional<OpenedStateFile>> open_existing_state_file(const StateDirectory& dir,
                                                                     std::string_view name) {
  auto fd = platform::open_regular_at(dir.ops(), dir.fd(), name, platform::OpenKind::ReadExisting);
  if (!fd) {
    if (fd.error().kind == PathErrorKind::NotFound) return std::optional<OpenedStateFile>{};
    return fail(file_error(fd.error(), Op::Open));
  }
  if (auto r = secure(dir.ops(), fd->get(), false); !r) return std::unexpected(r.error());
  // The size comes from the open handle, so it belongs to the file that will be read, even if the
  // name is replaced meanwhile.
  auto st = dir.ops().stat(fd->get());
  if (!st) return io(Op::Open, st.error());
  return std::optional<OpenedStateFile>(OpenedStateFile{std::move(*fd), st->size});
}

// Uses up the handle: it is closed on success and on failure, so an OpenedStateFile can be read
// once.
StoreResult<base::SecretBytes> read_opened_state_file(const StateDirectory& dir, OpenedStateFile& file,
                                                      std::size_t max_bytes) {
  auto bytes = platform::read_all(dir.ops(), file.fd.get(), max_bytes);
  file.fd.reset();
  if (!bytes) return io(Op::Read, code_of(bytes.error()));
  return std::move(bytes->bytes);
}

StoreResult<std::optional<base::SecretBytes>> read_state_file(const StateDirectory& dir, std::string_view name,
                                                              std::size_t max_bytes) {
  auto opened = open_existing_state_file(dir, name);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<base::SecretBytes>{};
  // An empty file counts as damaged, not as missing, so the caller does not mistake it for a first
  // start.
  if ((*opened)->size == 0) return fail(CredentialStoreError::invalid_format());
  // Checked before reading, so an oversized file is not loaded. With a limit of 100, a file of 100
  // bytes is read and one of 101 is refused.
  if ((*opened)->size > max_bytes) return fail(CredentialStoreError::blob_too_large());
  const std::uint64_t size = (*opened)->size;
  auto bytes = read_opened_state_file(dir, **opened, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The file changed size while it was read.
  if (bytes->size() != size) return fail(CredentialStoreError::invalid_format());
  return std::optional<base::SecretBytes>(std::move(*bytes));
}

// Expects bytes that are already protected, as they are written unchanged.
StoreResult<> write_state_file(const StateDirectory& dir, std::string_view target, std::string_view record_kind,
                               std::span<const std::uint8_t> bytes) {
  platform::FileOps& ops = dir.ops();
  auto temp = platform::temporary_name(ops, record_kind);
  if (!temp) return io(Op::CreateTemporary, code_of(temp.error()));
  // Exclusive creation fails when the name exists, so a file or link waiting there is not written
  // through. That failure returns before the cleanup below, which therefore only unlinks a file
  // created here.
  auto created = ops.open_at(dir.fd(), *temp, platform::OpenKind::CreateExclusive, platform::kSecureFileMode);
  if (!created) return io(Op::CreateTemporary, created.error());
  platform::UniqueFd fd(ops, *created);
  // Until the replace has happened, a failure leaves the previous file and
  // takes the temporary file away again.
  auto before_replace = [&]() -> StoreResult<> {
    // The order matters: owner and mode are set while the file is still empty, then it is filled
    // and synced, and only then renamed. A rename before the sync could leave the target name with
    // incomplete content after a crash.
    if (auto r = verify_state_directory(dir); !r) return r;
    if (auto r = secure(ops, fd.get(), false); !r) return r;
    if (auto r = platform::write_all(ops, fd.get(), bytes); !r) return io(Op::WriteTemporary, code_of(r.error()));
    if (auto r = ops.sync(fd.get()); !r) return io(Op::SyncTemporary, r.error());
    fd.reset();
    if (auto r = secure_existing_target(dir, target); !r) return r;
    // Checked again right before the rename, because the directory could have been swapped during
    // the writing and syncing.
    if (auto r = verify_state_directory(dir); !r) return r;
    return replace_state_file(dir, *temp, target);
  };
  if (auto r = before_replace(); !r) {
    // Closes the file if the failure came before the close above. The unlink's own result is
    // dropped so that the caller sees the first error, and it goes through the held handle, so it
    // reaches the right directory even when the path has changed.
    fd.reset();
    (void)ops.unlink_at(dir.fd(), *temp, false);
    return r;
  }
  // The new content is in place and the temporary name is gone, so there is nothing left to undo;
  // either failure only means that a crash or a swapped directory may lose it.
  if (!verify_state_directory(dir) || !flush_state_directory(dir)) {
    return fail(CredentialStoreError::durability_uncertain());
  }
  return {};
}

// False means there was nothing to delete. The file is opened and secured first, so a link, a
// non-regular object or a file with a second name is refused instead of removed.
StoreResult<bool> delete_state_file(const StateDirectory& dir, std::string_view name) {
  auto fd = platform::open_regular_at(dir.ops(), dir.fd(), name, platform::OpenKind::ReadExisting);
  if (!fd) {
    if (fd.error().kind == PathErrorKind::NotFound) return false;
    return fail(file_error(fd.error(), Op::Open));
  }
  if (auto r = secure(dir.ops(), fd->get(), false); !r) return std::unexpected(r.error());
  fd->reset();
  if (auto r = verify_state_directory(dir); !r) return std::unexpected(r.error());
  // The removal is not flushed here; remove_protected_state_file does that next.
  if (auto r = dir.ops().unlink_at(dir.fd(), name, false); !r) return io(Op::Remove, r.error());
  return true;
}

StoreResult<std::vector<std::uint8_t>> protect_blob(const StateEnvironment& env,
                                                    const std::optional<std::vector<std::uint8_t>>& purpose_label,
                                                    std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() >= kMaxCryptoInput) return fail(CredentialStoreError::blob_too_large());
  platform::MachineProtection protection(env.system_root, *env.ops);
  // Keeps "no label" apart from an empty label: the first stays nullopt, the second becomes a span
  // of length zero. The span borrows from purpose_label, which outlives the call.
  std::optional<std::span<const std::uint8_t>> label;
  if (purpose_label) label = std::span<const std::uint8_t>(*purpose_label);
  auto blob = protection.protect(label, plaintext);
  if (!blob) return fail(crypto_error(CredentialCryptoOperation::Protect, blob.error()));
  // read_state_file refuses empty files, so an empty blob is stopped here before it can replace a
  // good one.
  if (blob->empty()) return fail(CredentialStoreError::invalid_format());
  return std::move(*blob);
}

StoreResult<base::SecretBytes> unprotect_blob(const StateEnvironment& env,
                                              const std::optional<std::vector<std::uint8_t>>& purpose_label,
                                              std::span<const std::uint8_t> blob) {
  if (blob.size() >= kMaxCryptoInput) return fail(CredentialStoreError::blob_too_large());
  platform::MachineProtection protection(env.system_root, *env.ops);
  std::optional<std::span<const std::uint8_t>> label;
  if (purpose_label) label = std::span<const std::uint8_t>(*purpose_label);
  auto plain = protection.unprotect(label, blob);
  if (!plain) return fail(crypto_error(CredentialCryptoOperation::Unprotect, plain.error()));
  // write_protected_state_file refuses empty plaintext, so a blob that opens to nothing is not one
  // of its records.
  if (plain->empty()) return fail(CredentialStoreError::invalid_format());
  return std::move(*plain);
}

// The result has three outcomes: an error, an empty optional when the file does not exist, or the
// plaintext. A file that exists but does not open is an error, so a caller cannot confuse it with
// a missing one.
StoreResult<std::optional<base::SecretBytes>> read_protected_state_file(const ProtectedStateConfig& config,
                                                                        const fs::path& path) {
  auto name = check_state_file_path(config, path);
  if (!name) return std::unexpected(name.error());
  // Even a read creates the state directory when it is missing, and sets its owner and mode.
  auto dir = open_state_directory(config.environment, config.root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  auto blob = read_state_file(*dir, *name, config.max_protected_bytes);
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return std::optional<base::SecretBytes>{};
  auto plain = unprotect_blob(config.environment, config.purpose_label, (*blob)->bytes());
  if (!plain) return std::unexpected(plain.error());
  return std::optional<base::SecretBytes>(std::move(*plain));
}

StoreResult<> write_protected_state_file(const ProtectedStateConfig& config, const fs::path& path,
                                         std::string_view record_kind, std::span<const std::uint8_t> plaintext) {
  auto name = check_state_file_path(config, path);
  if (!name) return std::unexpected(name.error());
  if (!valid_record_kind(record_kind)) return fail(CredentialStoreError::invalid_path());
  // Empty input gets the same error as oversized input. A size equal to max_plaintext_bytes is
  // accepted.
  if (plaintext.empty() || plaintext.size() > config.max_plaintext_bytes) {
    return fail(CredentialStoreError::blob_too_large());
  }
  auto dir = open_state_directory(config.environment, config.root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  // Protected before the temporary file exists, so a failure here leaves the stored files
  // untouched.
  auto protected_blob = protect_blob(config.environment, config.purpose_label, plaintext);
  if (!protected_blob) return std::unexpected(protected_blob.error());
  base::SecretBytes blob(*protected_blob);  // wiped on every path
  // The blob above is a copy, so the vector's own buffer is wiped separately, and only after the
  // copy was made.
  base::secure_wipe(protected_blob->data(), protected_blob->size());
  // The protected size differs from the plaintext size and needs its own check. It uses the limit
  // that the read applies, so a file written under this config is not too large to read back.
  if (blob.empty() || blob.size() > config.max_protected_bytes) return fail(CredentialStoreError::blob_too_large());
  return write_state_file(*dir, *name, record_kind, blob.bytes());
}

StoreResult<> remove_protected_state_file(const ProtectedStateConfig& config, const fs::path& path) {
  auto name = check_state_file_path(config, path);
  if (!name) return std::unexpected(name.error());
  auto dir = open_state_directory(config.environment, config.root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  auto removed = delete_state_file(*dir, *name);
  if (!removed) return std::unexpected(removed.error());
  // Removing a missing file succeeds, so the call can be repeated; with no entry changed, no flush
  // is needed.
  if (!*removed) return {};
  if (!verify_state_directory(*dir) || !flush_state_directory(*dir)) {
    return fail(CredentialStoreError::durability_uncertain());
  }
  return {};
}

// Moves the entry aside without opening, securing or unprotecting it, so this works even for a
// file that the read refuses. An earlier file named quarantine_name is replaced by the rename.
StoreResult<bool> quarantine_protected_state_file(const ProtectedStateConfig& config, const fs::path& path,
                                                  std::string_view quarantine_name) {
  auto name = check_state_file_path(config, path);
  if (!name) return std::unexpected(name.error());
  // With equal names the rename would do nothing and the call would still report a moved file.
  if (!valid_file_name(quarantine_name) || quarantine_name == *name) return fail(CredentialStoreError::invalid_path());
  auto dir = open_state_directory(config.environment, config.root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  // Asks only whether the entry exists; its type and size are not examined.
  auto st = dir->ops().stat_at(dir->fd(), *name);
  if (!st) {
    if (st.error() == platform::sys_errno::kNotFound) return false;
    return io(Op::Open, st.error());
  }
  // rename(2) works on the entry, not on what a link names.
  if (auto r = dir->ops().rename_at(dir->fd(), *name, dir->fd(), quarantine_name); !r) {
    // The entry can vanish between the stat and the rename, and that counts as absent too.
    if (r.error() == platform::sys_errno::kNotFound) return false;
    return io(Op::Replace, r.error());
  }
  // The entry has already moved, so a failure here does not mean the file is still under its old
  // name.
  if (!verify_state_directory(*dir) || !flush_state_directory(*dir)) {
    return fail(CredentialStoreError::durability_uncertain());
  }
  return true;
}

}  // namespace vpntolvek::credentials
