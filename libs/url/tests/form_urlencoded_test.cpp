// Form fields beyond the Node fixture: bytes that are not UTF-8 on the way
// in, and the query accessors of Url built on them.
#include "vpntolvek/url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/url/url.hpp"

namespace {

using vpntolvek::url::FormFields;
using vpntolvek::url::parse_form_urlencoded;
using vpntolvek::url::serialize_form_urlencoded;
using vpntolvek::url::Url;

TEST(FormUrlencoded, IllFormedUtf8BecomesReplacementCharacters) {
  // Serializing takes the text as a browser's USVString would: U+FFFD each.
  EXPECT_EQ(serialize_form_urlencoded({{"a\xFF", "\xE2\x82"}}), "a%EF%BF%BD=%EF%BF%BD");
  EXPECT_EQ(parse_form_urlencoded("%FF=%C3%28"), (FormFields{{"\xEF\xBF\xBD", "\xEF\xBF\xBD("}}));
}

TEST(FormUrlencoded, QueryFieldsOfAUrl) {
  auto url = Url::parse("https://example.com/authorize?state=a%2Bb&x#top").value();
  EXPECT_EQ(url.search_params(), (FormFields{{"state", "a+b"}, {"x", ""}}));
  url.set_search_params({{"redirect_uri", "http://127.0.0.1:1/cb"}, {"scope", "a b"}});
  EXPECT_EQ(url.href(), "https://example.com/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb&scope=a+b#top");
  url.clear_query();
  url.clear_fragment();
  EXPECT_EQ(url.href(), "https://example.com/authorize");
  EXPECT_FALSE(url.query().has_value());
  EXPECT_FALSE(url.fragment().has_value());
  EXPECT_TRUE(url.search_params().empty());
}

}  // namespace
