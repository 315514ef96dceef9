/*
 * Tests how an XML reply from an application on this machine becomes a contract id and an
 * installation code. The address is checked before a request is made, the body is decoded by the
 * charset in its Content-Type, and the text is then screened and read. The first tests call these
 * steps directly, without a network; those on the fixture run the whole query against a test
 * application on a local port. Most outcomes are turned into short strings, so that one table can
 * list successes and errors side by side.
 */
#include "dralvex/activation.hpp"

#include <gtest/gtest.h>

#include "dralvex_peer.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
using Kind = LocalActivationErrorKind;

// "123/-45" for an activation, else the error's diagnostic name.
std::string shown(const ActivationResult<LocalActivation>& r) {
  if (r) return std::to_string(r->contract_id) + "/" + std::to_string(r->installation_code);
  return r.error().diagnostic();
}

std::string parsed(std::string_view text) { return shown(parse_local_activation(text)); }

// Builds the nested tags for the depth cases; with n = 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The screening works on the raw text, so a DOCTYPE or ENTITY marker is refused in any letter
// case, even inside a comment or CDATA. The content of loginfo is ignored: its bare & does no
// harm, and values found there do not count.
TEST(ActivationParseTest, ScreensAndReadsTheDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Character references are decoded before the number is read: &#49;2&#x33; gives 123 and &#43;7
  // gives +7, which is 7. Contracts 0 and 1 mean not activated, and this is decided before the
  // code is read, so contract 0 with code x is NotActivated and not InvalidResponse. The contract
  // is unsigned and the code signed, both of 64 bits, and a value one past the range is refused.
  const std::vector<Case> cases = {
      {"plain with loginfo", "<r><Cod_Contrato>123</Cod_Contrato><HD>-45</HD><loginfo><a>1</a><b x='&'/></loginfo></r>",
       "123/-45"},
      {"declaration, entities", "<?xml version=\"1.0\"?>\n<r>\n <Cod_Contrato>&#49;2&#x33;</Cod_Contrato><HD>&#43;7</HD></r>",
       "123/7"},
      {"doctype inside a comment, any case", "<!-- <!DocType r> --><r><Cod_Contrato>5</Cod_Contrato><HD>1</HD></r>",
       "ForbiddenXmlDeclaration"},
      {"entity declaration", "<r><![CDATA[<!ENTITY x 'y'>]]><Cod_Contrato>5</Cod_Contrato><HD>1</HD></r>",
       "ForbiddenXmlDeclaration"},
      {"contract only inside loginfo", "<r><LogInfo><Cod_Contrato>5</Cod_Contrato></LogInfo><HD>1</HD></r>",
       "InvalidResponse"},
      {"contract only inside a comment", "<r><!--<Cod_Contrato>5</Cod_Contrato>--><HD>1</HD></r>", "InvalidResponse"},
      // Markers inside a comment neither open nor close a blanked range.
      {"CDATA markers inside comments", "<r><!-- <![CDATA[ --><Cod_Contrato>5</Cod_Contrato><HD>1</HD><!-- ]]> --></r>",
       "5/1"},
      {"loginfo closing inside a comment",
       "<r><loginfo><!-- </loginfo> --><Cod_Contrato>9</Cod_Contrato></loginfo><HD>1</HD></r>", "InvalidResponse"},
      {"nested lower-case fallback", "<r><a><b><cod_contrato> 9 </cod_contrato><hd>+1</hd></b></a></r>", "9/1"},
      {"attributes are not values", "<r Cod_Contrato=\"5\" HD=\"1\"></r>", "InvalidResponse"},
      {"two HD elements", "<r><a><Cod_Contrato>5</Cod_Contrato><HD>1</HD><HD>2</HD></a></r>", "InvalidResponse"},
      {"an empty HD does not count", "<r><a><Cod_Contrato>5</Cod_Contrato><HD/><HD>2</HD></a></r>", "5/2"},
      {"contract 0 before a bad code", "<r><Cod_Contrato>0</Cod_Contrato><HD>x</HD></r>", "NotActivated"},
      {"contract 1", "<r><Cod_Contrato>+1</Cod_Contrato><HD>3</HD></r>", "NotActivated"},
      {"negative contract", "<r><Cod_Contrato>-1</Cod_Contrato><HD>3</HD></r>", "InvalidResponse"},
      {"contract overflow", "<r><Cod_Contrato>18446744073709551616</Cod_Contrato><HD>3</HD></r>", "InvalidResponse"},
      {"largest contract, smallest code",
       "<r><Cod_Contrato>18446744073709551615</Cod_Contrato><HD>-9223372036854775808</HD></r>",
       "18446744073709551615/-9223372036854775808"},
      {"code overflow", "<r><Cod_Contrato>2</Cod_Contrato><HD>9223372036854775808</HD></r>", "InvalidResponse"},
      {"lone sign", "<r><Cod_Contrato>+</Cod_Contrato><HD>3</HD></r>", "InvalidResponse"},
      {"element content", "<r><Cod_Contrato><x/>5</Cod_Contrato><HD>3</HD></r>", "InvalidResponse"},
      {"< without >", "<r><Cod_Contrato>5</Cod_Contrato><HD>3</HD></r><", "InvalidResponse"},
      {"closing at depth 0", "</x><r><Cod_Contrato>5</Cod_Contrato><HD>3</HD></r>", "InvalidResponse"},
      {"depth 32", repeat("<a>", 30) + "<Cod_Contrato>5</Cod_Contrato><HD>3</HD>" + repeat("</a>", 30), "5/3"},
      {"depth 33", repeat("<a>", 33) + repeat("</a>", 33), "InvalidResponse"},
      {"empty", "", "InvalidResponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.expected) << c.name;
  }
  // 32 levels with the values at the deepest level pass; 33 do not.
  EXPECT_EQ(parsed(repeat("<a>", 31) + "<Cod_Contrato>5</Cod_Contrato><HD>3</HD>" + repeat("</a>", 31)), "5/3");
  // The value elements add a level of their own: 31 wrappers put them at depth 32, the deepest
  // allowed, and 32 wrappers put them at 33.
  EXPECT_EQ(parsed(repeat("<a>", 32) + "<Cod_Contrato>5</Cod_Contrato><HD>3</HD>" + repeat("</a>", 32)),
            "InvalidResponse");
}

// The content is returned as written, so &amp; stays undecoded. Names match in any letter case and
// may be followed by a space, but they must match whole: HDX is not taken for HD.
TEST(ActivationParseTest, TheFallbackReaderTakesTheRawContentOfOneElement) {
  EXPECT_EQ(find_single_element_text("<a><HD >x&amp;y</hd ></a>", "hd").value(), "x&amp;y");
  EXPECT_EQ(find_single_element_text("<HDX>1</HDX><HD>2</HD>", "HD").value(), "2");
  // The element must occur exactly once and be closed properly. A second element, a missing or
  // unfinished closing tag, extra text in it, or a surplus closing tag each give no value, not a
  // partial one.
  for (std::string_view bad : {"<HD>1</HD><HD>2</HD>", "<HD>1", "<HD>1</HD x>", "<HD>1</HD></HD>", "<HD>1</HD"}) {
    EXPECT_FALSE(find_single_element_text(bad, "HD").has_value()) << bad;
  }
}

// Without a header the body is read as UTF-8, and as Latin-1 if it is not valid UTF-8. A header
// that names UTF-8 rules out that second attempt. The media type itself is not compared with
// anything, but a malformed, repeated or unknown charset is refused even when the body would
// decode.
TEST(ActivationDecodeTest, TheHeaderChoosesTheCharset) {
  // The same character in both encodings, C3 A9 in UTF-8 and E9 in Latin-1. Either body must
  // decode to the UTF-8 form, so utf8 is the expected text for both.
  const std::string utf8 = "<r a=\"\xC3\xA9\"/>";
  const std::string latin1 = "<r a=\"\xE9\"/>";
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> text;  // nullopt: InvalidResponse
  };
  const std::vector<Case> cases = {
      {std::nullopt, utf8, utf8},
      {std::nullopt, latin1, utf8},
      {"text/xml; charset=\"UTF-8\"", utf8, utf8},
      {"text/xml; charset=utf-8", latin1, std::nullopt},
      {"text/xml;Charset = latin-1", latin1, utf8},
      {"anything/at-all; q=1; charset=ISO-8859-1", latin1, utf8},
      {"text/xml; charset=utf8\"", utf8, std::nullopt},
      {"text/xml; charset=\"\"", utf8, std::nullopt},
      {"text/xml; charset=\"", utf8, std::nullopt},
      {"text/xml; charset=koi8-r", utf8, std::nullopt},
      {"text/xml; charset", utf8, std::nullopt},
      {"text/xml; charset=utf-8; charset=utf-8", utf8, std::nullopt},
      {"text/xml; charset=\xC3\xA9", utf8, std::nullopt},
      {"text/xml\x7F", utf8, std::nullopt},
      {"text/xml\t; other=\"x\"", utf8, utf8},
  };
  for (const auto& c : cases) {
    auto text = decode_activation_text(base::byte_span(c.body), c.content_type);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.content_type.value_or("(none)");
      EXPECT_EQ(text->view(), *c.text) << c.content_type.value_or("(none)");
    } else {
      ASSERT_FALSE(text.has_value()) << c.content_type.value_or("(none)");
      EXPECT_EQ(text.error().kind(), Kind::InvalidResponse);
    }
  }
}

