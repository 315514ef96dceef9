/*
 * Asks a loopback HTTP endpoint for a small XML reply and turns it into a contract number and an
 * installation code. The query checks the address, fetches a bounded body, decodes it to UTF-8 and
 * hands the text to the parser. The parser refuses document type and entity declarations, blanks
 * regions whose content must not count as markup, checks the nesting and then reads two fields,
 * first with pugixml and, if that fails, with a plain text search. The screening steps must run in
 * that order, because each relies on what the previous one left. The scanning helpers share byte
 * offsets between a lower-cased copy and the text itself.
 */
#include "dralvex/activation.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include <pugixml.hpp>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/net/http_client.hpp"

namespace vpntolvek::dralvex {

// Sets the time limit alone; the other options keep the defaults of HttpClientOptions.
net::HttpClientOptions local_client_options(std::chrono::milliseconds limit) {
  net::HttpClientOptions options;
  options.timeout = limit;
  return options;
}

namespace {

using Kind = LocalActivationErrorKind;

std::unexpected<LocalActivationError> fail(Kind kind) { return std::unexpected(LocalActivationError(kind)); }

// Folds ASCII letters alone, whatever the locale, and maps one byte to one byte. The scanners
// below depend on that: an offset found in a lower-cased copy is valid in the text it was made
// from.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_http_space(char c) { return c == ' ' || c == '\t'; }
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a slice of `s`, so it lives no longer than the text behind it. HTTP parameters and
// XML text pass different `space` tests, since line breaks count as white space in XML alone.
std::string_view trim(std::string_view s, bool (*space)(char)) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A lower-cased copy that is wiped like the text it copies.
base::SecretBytes lowered(std::string_view text) {
  base::SecretBytes out(text);
  for (auto& b : out.mutable_bytes()) b = static_cast<std::uint8_t>(lower(static_cast<char>(b)));
  return out;
}

// Tells a whole tag name from a prefix of a longer one: after "<hd", a ">" or a space ends the
// name, while the second "d" of "<hdd>" does not. Text that stops right after the name does not
// count as an end, and neither does "/", so "<hd/>" is passed over.
bool is_tag_name_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const char c = text[at];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>';
}

// Replaces every byte of [from, to) but CR and LF by a space.
void blank(base::SecretBytes& work, std::size_t from, std::size_t to) {
  auto bytes = work.mutable_bytes();
  for (std::size_t i = from; i < to; ++i) {
    // Overwriting in place keeps the length, so offsets taken before blanking stay valid; keeping
    // CR and LF leaves the line structure as it was.
    if (bytes[i] != '\r' && bytes[i] != '\n') bytes[i] = ' ';
  }
}

// Comments and CDATA sections: the content between the markers.
void blank_between(std::string_view low, base::SecretBytes& work, std::string_view open, std::string_view close) {
  // `low` must be a separate lower-cased copy of `work` with the same length: the search runs on
  // `low` while the bytes of `work` change. The markers themselves stay, so "<!--a<b-->" becomes
  // "<!--   -->", which the tag check then skips as one declaration.
  std::size_t pos = 0;
  for (;;) {
    const auto start = low.find(open, pos);
    if (start == std::string_view::npos) return;
    const auto content = start + open.size();
    const auto end = low.find(close, content);
    // A section without its end marker is left as it stands, and the later checks judge the text
    // with it.
    if (end == std::string_view::npos) return;
    blank(work, content, end);
    pos = end + close.size();
  }
}

// The next "</name" followed by white space or ">", from `pos`.
std::size_t find_closing_tag(std::string_view low, std::string_view name, std::size_t pos) {
  const std::string marker = "</" + std::string(name);
  for (;;) {
    const auto at = low.find(marker, pos);
    if (at == std::string_view::npos) return at;
    if (is_tag_name_end(low, at + marker.size())) return at;
    // A longer name such as "</loginfox>" was hit; the search goes on one byte further.
    pos = at + 1;
  }
}

// Blanks what stands between the start and end tag of each loginfo element, so that stray "<" or
// field names in there count neither in the tag check nor in the field search. The tags stay and
// keep the depth balanced.
void blank_loginfo(std::string_view low, base::SecretBytes& work) {
  constexpr std::string_view open = "<loginfo";
  std::size_t pos = 0;
  for (;;) {
    const auto start = low.find(open, pos);
    if (start == std::string_view::npos) return;
    if (!is_tag_name_end(low, start + open.size())) {
      pos = start + 1;
      continue;
    }
    const auto tag_end = low.find('>', start + open.size());
    if (tag_end == std::string_view::npos) return;
    // A self-closed element has no content; looking for its closing tag would run on into a later
    // loginfo element and blank what lies between.
    if (low[tag_end - 1] == '/') {
      pos = tag_end + 1;
      continue;
    }
    const auto close = find_closing_tag(low, "loginfo", tag_end + 1);
    if (close == std::string_view::npos) return;
    blank(work, tag_end + 1, close);
    pos = close;
  }
}

// Well-formed enough: every tag closed by ">", closings matched by depth,
// at most kActivationMaxDepth levels.
bool check_tag_structure(std::string_view text) {
  // Counts depth without comparing names: "<a></b>" passes here and is left to the XML reader. A
  // ">" ends a tag wherever it stands, also inside a quoted attribute value, which is why
  // comments, CDATA and loginfo content must be blanked before this runs.
  std::size_t depth = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find('>', open + 1);
    if (close == std::string_view::npos) return false;
    const auto inner = trim(text.substr(open + 1, close - open - 1), is_xml_space);
    pos = close + 1;
    // Comments, CDATA sections, declarations and processing instructions do not change the depth.
    if (!inner.empty() && (inner.front() == '!' || inner.front() == '?')) continue;
    if (!inner.empty() && inner.front() == '/') {
      // A closing tag with nothing open is refused before the unsigned depth could wrap below
      // zero.
      if (depth == 0) return false;
      --depth;
      continue;
    }
    if (!inner.empty() && inner.back() == '/') continue;
    // With a limit of 32, the start tag met at depth 32 would open level 33 and is refused; a
    // self-closed tag at that depth opens no level and passes.
    if (depth == kActivationMaxDepth) return false;
    ++depth;
  }
  return depth == 0;
}

