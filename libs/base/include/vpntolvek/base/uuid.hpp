#pragma once
// UUIDs: strict parsing of the standard text forms, canonical formatting.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpntolvek::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool is_nil() const;
  // 36 characters, lower case, hyphenated: the form every record writes.
  std::string canonical() const;
  auto operator<=>(const Uuid&) const = default;

  // A random (version 4) UUID from the system's secure random source.
  static Uuid random_v4();
};

// Any of the four standard text forms, hex digits in either case:
// hyphenated (36), simple (32), braced "{...}" (38) and "urn:uuid:..." (45).
// The "urn:uuid:" prefix itself is accepted in lower case only.
std::optional<Uuid> parse_uuid(std::string_view text);

// Only the canonical form: 36 characters, lower case, hyphenated.
std::optional<Uuid> parse_canonical_uuid(std::string_view text);

}  // namespace vpntolvek::base