// The byte E9 takes two bytes in UTF-8, so 40000 bytes become 80000. The decoder lets that through
// and the parser refuses it, so the parser has to check the size of the decoded text itself.
TEST(ActivationDecodeTest, Latin1CanGrowPastTheLimit) {
  const std::string body(40000, '\xE9');
  auto text = decode_activation_text(base::byte_span(body), "text/xml; charset=iso-8859-1");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 80000u);
  EXPECT_EQ(parse_local_activation(text->view()).error().kind(), Kind::PayloadTooLarge);
}

TEST(ActivationUrlTest, OnlyHttpOnALoopbackLiteral) {
  for (std::string_view good : {"http://127.0.0.1:2080/api/consulta_sis.asp", "http://127.9.8.7/x?y=1",
                                "http://[::1]:8080/a", "HTTP://127.0.0.1/"}) {
    EXPECT_TRUE(check_activation_url(good).has_value()) << good;
  }
  // localhost is refused because it is a name and not an address literal. A password with an empty
  // user name is refused like a user name, and so is a fragment.
  for (std::string_view bad : {"http://localhost:2080/a", "https://127.0.0.1/a", "http://user@127.0.0.1/a",
                               "http://:pw@127.0.0.1/a", "http://127.0.0.1/a#frag", "http://10.0.0.1/a",
                               "http://[::2]/a", "http://example.com/a", "/relative", "not a url"}) {
    auto r = check_activation_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Kind::InvalidEndpoint);
  }
}

