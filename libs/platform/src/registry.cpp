/*
 * Keeps registry-style keys and values as directories and files below a system root. A subkey is
 * encoded into a relative path, opened as a directory and handed out as a RegistryKey holding that
 * handle; value calls then work relative to the handle, not the path. Each value is one file: its
 * type name, a line feed, then the raw data, so writer and reader must agree on that form.
 * Failures of the file helpers are translated into RegistryError on the way out.
 */
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/release_tree.hpp"

#include <array>
#include <fmt/format.h>

namespace vpntolvek::platform {
namespace {

constexpr std::size_t kMaxComponent = 255;
// Bounds the whole value file, type line included. For REG_BINARY the line takes 11 of the
// 1,048,576 bytes, so that much less is left for data.
constexpr std::size_t kMaxValueBytes = 1 << 20;

std::unexpected<RegistryError> fail(RegistryError::Kind kind, int code = 0) {
  return std::unexpected(RegistryError{kind, code});
}

// Links, non-directories and non-regular files all fold into Insecure, so a caller cannot tell
// them apart by kind. The OS code is carried along in each case; Sys shares the fallback after the
// switch.
RegistryError from_path(const PathError& e) {
  switch (e.kind) {
    case PathErrorKind::NotFound: return {RegistryError::Kind::NotFound, e.code};
    case PathErrorKind::InvalidPath: return {RegistryError::Kind::InvalidKey, e.code};
    case PathErrorKind::Symlink:
    case PathErrorKind::NotDirectory:
    case PathErrorKind::NotRegular: return {RegistryError::Kind::Insecure, e.code};
    case PathErrorKind::Sys: break;
  }
  return {RegistryError::Kind::Sys, e.code};
}

// Lower-cased and percent-encoded; nullopt for a name that cannot be a component.
std::optional<std::string> encode_component(std::string_view name, bool allow_empty) {
  // An empty name is let through just for values, where it becomes the file ".v"; as a key
  // component it would vanish from the path and name the parent. The length is that of the name
  // before encoding.
  if ((!allow_empty && name.empty()) || name == "." || name == ".." || name.size() > kMaxComponent) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // Separators and control characters are refused rather than encoded, so a component cannot
    // span two directory levels.
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return std::nullopt;
    // Folding ASCII case makes "Foo" and "foo" the same entry. Bytes from 0x80 up are not folded,
    // so accented letters stay case-sensitive.
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // "My App" becomes "my%20app". The percent sign itself is encoded as "%25", so two names
      // that differ after folding cannot meet in one file name. A dot becomes "%2E", which leaves
      // plain dots free for suffixes.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::optional<std::string> value_file(std::string_view name) {
  auto enc = encode_component(name, true);
  if (!enc) return std::nullopt;
  // Key directories share the parent with value files, but an encoded component holds no plain
  // dot, so the ".v" suffix keeps a subkey "x" and a value "x" apart.
  return *enc + ".v";
}

// The types read_value can recognise. A type missing here can still be written, but reads back as
// Damaged.
constexpr std::array<RegistryType, 6> kTypes = {RegistryType::String, RegistryType::ExpandString,
                                                RegistryType::MultiString, RegistryType::Dword,
                                                RegistryType::Qword, RegistryType::Binary};

}  // namespace

// These names are the first line of stored value files, so changing one makes existing values of
// that type unreadable.
std::string_view registry_type_name(RegistryType type) {
  switch (type) {
    case RegistryType::String: return "REG_SZ";
    case RegistryType::ExpandString: return "REG_EXPAND_SZ";
    case RegistryType::MultiString: return "REG_MULTI_SZ";
    case RegistryType::Dword: return "REG_DWORD";
    case RegistryType::Qword: return "REG_QWORD";
    case RegistryType::Binary: return "REG_BINARY";
  }
  return "REG_NONE";
}

RegistryValue RegistryValue::string(std::string_view text) {
  // The bytes are stored as given, with no terminating NUL added.
  return RegistryValue{RegistryType::String, std::vector<std::uint8_t>(text.begin(), text.end())};
}

RegistryValue RegistryValue::dword(std::uint32_t value) {
  RegistryValue v{RegistryType::Dword, {}};
  // Least significant byte first whatever the host's order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return v;
}

std::optional<std::string> RegistryValue::as_string() const {
  if (type != RegistryType::String && type != RegistryType::ExpandString && type != RegistryType::MultiString) {
    return std::nullopt;
  }
  std::string text(data.begin(), data.end());
  // Trailing NULs go first, otherwise they would turn into empty lines at the end: "a\0b\0\0"
  // becomes "a\nb". An empty string between two others stays as an empty line.
  if (type == RegistryType::MultiString) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (auto& c : text) {
      if (c == '\0') c = '\n';
    }
  }
  return text;
}

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::InvalidKey: return "registry key or value name is invalid";
    case Kind::NotFound: return "registry key or value does not exist";
    case Kind::Damaged: return "registry value is damaged";
    case Kind::Insecure: return "registry path is a link or not of the expected kind";
    case Kind::Sys: return fmt::format("registry operation failed (os error {})", code);
    case Kind::Stopped: return "stopped while waiting for the registry key's lock";
  }
  return "registry operation failed";
}