// The character data of a field element; nullopt when it holds elements.
std::optional<std::string> field_text(const pugi::xml_node& field) {
  // Joins the text pieces around skipped nodes such as comments. An empty element gives an empty
  // string, which is different from nullopt and fails later as a number.
  std::string out;
  for (const auto& child : field.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      return std::nullopt;
    }
  }
  return out;
}

// Holds the two field texts between reading and number parsing; the destructor overwrites them on
// every way out of the parser, early returns included.
struct RawFields {
  std::string contract;
  std::string installation_code;
  ~RawFields() {
    base::secure_wipe(contract.data(), contract.size());
    base::secure_wipe(installation_code.data(), installation_code.size());
  }
};

// The XML reader over the working copy itself (no copy of the reply is made;
// the buffer is wiped by its owner). UTF-8 is forced: the document's own
// declaration does not choose the decoding.
bool read_primary(base::SecretBytes& work, RawFields& out) {
  // Parsing in place rewrites the bytes of `work`, and the nodes of `doc` point into that buffer,
  // so `work` must outlive `doc` and is no use as text afterwards.
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer_inplace(work.data(), work.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return false;
  const auto root = doc.document_element();
  if (!root) return false;
  std::optional<std::string> contract;
  std::optional<std::string> code;
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    // Names are compared with their exact case and among the direct children of the root alone.
    // Other spellings or a deeper position make this reader fail and bring in the text search.
    auto* slot = name == "Cod_Contrato" ? &contract : name == "HD" ? &code : nullptr;
    if (slot == nullptr) continue;
    // A second element of the same name fails the read instead of replacing the first value.
    if (*slot) return false;
    *slot = field_text(child);
    if (!*slot) return false;
  }
  if (!contract || !code) return false;
  // `out` is written after both fields were found, so a failed read leaves it empty for the
  // fallback to fill.
  out.contract = std::move(*contract);
  out.installation_code = std::move(*code);
  return true;
}

