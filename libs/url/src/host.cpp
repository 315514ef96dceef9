// The host parser and serializer of the URL Standard: IPv4 in its number forms,
// IPv6, and domains through IDNA.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_parser.hpp"
#include "idna.hpp"
#include "percent_encoding.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url {
namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Saturates well above 2^32, so an oversized part still fails its range check.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// One part of an IPv4 address: decimal, 0x-hex or 0-octal; nullopt when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part is no number, but a bare "0x" is: the prefix is removed, the loop doesn't run
  // and the value is 0. "08" fails, since 8 is not an octal digit.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping after each digit keeps the next multiplication by at most 16 far from 64-bit
    // overflow, however long the part is.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// The result has at least one element, even for empty text, so callers may use back() unchecked.
// "a." yields "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseErrorKind> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseErrorKind::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseErrorKind::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseErrorKind::InvalidIpv4);
  }
  // The last number fills all bytes the earlier ones leave over: with two parts the limit is 2^24,
  // with four it is 2^8. So "127.1" becomes 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(ParseErrorKind::InvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Fills `address` from the left; `piece` is the next slot to write and `compress` the slot just
// after the "::" gap. Pieces written after the gap are moved to the right end once the input is
// used up.
std::expected<std::array<std::uint16_t, 8>, ParseErrorKind> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  const auto fail = std::unexpected(ParseErrorKind::InvalidIpv6);
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The gap takes up one zero slot of its own, so "::" stands for at least one piece and can't
    // be added to eight explicit ones.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // The first colon of an inner "::" was consumed after the previous piece, so a colon here is
      // the second one. Another gap would make the address ambiguous.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex belong to a dotted decimal number, so step back and read them
      // again in base 10.
      p -= length;
      // The dotted tail takes two slots, so it can start at slot 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" fails while a plain "0" passes.
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 =
        // 0xC0A8. That is why `piece` advances only after the second and fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon can't end the address: "1:" fails, whereas in "1::" the second colon is
      // still ahead.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2" the pieces sit in slots 0 and 2, with `compress` 2 and `piece` 3. One swap moves
    // the 2 from slot 2 to slot 7 and leaves zeros between. Going from the right keeps the pieces
    // in order.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c == '%') return true;  // C0 controls, space, DEL
  return is_forbidden_host_code_point(static_cast<char>(c));
}

// Matches lower case only, so the caller has to lower-case the name first.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x') && (label[1] == 'n') && label[2] == '-' && label[3] == '-';
}

}  // namespace

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The order of steps matters: brackets select IPv6 before any decoding, then the text is decoded
// and lower-cased, passed through IDNA if needed, checked for forbidden characters and only then
// tested for IPv4. Errors come back as the kind found by the step that failed.
std::expected<Host, ParseErrorKind> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ParseErrorKind::InvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  std::string domain = percent_decode(input);
  bool needs_idna = false;
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) needs_idna = true;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return std::unexpected(ParseErrorKind::EmptyHost);
  // An ASCII name without "xn--" labels is its own ASCII form; anything else
  // goes through IDNA, which also checks that ACE labels decode validly.
  for (auto label : split_dots(domain)) needs_idna = needs_idna || starts_with_ace_prefix(label);
  if (needs_idna) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    domain = std::move(*ascii);
  }
  for (char c : domain) {
    // Checked on the final form, because both percent-decoding and IDNA mapping can produce
    // forbidden characters: "a%2Fb" has become "a/b" by now.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseErrorKind::InvalidHost);
    }
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.domain = std::move(domain);
  return host;
}

}  // namespace detail

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Domain:
    case HostKind::Opaque:
      return domain;
    case HostKind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    case HostKind::Ipv6: {
      // Compress the first longest run of two or more zero pieces.
      std::optional<std::size_t> compress;
      // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps
      // the first of two equally long runs.
      std::size_t best = 1;
      for (std::size_t i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best) {
          best = j - i;
          compress = i;
        }
        i = j;
      }
      std::string out = "[";
      bool ignore_zero = false;
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && ipv6[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
          // After an earlier piece its own ":" is already written, so one more completes the "::";
          // at the start both are needed. 1, six zeros and 2 give "1:" + ":" + "2".
          out += i == 0 ? "::" : ":";
          ignore_zero = true;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
  }
  return {};
}

}  // namespace vpntolvek::url
