// Parses arbitrary text as a URL and as a reference against a fixed base;
// every success must serialize to a text that parses to itself, including
// after the query and fragment setters, and form fields must survive a
// serialize-parse round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpntolvek/url/form_urlencoded.hpp"
#include "vpntolvek/url/url.hpp"

using vpntolvek::url::Url;

namespace {

void check_fixed_point(const Url& url) {
  auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

void check_form_round_trip(std::string_view text) {
  const auto fields = vpntolvek::url::parse_form_urlencoded(text);
  if (vpntolvek::url::parse_form_urlencoded(vpntolvek::url::serialize_form_urlencoded(fields)) != fields) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = Url::parse(input)) check_fixed_point(*url);
  static const Url base = Url::parse("https://user:pw@example.com:8443/a/b/c?q#f").value();
  if (auto joined = base.join(input)) {
    check_fixed_point(*joined);
    Url copy = *joined;
    copy.set_pathname(input);
    check_fixed_point(copy);
    copy.set_search(input);
    check_fixed_point(copy);
    copy.set_search_params(copy.search_params());
    check_fixed_point(copy);
    copy.clear_fragment();
    check_fixed_point(copy);
  }
  check_form_round_trip(input);
  return 0;
}
