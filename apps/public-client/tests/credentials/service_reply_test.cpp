/*
 * Reads JSON bodies into a small two-field record and checks either the values or the kind of
 * error. Results are flattened to one string, so good and failing bodies share a table. Each body
 * is read with and without a description of the expected type, which changes the expected text
 * when the top level is not an object.
 */
#include "credentials/service_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vpntolvek::credentials {
namespace {

struct Pair {
  std::string a;
  std::uint64_t b = 0;
  static constexpr auto fields = std::tuple{base::field("a", &Pair::a), base::field("b", &Pair::b)};
};

// A good result becomes "x/2"; a failure becomes its kind, a colon and the message.
std::string shown(const std::expected<Pair, json::ReadError>& r) {
  if (r) return r->a + "/" + std::to_string(r->b);
  return std::string(json::read_error_kind_name(r.error().kind())) + ": " + r.error().message();
}

TEST(ServiceReply, ReadsOneStrictDocument) {
  struct Case {
    std::string body;
    std::string with_description;
    std::string without;
  };
  const std::vector<Case> cases = {
      {R"({"b":2,"a":"x"})", "x/2", "x/2"},
      {" {\"a\":\"x\",\"b\":2}\r\n", "x/2", "x/2"},
      {R"({"a":"x","b":2,"c":3})", "UnknownField", "UnknownField"},
      {R"({"a":"x","a":"y","b":2})", "DuplicateKey", "DuplicateKey"},
      {R"({"a":"x"})", "MissingField", "MissingField"},
      {R"({"a":"x","b":2} {})", "TrailingCharacters", "TrailingCharacters"},
      {R"([1,2])", "InvalidType: invalid type: expected a pair", "InvalidType"},
      {R"("text")", "InvalidType: invalid type: expected a pair", "InvalidType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The kind alone where the text is the record reader's own.
    auto check = [](const std::string& got, const std::string& want) {
      // An expectation without a colon compares only what precedes the first colon, so
      // "MissingField" accepts any message. "x/2" has no colon either and is compared whole.
      if (want.find(':') == std::string::npos) {
        EXPECT_EQ(got.substr(0, got.find(':')), want);
      } else {
        EXPECT_EQ(got, want);
      }
    };
    check(shown(read_service_reply<Pair>(c.body, "a pair")), c.with_description);
    check(shown(read_service_reply<Pair>(c.body)), c.without);
  }
}

}  // namespace
}  // namespace vpntolvek::credentials