// Keeps a pointer to ops and passes it on to the keys it opens, so ops must outlive both.
Registry::Registry(std::filesystem::path system_root, FileOps& ops) : system_root_(std::move(system_root)), ops_(&ops) {}

std::filesystem::path Registry::hive_path(RegistryView view) const {
  // The Wow32 view has a hive directory of its own; a key created there is not found through the
  // other view.
  return system_root_ / "etc" / "vpntolvek" / "registry" / (view == RegistryView::Wow32 ? "HKLM32" : "HKLM");
}

// Encodes each part between backslashes, so "Software\Foo" gives "software/foo". An empty part is
// invalid, which rules out an empty subkey, a leading or trailing backslash and a doubled one.
RegistryResult<std::filesystem::path> Registry::encode_key(std::string_view subkey) {
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = subkey.find('\\', start);
    const std::string_view part = subkey.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto enc = encode_component(part, false);
    if (!enc) return fail(RegistryError::Kind::InvalidKey);
    out /= *enc;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

RegistryResult<RegistryKey> Registry::open(std::string_view subkey, RegistryView view, bool create) const {
  auto rel = encode_key(subkey);
  if (!rel) return std::unexpected(rel.error());
  const auto path = hive_path(view) / *rel;
  // Directories the registry creates are root-only, its parents included.
  auto dir = open_directory_path(*ops_, path, create ? std::optional<std::uint32_t>(kSecureDirectoryMode) : std::nullopt,
                                 kSecureDirectoryMode);
  if (!dir) return std::unexpected(from_path(dir.error()));
  if (create) {
    // Runs on an existing directory too, so create_key resets the owner and mode of the key
    // itself. Parents that were already there keep theirs.
    if (auto r = secure_handle(*ops_, dir->get(), kSecureDirectoryMode, true); !r) {
      return std::unexpected(from_path(r.error()));
    }
  }
  return RegistryKey(*ops_, std::move(*dir));
}

RegistryResult<RegistryKey> Registry::create_key(std::string_view subkey, RegistryView view) const {
  return open(subkey, view, true);
}

RegistryResult<RegistryKey> Registry::open_key(std::string_view subkey, RegistryView view) const {
  return open(subkey, view, false);
}

RegistryResult<void> Registry::delete_tree(std::string_view subkey, RegistryView view) const {
  auto rel = encode_key(subkey);
  if (!rel) return std::unexpected(rel.error());
  // With an empty relative path the join below would name the hive, and the whole of it would be
  // removed.
  if (rel->empty()) return fail(RegistryError::Kind::InvalidKey);
  if (auto removed = remove_tree(hive_path(view) / *rel); !removed) {
    return fail(RegistryError::Kind::Sys, removed.error().code);
  }
  return {};
}

RegistryResult<RegistryValue> RegistryKey::read_value(std::string_view name) const {
  auto file = value_file(name);
  if (!file) return fail(RegistryError::Kind::InvalidKey);
  auto fd = open_regular_at(*ops_, dir_.get(), *file, OpenKind::ReadExisting);
  if (!fd) return std::unexpected(from_path(fd.error()));
  auto bytes = read_all(*ops_, fd->get(), kMaxValueBytes);
  if (!bytes) return std::unexpected(from_path(bytes.error()));
  // read_all reports an oversized file as a flag, not an error; without this check a cut-off value
  // would be returned as whole.
  if (bytes->over_limit) return fail(RegistryError::Kind::Damaged);
  const std::string_view text = bytes->bytes.view();
  // The first line feed ends the type name; later ones belong to the data.
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return fail(RegistryError::Kind::Damaged);
  const std::string_view type_name = text.substr(0, nl);
  for (RegistryType t : kTypes) {
    if (registry_type_name(t) != type_name) continue;
    RegistryValue value{t, std::vector<std::uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(nl + 1), text.end())};
    // Fixed-size types must have their exact length, so callers can decode them without checking:
    // a REG_DWORD file is 9 + 1 + 4 = 14 bytes.
    if ((t == RegistryType::Dword && value.data.size() != 4) || (t == RegistryType::Qword && value.data.size() != 8)) {
      return fail(RegistryError::Kind::Damaged);
    }
    return value;
  }
  return fail(RegistryError::Kind::Damaged);
}