// GoogleTest builds a new fixture for each test, so directory and runtime are not shared between
// tests. The runtime is declared last and is therefore destroyed before the directory.
class ActivationQueryTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-dralvex-activation"};
  async::Runtime runtime;

  // Runs one query to its end on the calling thread. The outer value() unwraps the runtime's
  // result, and shown then turns the query's own success or error into text.
  std::string query(const std::string& url, const async::Clock& clock = async::real_clock(),
                    std::chrono::milliseconds limit = 5s) {
    return shown(runtime.block_on(query_local_activation(clock, url, limit)).value());
  }
};

TEST_F(ActivationQueryTest, ClassifiesEachReply) {
  test::DralvexApp app(dir.path(), "activation");
  // Stops here if the application has no port, since the cases below would then all fail for the
  // same reason.
  ASSERT_NE(app.port(), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  // The size bound holds both for a body of announced length and for a chunked one. A missing path
  // has an error of its own, while a redirect and other unexpected statuses share one.
  const std::vector<Case> cases = {
      {"/api/consulta_sis.asp", "123/-45"},
      {"/api/consulta_sis.asp?x=1", "123/-45"},
      {"/chunked", "77/5"},
      {"/not_activated", "NotActivated"},
      // The bound itself is accepted (the x's are then no document).
      {"/exact_sized", "InvalidResponse"},
      {"/exact_chunked", "InvalidResponse"},
      {"/over_sized", "PayloadTooLarge"},
      {"/over_chunked", "PayloadTooLarge"},
      {"/nothing_here", "EndpointMissing"},
      {"/moved", "UnexpectedStatus"},
      {"/teapot", "UnexpectedStatus"},
      {"/empty", "InvalidResponse"},
      {"/bad_charset", "InvalidResponse"},
      {"/latin1", "12/1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(app.url(c.path)), c.expected) << c.path;
  }
  // The redirect was not followed: one request for /moved, none more for its target.
  EXPECT_EQ(app.hits("\"target\": \"/moved\""), 1u);
  // The closing quote in the pattern leaves out the case with ?x=1, so the first case accounts for
  // the single hit. A followed redirect would have made it two.
  EXPECT_EQ(app.hits("\"target\": \"/api/consulta_sis.asp\""), 1u);
  // A GET without headers of ours beyond Host.
  EXPECT_NE(app.log()[0].find("\"method\": \"GET\", \"target\": \"/api/consulta_sis.asp\", \"headers\": [[\"Host\""),
            std::string::npos);
}

TEST_F(ActivationQueryTest, AnInvalidAddressMakesNoRequest) {
  test::DralvexApp app(dir.path(), "activation");
  const auto port = std::to_string(app.port());
  // Both addresses carry the port of the running application, so a request sent in spite of the
  // refusal would reach it and show in its log.
  for (const std::string& url : {"http://localhost:" + port + "/api/consulta_sis.asp",
                                "http://127.0.0.1:" + port + "/api/consulta_sis.asp#x"}) {
    EXPECT_EQ(query(url), "InvalidEndpoint") << url;
  }
  EXPECT_TRUE(app.log().empty());
}

TEST_F(ActivationQueryTest, NothingListeningOrASilentAppIsUnreachable) {
  std::uint16_t free_port = 0;
  {
    // Starting and stopping an application yields a port that was usable a moment ago and on which
    // nothing listens any more.
    test::DralvexApp gone(dir.path(), "activation");
    free_port = gone.port();
  }
  EXPECT_EQ(query("http://127.0.0.1:" + std::to_string(free_port) + "/api/consulta_sis.asp"), "EndpointUnreachable");

  test::DralvexApp app(dir.path(), "activation");
  // Time passes only when the test advances this clock, so the limit of five seconds is checked to
  // the millisecond without waiting for it.
  async::ManualClock clock;
  auto h = runtime.spawn(query_local_activation(clock, app.url("/silent"), 5s));
  // The request must have arrived first, so that the limit runs out while waiting for the reply
  // and not while connecting.
  ASSERT_TRUE(app.wait_for("/silent"));
  // The query must be asleep on the clock before it is advanced. A timer set after the advance
  // would count from the later time and expire too late for the checks below.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  // At 4999 ms the query is still waiting; one more millisecond reaches the limit of 5000 and ends
  // it.
  EXPECT_FALSE(h.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(shown(h.join_blocking().value()), "EndpointUnreachable");
}

}  // namespace
}  // namespace vpntolvek::dralvex