// Accepts surrounding white space and one leading "+", so " +42 " gives 42. The digit test comes
// first because from_chars would stop quietly at the first other character; a value beyond 64 bits
// is refused through its error code.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  s = trim(s, is_xml_space);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the magnitude as unsigned so that the lowest value can be represented on the way: for
// "-9223372036854775808" the magnitude is max + 1, which does not fit a signed integer and is
// therefore returned as the minimum directly instead of being negated.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  s = trim(s, is_xml_space);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

ActivationResult<url::Url> check_activation_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(Kind::InvalidEndpoint);
  const auto& u = *parsed;
  if (u.scheme() != "http" || !u.username().empty() || !u.password().empty() || u.fragment()) {
    return fail(Kind::InvalidEndpoint);
  }
  const auto& host = u.host_record();
  const bool loopback_v4 = host.kind == url::HostKind::Ipv4 && (host.ipv4 >> 24) == 127;
  const bool loopback_v6 = host.kind == url::HostKind::Ipv6 && host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  if (!loopback_v4 && !loopback_v6) return fail(Kind::InvalidEndpoint);
  return std::move(*parsed);
}

// Every input byte is valid here, so this cannot fail. Bytes from 0x80 on take two bytes in UTF-8,
// which the first loop counts to size the buffer once. 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 |
// 0x29 = 0xA9.
base::SecretBytes decode_latin1(std::span<const std::uint8_t> bytes) {
  base::SecretBytes out;
  std::size_t size = bytes.size();
  for (auto b : bytes) size += b >= 0x80 ? 1 : 0;
  out.resize(size);
  auto* p = out.data();
  for (auto b : bytes) {
    if (b < 0x80) {
      *p++ = b;
    } else {
      *p++ = static_cast<std::uint8_t>(0xC0 | (b >> 6));
      *p++ = static_cast<std::uint8_t>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

ActivationResult<base::SecretBytes> decode_activation_text(std::span<const std::uint8_t> body,
                                                           std::optional<std::string_view> content_type) {
  enum class Charset { Unset, Utf8, Latin1 };
  Charset charset = Charset::Unset;
  if (content_type) {
    const auto value = *content_type;
    // The cast to unsigned matters: where char is signed, bytes from 0x80 on would otherwise be
    // negative.
    if (!std::all_of(value.begin(), value.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b == '\t' || (b >= 0x20 && b <= 0x7E);
        })) {
      return fail(Kind::InvalidResponse);
    }
    // Starts at the first ";", so the media type before it is not looked at. For "text/xml;
    // charset=latin1" the one piece is " charset=latin1". Pieces are cut at every ";", quoted or
    // not.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
      const auto next = value.find(';', pos + 1);
      const auto piece = value.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
      pos = next;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (equals_ignoring_case(trim(piece, is_http_space), "charset")) return fail(Kind::InvalidResponse);
        continue;
      }
      if (!equals_ignoring_case(trim(piece.substr(0, eq), is_http_space), "charset")) continue;
      // A second charset parameter is refused even if it repeats the first.
      if (charset != Charset::Unset) return fail(Kind::InvalidResponse);
      auto v = trim(piece.substr(eq + 1), is_http_space);
      if (!v.empty() && v.front() == '"') {
        // Quotes must come as a pair; the length test catches a value that is one lone quote,
        // which is both first and last character.
        if (v.size() < 2 || v.back() != '"') return fail(Kind::InvalidResponse);
        v = v.substr(1, v.size() - 2);
      } else if (!v.empty() && v.back() == '"') {
        return fail(Kind::InvalidResponse);
      }
      if (v.empty()) return fail(Kind::InvalidResponse);
      if (equals_ignoring_case(v, "utf-8") || equals_ignoring_case(v, "utf8")) {
        charset = Charset::Utf8;
      } else if (equals_ignoring_case(v, "iso-8859-1") || equals_ignoring_case(v, "latin1") ||
                 equals_ignoring_case(v, "latin-1")) {
        charset = Charset::Latin1;
      } else {
        // An unknown charset is an error, not a reason to guess from the bytes.
        return fail(Kind::InvalidResponse);
      }
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  switch (charset) {
    case Charset::Utf8:
      if (!base::is_valid_utf8(bytes)) return fail(Kind::InvalidResponse);
      return base::SecretBytes(body);
    case Charset::Latin1:
      return decode_latin1(body);
    case Charset::Unset:
      break;
  }
  // Without a charset, a body of the single byte 0xE9 is not valid UTF-8 and is read as Latin-1,
  // while 0xC3 0xA9 is kept as it is; both give the same text.
  if (base::is_valid_utf8(bytes)) return base::SecretBytes(body);
  return decode_latin1(body);
}

// Searches a lower-cased copy and cuts the result out of `text` at the same offsets, so the slice
// keeps its original case and must not outlive `text`. Entities are not decoded, and nested markup
// stays in the slice, where the number parsers refuse it.
ActivationResult<std::string_view> find_single_element_text(std::string_view text, std::string_view name) {
  const auto low_copy = lowered(text);
  const auto low = low_copy.view();
  const std::string open = "<" + std::string(lowered(name).view());
  std::optional<std::size_t> content_start;
  // The ">" that ends the latest start tag looked at; occurrences come in
  // order, so each byte is searched at most once.
  std::size_t next_gt = 0;
  bool have_gt = false;
  std::size_t pos = 0;
  for (;;) {
    const auto at = low.find(open, pos);
    if (at == std::string_view::npos) break;
    pos = at + 1;
    if (!is_tag_name_end(low, at + open.size())) continue;
    // The earlier ">" is searched again only when it lies before this tag; otherwise it is still
    // the next one.
    if (!have_gt || next_gt < at) {
      next_gt = low.find('>', at + open.size());
      have_gt = true;
    }
    if (next_gt == std::string_view::npos) break;
    if (low[next_gt - 1] == '/') continue;
    // A second start tag that is not self-closed makes the field ambiguous, so no value is chosen.
    if (content_start) return fail(Kind::InvalidResponse);
    content_start = next_gt + 1;
  }
  if (!content_start) return fail(Kind::InvalidResponse);
  const auto lowered_name = std::string(open.substr(1));
  const std::string close_marker = "</" + lowered_name;
  const auto close = low.find(close_marker, *content_start);
  if (close == std::string_view::npos) return fail(Kind::InvalidResponse);
  const auto close_gt = low.find('>', close + close_marker.size());
  if (close_gt == std::string_view::npos) return fail(Kind::InvalidResponse);
  // White space alone may stand between the name and ">", so a first hit on a longer name such as
  // "</hdd>" for "hd" fails here.
  if (!trim(low.substr(close + close_marker.size(), close_gt - close - close_marker.size()), is_xml_space).empty()) {
    return fail(Kind::InvalidResponse);
  }
  if (low.find(close_marker, close_gt + 1) != std::string_view::npos) return fail(Kind::InvalidResponse);
  return text.substr(*content_start, close - *content_start);
}

ActivationResult<LocalActivation> parse_local_activation(std::string_view text) {
  // Checked again after decoding because Latin-1 text can grow: 40000 bytes of 0xE9 pass the body
  // limit but decode to 80000.
  if (text.size() > kActivationPayloadLimit) return fail(Kind::PayloadTooLarge);
  const auto low_copy = lowered(text);
  const auto low = low_copy.view();
  // Runs before any blanking, so these declarations are refused even inside a comment or a CDATA
  // section.
  if (low.find("<!doctype") != std::string_view::npos || low.find("<!entity") != std::string_view::npos) {
    return fail(Kind::ForbiddenXmlDeclaration);
  }
  base::SecretBytes work(text);
  if (low.find("<!--") != std::string_view::npos || low.find("<![cdata[") != std::string_view::npos ||
      low.find("<loginfo") != std::string_view::npos) {
    // Each pass looks at what the previous ones left, so a marker inside a
    // blanked range opens nothing.
    blank_between(low, work, "<!--", "-->");
    // The temporary copy lives until the call returns, so its view stays valid while `work` is
    // being changed.
    blank_between(lowered(work.view()).view(), work, "<![cdata[", "]]>");
    blank_loginfo(lowered(work.view()).view(), work);
  }
  if (!check_tag_structure(work.view())) return fail(Kind::InvalidResponse);

  RawFields raw;
  // The reader works in place on its own copy: the working text stays intact
  // for the fallback.
  base::SecretBytes reader_copy = work.clone();
  if (!read_primary(reader_copy, raw)) {
    const auto contract = find_single_element_text(work.view(), "Cod_Contrato");
    if (!contract) return std::unexpected(contract.error());
    const auto code = find_single_element_text(work.view(), "HD");
    if (!code) return std::unexpected(code.error());
    raw.contract.assign(*contract);
    raw.installation_code.assign(*code);
  }
  const auto contract = parse_unsigned(raw.contract);
  if (!contract) return fail(Kind::InvalidResponse);
  // Contract numbers 0 and 1 mean not activated. This is decided before the installation code is
  // parsed, so such a reply gives NotActivated even when its code is unreadable.
  if (*contract < 2) return fail(Kind::NotActivated);
  const auto code = parse_signed(raw.installation_code);
  if (!code) return fail(Kind::InvalidResponse);
  return LocalActivation{*contract, *code};
}

// `url` is taken by value so that the coroutine owns the text across its suspensions.
asio::awaitable<ActivationResult<LocalActivation>> query_local_activation(const async::Clock& clock, std::string url,
                                                                          std::chrono::milliseconds limit) {
  auto target = check_activation_url(url);
  CO_RETURN_IF_ERROR(target);
  auto client = net::HttpClient::create(local_client_options(limit), clock);
  if (!client) co_return fail(Kind::InvalidEndpoint);
  net::HttpRequest request("GET", std::move(*target));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(Kind::EndpointUnreachable);
  const auto& head = response->head();
  if (head.status == 404) co_return fail(Kind::EndpointMissing);
  // A redirect such as 302 ends here too, as the client does not follow it.
  if (head.status < 200 || head.status > 299) co_return fail(Kind::UnexpectedStatus);
  // Ends early on an announced length; a reply without one, or with a wrong one, is bounded while
  // it is read.
  if (head.content_length && *head.content_length > kActivationPayloadLimit) co_return fail(Kind::PayloadTooLarge);
  const auto content_type = head.field("content-type");
  base::SecretBytes body;
  bool too_large = false;
  auto read = co_await response->read_body_chunks([&](std::span<const std::uint8_t> chunk) {
    // `body` stays within the limit, so the subtraction cannot wrap, and comparing this way avoids
    // adding two sizes. With 65000 bytes held, a chunk of 536 still fits and one of 537 stops the
    // read.
    if (chunk.size() > kActivationPayloadLimit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Tested before `read`, so that a stop asked for by the callback is reported as a size error and
  // not as a broken connection.
  if (too_large) co_return fail(Kind::PayloadTooLarge);
  if (!read) co_return fail(Kind::EndpointUnreachable);
  auto text = decode_activation_text(body.bytes(), content_type);
  CO_RETURN_IF_ERROR(text);
  co_return parse_local_activation(text->view());
}

}  // namespace vpntolvek::dralvex
