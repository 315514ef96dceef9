/*
 * Pins the loopback callback's handling of HTTP as exact text: judging a finished request head,
 * collecting a head from successive reads, and writing the two answers. The parsing tests build
 * heads as strings and reduce the parser's variant to an outcome, which a table compares case by
 * case. The reader tests feed bytes in pieces and check the status after them, while the answer
 * tests compare whole responses byte for byte.
 */
#include "auth/loopback.hpp"

#include <gtest/gtest.h>

#include "../credentials/fixtures.hpp"

namespace vpntolvek::auth {
namespace {

namespace ct = credentials::test;

// The port is part of the expected value, and the default header in request() repeats it
// literally, so the two must change together.
const std::string kHost = "127.0.0.1:53124";
const std::string kState = ct::token(0x51);
// Built from a different seed than the state, so a parser that returned the wrong parameter would
// fail the comparison of the code.
const std::string kCode = ct::token(0x52);

// Each header passed in must bring its own CRLF, because the last CRLF added here is the blank
// line that ends the head. With empty headers the result is the request line followed directly by
// that blank line.
std::string request(std::string_view target,
                    std::string_view headers = "Host: 127.0.0.1:53124\r\n",
                    std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\n" +
         std::string(headers) + "\r\n";
}

std::string good_target() {
  return "/callback?code=" + kCode + "&state=" + kState;
}

enum class Outcome { Code, Denied, Invalid };
// Drops the code's value and keeps just the kind of result, so the value itself is checked
// separately in the test. Whatever is neither Code nor Denied counts as Invalid.
Outcome judge(std::string_view head) {
  auto r = parse_callback_request(head, kHost, kState);
  if (std::holds_alternative<callback_request::Code>(r))
    return Outcome::Code;
  if (std::holds_alternative<callback_request::Denied>(r))
    return Outcome::Denied;
  return Outcome::Invalid;
}

TEST(LoopbackTest, CodeDeniedAndInvalidRequests) {
  auto r = parse_callback_request(request(good_target()), kHost, kState);
  ASSERT_TRUE(std::holds_alternative<callback_request::Code>(r));
  EXPECT_EQ(std::get<callback_request::Code>(r).code.view(), kCode);

  struct Case {
    const char *name;
    // Holds the complete head rather than arguments for request(), since the POST and double space
    // cases change parts of the request line that request() fixes.
    std::string head;
    Outcome outcome;
  };
  // Most rows change one thing in a request that would otherwise pass, so a wrong outcome points
  // at one rule. Repeating the host is refused even when both values match, and a Content-Length
  // is refused even at 0. An error gives Denied for access_denied with the right state, while
  // server_error with the same state is Invalid.
  const std::vector<Case> cases{
      {"state first", request("/callback?state=" + kState + "&code=" + kCode),
       Outcome::Code},
      {"host with spaces",
       request(good_target(), "Host:  127.0.0.1:53124 \r\n"), Outcome::Code},
      {"other headers ignored",
       request(good_target(), "Host: 127.0.0.1:53124\r\nUser-Agent: x\r\n"),
       Outcome::Code},
      {"host lower name", request(good_target(), "hOsT: 127.0.0.1:53124\r\n"),
       Outcome::Code},
      {"denied", request("/callback?error=access_denied&state=" + kState),
       Outcome::Denied},
      {"other error", request("/callback?error=server_error&state=" + kState),
       Outcome::Invalid},
      {"localhost", request(good_target(), "Host: localhost:53124\r\n"),
       Outcome::Invalid},
      {"two hosts",
       request(good_target(),
               "Host: 127.0.0.1:53124\r\nHost: 127.0.0.1:53124\r\n"),
       Outcome::Invalid},
      {"no host", request(good_target(), ""), Outcome::Invalid},
      {"content-length 0",
       request(good_target(), "Host: 127.0.0.1:53124\r\nContent-Length: 0\r\n"),
       Outcome::Invalid},
      {"transfer-encoding",
       request(good_target(),
               "Host: 127.0.0.1:53124\r\nTransfer-Encoding: chunked\r\n"),
       Outcome::Invalid},
      {"header without colon",
       request(good_target(), "Host: 127.0.0.1:53124\r\nbogus\r\n"),
       Outcome::Invalid},
      {"HTTP/1.0",
       request(good_target(), "Host: 127.0.0.1:53124\r\n", "HTTP/1.0"),
       Outcome::Invalid},
      {"POST",
       "POST " + good_target() + " HTTP/1.1\r\nHost: 127.0.0.1:53124\r\n\r\n",
       Outcome::Invalid},
      {"double space",
       "GET  " + good_target() + " HTTP/1.1\r\nHost: 127.0.0.1:53124\r\n\r\n",
       Outcome::Invalid},
      {"wrong state",
       request("/callback?code=" + kCode + "&state=" + ct::token(0x53)),
       Outcome::Invalid},
      {"42-char code",
       request("/callback?code=" + kCode.substr(0, 42) + "&state=" + kState),
       Outcome::Invalid},
      {"code twice", request(good_target() + "&code=" + kCode),
       Outcome::Invalid},
      {"code and error", request(good_target() + "&error=access_denied"),
       Outcome::Invalid},
      {"extra key", request(good_target() + "&x=1"), Outcome::Invalid},
      {"empty value", request("/callback?code=&state=" + kState),
       Outcome::Invalid},
      {"no state", request("/callback?code=" + kCode), Outcome::Invalid},
      {"encoded path",
       request("/%63allback?code=" + kCode + "&state=" + kState),
       Outcome::Invalid},
      {"other path", request("/callbackx?code=" + kCode + "&state=" + kState),
       Outcome::Invalid},
      {"fragment", request(good_target() + "#x"), Outcome::Invalid},
      {"invalid utf-8",
       request(good_target(), "Host: 127.0.0.1:53124\r\nX: \xFF\r\n"),
       Outcome::Invalid},
      // A URL parser drops tabs and line breaks, which would make these the
      // good target.
      {"CR inside the state",
       request("/callback?code=" + kCode + "&state=" + kState.substr(0, 9) +
               "\r\r" + kState.substr(9)),
       Outcome::Invalid},
      {"tab inside the code",
       request("/callback?code=" + kCode.substr(0, 5) + "\t" + kCode.substr(5) +
               "&state=" + kState),
       Outcome::Invalid},
      {"DEL in the target", request(good_target() + "\x7f"), Outcome::Invalid},
  };
  // The loop uses EXPECT, so one failing row does not hide later ones, and the streamed name tells
  // which row failed.
  for (const auto &c : cases)
    EXPECT_EQ(judge(c.head), c.outcome) << c.name;
}

TEST(LoopbackTest, HeadBoundaries) {
  // Exactly 8,192 bytes ending in the blank line pass; one more is refused.
  auto padded = [](std::size_t total) {
    std::string head = "GET /callback HTTP/1.1\r\nX: ";
    // The 4 reserves room for the closing CRLF CRLF. The prefix is 27 bytes, so a total of 8192
    // gives 8192 - 27 - 4 = 8161 filler bytes. A total below 31 would wrap around, as the sizes
    // are unsigned.
    head.append(total - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  {
    CallbackHeadReader reader;
    const auto head = padded(8192);
    CallbackHeadReader::Status last = CallbackHeadReader::Status::NeedMore;
    // Feeds the head in read-sized pieces; substr shortens the last one when less than a full
    // chunk remains. Only the status of the final append is kept, and that is the one which sees
    // the end of the blank line.
    for (std::size_t at = 0; at < head.size(); at += kCallbackReadChunk) {
      last =
          reader.append(std::string_view(head).substr(at, kCallbackReadChunk));
    }
    EXPECT_EQ(last, CallbackHeadReader::Status::Complete);
    // The stored head includes the blank line and must match the input across chunk borders.
    EXPECT_EQ(reader.head(), head);
  }
  {
    CallbackHeadReader reader;
    const auto head = padded(8193);
    CallbackHeadReader::Status last = CallbackHeadReader::Status::NeedMore;
    // Stops at the first status other than NeedMore, so a refusal is not overwritten by a later
    // append. The blank line here ends at byte 8193, one past the limit, so the head must not be
    // reported as Complete.
    for (std::size_t at = 0;
         at < head.size() && last == CallbackHeadReader::Status::NeedMore;
         at += kCallbackReadChunk) {
      last =
          reader.append(std::string_view(head).substr(at, kCallbackReadChunk));
    }
    EXPECT_EQ(last, CallbackHeadReader::Status::TooLarge);
  }
  {
    CallbackHeadReader reader;
    // Three of the four closing bytes have arrived, so the reader must remember them for the next
    // append to finish the match.
    EXPECT_EQ(reader.append("GET / HTTP/1.1\r\n\r"),
              CallbackHeadReader::Status::NeedMore);
    EXPECT_EQ(reader.append("\n"), CallbackHeadReader::Status::Complete)
        << "the end split across reads";
  }
  {
    CallbackHeadReader reader;
    // The blank line is complete, but three more bytes follow it in the same append, and that must
    // be told apart from a plain Complete.
    EXPECT_EQ(reader.append("GET / HTTP/1.1\r\n\r\nGET"),
              CallbackHeadReader::Status::BytesAfterHead);
  }
}

TEST(LoopbackTest, ExactAnswers) {
  // Accented letters are spelled as UTF-8 bytes, which keeps the expected text independent of the
  // source file's encoding.
  const std::string body =
      "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>VPN "
      "Tolvek</title><body><p>"
      "N\xC3\xA3o foi poss\xC3\xADvel concluir esta "
      "solicita\xC3\xA7\xC3\xA3o.</p></body></html>";
  // Content-Length counts bytes, not characters: four accented letters take two bytes each, so 151
  // characters make 155 bytes. The assertion ties the body to the literal 155 in the header below
  // and ends the test early if they drift apart.
  ASSERT_EQ(body.size(), 155u);
  EXPECT_EQ(
      bad_request_response(),
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Security-Policy: default-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'\r\n"
      "Cache-Control: no-store\r\nPragma: no-cache\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "Content-Length: 155\r\nConnection: close\r\n\r\n" +
          body);
  // The redirect has no body, so its length is 0 and the text ends at the blank line. The given
  // address must appear unchanged in Location.
  EXPECT_EQ(see_other_response("https://auth.test/desktop/authorized"),
            "HTTP/1.1 303 See Other\r\nLocation: "
            "https://auth.test/desktop/authorized\r\n"
            "Referrer-Policy: no-referrer\r\nCache-Control: "
            "no-store\r\nPragma: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: "
            "0\r\nConnection: close\r\n\r\n");
}

} // namespace
} // namespace vpntolvek::auth
