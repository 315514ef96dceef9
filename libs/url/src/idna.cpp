#include "idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::url::detail {
namespace {

// The checks the URL Standard switches off: CheckHyphens and VerifyDnsLength.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One immutable UTS #46 instance; ICU allows concurrent use of it.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct Converted {
  std::string text;
  std::uint32_t errors = 0;
};

std::optional<Converted> convert(Convert function, std::string_view input) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || input.size() > std::numeric_limits<int32_t>::max() / 4) return std::nullopt;
  Converted out;
  out.text.resize(input.size() * 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = function(idna, input.data(), static_cast<int32_t>(input.size()), out.text.data(),
                                    static_cast<int32_t>(out.text.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.text.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.text.resize(static_cast<std::size_t>(length));
    out.errors = info.errors;
    return out;
  }
  return std::nullopt;
}

bool any_of_directions(UCharDirection d, std::initializer_list<UCharDirection> set) {
  for (auto s : set) {
    if (d == s) return true;
  }
  return false;
}

// The Bidi rule as browsers' URL parsers (Node's among them) apply it, which
// is looser than RFC 5893: only a label with an R, AL or AN character is
// checked. If it starts with an L character it is read as left-to-right and
// every character but the last strong one must be allowed there (so "aא"
// passes); otherwise the right-to-left conditions 2 to 4 apply without the
// first-character condition (so "1א" and "١" pass).
bool label_passes_url_bidi_rule(const std::u32string& label) {
  if (label.empty()) return true;
  std::optional<std::size_t> last;
  bool rtl = false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto d = u_charDirection(static_cast<UChar32>(label[i]));
    if (d != U_DIR_NON_SPACING_MARK) last = i;
    rtl = rtl || d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER;
  }
  if (!last) return false;
  if (!rtl) return true;
  if (u_charDirection(static_cast<UChar32>(label[0])) == U_LEFT_TO_RIGHT) {
    for (std::size_t i = 0; i < *last; ++i) {
      const auto d = u_charDirection(static_cast<UChar32>(label[i]));
      if (!any_of_directions(d, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR,
                                 U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR, U_OTHER_NEUTRAL,
                                 U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK})) {
        return false;
      }
    }
    return true;
  }
  bool has_en = false;
  bool has_an = false;
  for (std::size_t i = 0; i <= *last; ++i) {
    const auto d = u_charDirection(static_cast<UChar32>(label[i]));
    has_en = has_en || d == U_EUROPEAN_NUMBER;
    has_an = has_an || d == U_ARABIC_NUMBER;
    if (has_en && has_an) return false;
    if (!any_of_directions(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER, U_EUROPEAN_NUMBER,
                               U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR,
                               U_EUROPEAN_NUMBER_TERMINATOR, U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL,
                               U_DIR_NON_SPACING_MARK})) {
      return false;
    }
  }
  return any_of_directions(u_charDirection(static_cast<UChar32>(label[*last])),
                           {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER, U_EUROPEAN_NUMBER});
}

bool is_virama(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)) == 9; }

int joining_type(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE); }

// The joiner rule as those parsers apply it, also looser than RFC 5892: the
// first joiner of a label decides for the whole label (the Bidi rule is then
// skipped). After a virama either joiner is fine; otherwise a ZWNJ needs a
// left- or dual-joining character anywhere before it and a right- or
// dual-joining one anywhere after it, and a ZWJ fails.
std::optional<bool> first_joiner_verdict(const std::u32string& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    if (i > 0 && is_virama(label[i - 1])) return true;
    if (label[i] == 0x200D || i + 1 >= label.size()) return false;
    bool before = false;
    for (std::size_t j = 0; j < i; ++j) {
      const int t = joining_type(label[j]);
      before = before || t == U_JT_LEFT_JOINING || t == U_JT_DUAL_JOINING;
    }
    bool after = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      const int t = joining_type(label[j]);
      after = after || t == U_JT_RIGHT_JOINING || t == U_JT_DUAL_JOINING;
    }
    return before && after;
  }
  return std::nullopt;
}