RegistryResult<void> RegistryKey::write_value(std::string_view name, const RegistryValue& value) const {
  auto file = value_file(name);
  if (!file) return fail(RegistryError::Kind::InvalidKey);
  std::vector<std::uint8_t> bytes;
  const auto type_name = registry_type_name(value.type);
  bytes.insert(bytes.end(), type_name.begin(), type_name.end());
  bytes.push_back('\n');
  bytes.insert(bytes.end(), value.data.begin(), value.data.end());
  // Replaces the file by rename, so a reader that opens it sees the old value or the new one, not
  // a mix. An error from the last step, the directory flush, can come after the new value is in
  // place.
  auto w = atomic_write_at(*ops_, dir_.get(), *file, "value", bytes);
  if (!w) return std::unexpected(from_path(w.error().error));
  return {};
}

RegistryResult<void> RegistryKey::delete_value(std::string_view name) const {
  auto file = value_file(name);
  if (!file) return fail(RegistryError::Kind::InvalidKey);
  if (auto r = ops_->unlink_at(dir_.get(), *file, false); !r) {
    if (r.error() == sys_errno::kNotFound) return fail(RegistryError::Kind::NotFound, r.error());
    return fail(RegistryError::Kind::Sys, r.error());
  }
  // Makes the removal last through a crash. If it fails the value is already gone, though the
  // caller gets an error.
  if (auto r = flush_directory(*ops_, dir_.get()); !r) return std::unexpected(from_path(r.error()));
  return {};
}

RegistryResult<UniqueFd> RegistryKey::lock(std::stop_token stop) const {
  // Opens the key's directory again through ".", giving the lock a handle separate from dir_. The
  // caller holds the lock through the returned handle. Reading, writing and deleting values do not
  // take it themselves, so a read followed by a dependent write needs the caller to hold it across
  // both.
  auto fd = ops_->open_at(dir_.get(), ".", OpenKind::Directory);
  if (!fd) return fail(RegistryError::Kind::Sys, fd.error());
  UniqueFd held(*ops_, *fd);
  if (auto r = ops_->lock_exclusive(held.get(), std::move(stop)); !r) {
    // A requested stop is told apart from a real failure, so a caller can end quietly.
    if (r.error() == sys_errno::kCanceled) return fail(RegistryError::Kind::Stopped, r.error());
    return fail(RegistryError::Kind::Sys, r.error());
  }
  return held;
}

}  // namespace vpntolvek::platform
