#pragma once
// Lower-case hexadecimal text and SHA-256 digests.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vpntolvek::base {

// Two lower-case hex digits per byte, high nibble first.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);
inline std::string encode_hex_lower(std::string_view bytes) {
  return encode_hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// True when `text` is exactly 64 characters of 0-9, a-f, A-F.
bool is_sha256_hex(std::string_view text);

// Equal length and equal ignoring ASCII case.
bool digest_matches(std::string_view a, std::string_view b);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vpntolvek::base