// ICU's strict joiner and Bidi verdicts, replaced by the URL parsers' looser
// ones, label by label on the Unicode form.
bool domain_passes_url_label_rules(std::string_view input) {
  auto unicode = convert(&uidna_nameToUnicodeUTF8, input);
  if (!unicode) return false;
  std::string_view rest = unicode->text;
  while (true) {
    const auto dot = rest.find('.');
    auto label = base::decode_utf8(rest.substr(0, dot));
    if (!label) return false;
    const auto joiner = first_joiner_verdict(*label);
    if (!(joiner ? *joiner : label_passes_url_bidi_rule(*label))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// An ACE label whose Punycode has an empty extended part ("xn--abc-") stands
// for its ASCII basic part alone. ICU refuses such a label for not round-
// tripping; the URL parsers of browsers and Node accept it, basic part
// unchecked, and keep it as written. In ICU's output a refused ACE label
// carries a trailing U+FFFD.
bool is_ascii_only_ace(std::string_view label) {
  if (!label.starts_with("xn--") || !label.ends_with(kReplacement)) return false;
  const std::string_view body = label.substr(4, label.size() - 4 - kReplacement.size());
  if (body.size() < 2 || body.back() != '-') return false;
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct Relabeled {
  std::string domain;                 // the ASCII-only ACE labels replaced by a plain one
  std::vector<std::string> originals;  // per label: the ACE form to restore, or empty
};

std::optional<Relabeled> replace_ascii_only_ace_labels(std::string_view icu_output) {
  Relabeled out;
  bool replaced = false;
  while (true) {
    const auto dot = icu_output.find('.');
    const std::string_view label = icu_output.substr(0, dot);
    if (is_ascii_only_ace(label)) {
      out.domain += 'a';
      out.originals.emplace_back(label.substr(0, label.size() - kReplacement.size()));
      replaced = true;
    } else {
      out.domain += label;
      out.originals.emplace_back();
    }
    if (dot == std::string_view::npos) break;
    out.domain += '.';
    icu_output.remove_prefix(dot + 1);
  }
  if (!replaced) return std::nullopt;
  return out;
}

std::string restore_labels(std::string_view ascii, const std::vector<std::string>& originals) {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    const auto dot = ascii.find('.');
    out += i < originals.size() && !originals[i].empty() ? std::string_view(originals[i]) : ascii.substr(0, dot);
    if (dot == std::string_view::npos) return out;
    out += '.';
    ascii.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain) {
  std::string input = base::is_valid_utf8(domain) ? std::string(domain) : base::utf8_lossy(domain);
  auto ascii = convert(&uidna_nameToASCII_UTF8, input);
  if (!ascii) return std::unexpected(ParseErrorKind::InvalidDomain);
  std::uint32_t errors = ascii->errors & ~kIgnoredErrors;
  if ((errors & ~static_cast<std::uint32_t>(UIDNA_ERROR_BIDI | UIDNA_ERROR_CONTEXTJ)) == UIDNA_ERROR_INVALID_ACE_LABEL) {
    if (auto relabeled = replace_ascii_only_ace_labels(ascii->text)) {
      // Once more without those labels: every other label is judged as before.
      input = std::move(relabeled->domain);
      ascii = convert(&uidna_nameToASCII_UTF8, input);
      if (!ascii) return std::unexpected(ParseErrorKind::InvalidDomain);
      errors = ascii->errors & ~kIgnoredErrors;
      ascii->text = restore_labels(ascii->text, relabeled->originals);
    }
  }
  constexpr std::uint32_t kRelaxed = UIDNA_ERROR_BIDI | UIDNA_ERROR_CONTEXTJ;
  if (errors != 0 && (errors & ~kRelaxed) == 0 && domain_passes_url_label_rules(input)) errors = 0;
  if (errors != 0 || ascii->text.empty()) return std::unexpected(ParseErrorKind::InvalidDomain);
  return std::move(ascii->text);
}

}  // namespace vpntolvek::url::detail
