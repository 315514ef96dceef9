// Parses arbitrary text as a URL and as a reference against a fixed base;
// every success must serialize to a text that parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpntolvek/url/url.hpp"

using vpntolvek::url::Url;

namespace {

void check_fixed_point(const Url& url) {
  auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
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
  }
  return 0;
}
