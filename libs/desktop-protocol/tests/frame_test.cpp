// The frame decoder against the independent codec of the test peer: every
// case is a sequence of chunks, and both must agree on the values each chunk
// yields or on the error it gives.

#include "vpntolvek/desktop_protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/desktop_protocol/canonical_identifiers.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

// Feeds chunks of bytes to the frame decoder and writes down, for each chunk, the values it yields
// or the error it gives. The same list of cases is used twice: once against a Python peer that
// receives the chunks as hex, and once against outcomes written out by hand and looked up by case
// name. Both comparisons are on compact JSON text, so run_ours must keep the step format of the
// peer. The remaining tests call the decoder, the frame writer and the identifier check directly.
std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

// The length counts bytes of the body only, without the four of the header.
std::string frame(std::string_view body) { return header(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// Gives arrays inside one another: depth 2 is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The identifier is inserted as raw JSON, so a case can pass null, a number or an object; a text
// must bring its own quotes.
std::string request(std::string_view id_json) {
  return R"({"type":"command","payload":{"type":"get_status","payload":{"request_id":)" + std::string(id_json) +
         "}}}";
}

constexpr std::string_view kQuotedId = "\"6f9619ff-8b86-4d11-b42d-00c04fc964ff\"";

// The name is a key as well as a label: KnownOutcomes finds its cases by it, so a renamed case
// must be renamed there too.
struct Case {
  std::string name;
  std::vector<std::string> chunks;
};

std::vector<Case> cases() {
  const std::string hello = R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}})";
  const std::string h = frame(hello);
  // The two quotes count towards the body, so the letters fill it to exactly the limit.
  const std::string big_body = "\"" + std::string(kMaxFrameBody - 2, 'a') + "\"";
  // Each inner list is one connection, fed chunk by chunk to one decoder. Cuts are made at byte
  // offsets: substr(0, 1) leaves three header bytes for the next chunk, and offset 4 is the first
  // byte of the body. Cases that end in poisoned send a good frame after the bad one to show that
  // the decoder no longer takes it.
  std::vector<Case> out = {
      {"whole frame", {h}},
      {"header split 1+3", {h.substr(0, 1), h.substr(1)}},
      {"header split 3+1, body byte by byte", {h.substr(0, 3), h.substr(3, 1), h.substr(4, 10), h.substr(14)}},
      {"three frames in one chunk", {h + frame("1") + frame("[true]")}},
      {"chunk ends inside a header", {h + frame("2").substr(0, 2), frame("2").substr(2)}},
      {"empty chunk keeps the partial header", {h.substr(0, 2), "", h.substr(2)}},
      {"largest body", {frame(big_body)}},
      {"too large before any body byte", {header(kMaxFrameBody + 1)}},
      {"too large then poisoned", {header(kMaxFrameBody + 1), h}},
      {"empty then poisoned", {header(0), h}},
      {"valid and bad frame in one chunk", {h + frame("{\"a\":}")}},
      {"trailing space and line feed", {frame("{} \n")}},
      {"trailing other character", {frame("{}x")}},
      {"depth 127", {frame(nested(127))}},
      {"depth 128", {frame(nested(128))}},
      {"invalid UTF-8", {frame("\"\xc3\x28\"")}},
      {"lone surrogate", {frame(R"("\ud800")")}},
      {"identifier null", {frame(request("null"))}},
      {"identifier canonical", {frame(request(kQuotedId))}},
      {"identifier upper case", {frame(request("\"6F9619FF-8B86-4D11-B42D-00C04FC964FF\""))}},
      {"identifier braced", {frame(request("\"{6f9619ff-8b86-4d11-b42d-00c04fc964ff}\""))}},
      {"identifier URN", {frame(request("\"urn:uuid:6f9619ff-8b86-4d11-b42d-00c04fc964ff\""))}},
      {"identifier 32 digits", {frame(request("\"6f9619ff8b864d11b42d00c04fc964ff\""))}},
      {"identifier with blank", {frame(request("\" 6f9619ff-8b86-4d11-b42d-00c04fc964ff\""))}},
      {"identifier nil", {frame(request("\"00000000-0000-0000-0000-000000000000\""))}},
      {"identifier number", {frame(request("7"))}},
      {"identifier object", {frame(request("{\"request_id\":null}"))}},
      {"identifier nested in arrays", {frame(R"({"a":[[{"resource_id":"ABC"}]]})")}},
      {"operation_ids itself not checked", {frame(R"({"operation_ids":["not a uuid",7]})")}},
      {"name close to an identifier", {frame(R"({"Request_id":1,"request_id ":2,"agent_ids":3})")}},
      {"repeated member keeps the last value", {frame(R"({"cursor":5,"x":1,"cursor":0})")}},
      {"repeated identifier, bad one replaced", {frame(R"({"request_id":"bad","request_id":null})")}},
      {"top level scalars", {frame("\"s\"") + frame("7") + frame("null") + frame("[]")}},
      {"not JSON constant", {frame("NaN")}},
      {"byte order mark", {frame("\xef\xbb\xbf{}")}},
  };
  return out;
}

// Goes on after an error, because the answer to the next chunk is part of the outcome: a header
// over the limit followed by a good frame gives TooLarge and then Poisoned.
std::string run_ours(const Case& c) {
  DesktopFrameDecoder decoder;
  json::Value steps = json::Value::array();
  for (const auto& chunk : c.chunks) {
    json::Value step = json::Value::object();
    auto r = decoder.next_frame(chunk);
    // A chunk gives either values or an error, not both. A good frame followed by a bad one in the
    // same chunk shows only the error.
    if (r) {
      json::Value values = json::Value::array();
      // Each value is stored as a text holding its compact JSON, so a number 1 appears as "1". A
      // chunk that completes no frame leaves this list empty.
      for (const auto& v : *r) values.mutable_items().push_back(json::Value::string(json::write_compact(v)));
      step.mutable_members().push_back({"values", std::move(values)});
    } else {
      step.mutable_members().push_back({"error", json::Value::string(desktop_frame_error_name(r.error()))});
    }
    steps.mutable_items().push_back(std::move(step));
  }
  return json::write_compact(steps);
}

// Sends all cases to the peer in one run and pairs the answers by position.
TEST(DesktopFrameDecoder, AgreesWithTheIndependentCodec) {
  const auto all = cases();
  json::Writer w;
  w.begin_object();
  w.key("cases");
  w.begin_array();
  for (const auto& c : all) {
    w.begin_object();
    w.key("chunks");
    w.begin_array();
    // Some chunks hold zero bytes or invalid UTF-8, which a JSON text cannot carry as they are,
    // hence the hex.
    for (const auto& chunk : c.chunks) w.string(base::encode_hex_lower(chunk));
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  const auto outcome = platform::testing::run_program(
      "/usr/bin/python3", {VT_SOURCE_DIR + "/tests/peers/desktop_client.py", "oracle"}, std::nullopt, w.view());
  // Checked before the output is parsed, so a peer that failed shows its own error text.
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  auto doc = json::parse(outcome.out);
  ASSERT_TRUE(doc) << outcome.out;
  const auto results = doc->find("results")->items();
  // The loop indexes both lists with the same counter, so their sizes must agree first.
  ASSERT_EQ(results.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The peer's answer is written again by our own writer, so its spacing plays no part in the
    // comparison.
    EXPECT_EQ(run_ours(all[i]), json::write_compact(results[i])) << all[i].name;
  }
}

// The outcomes the codec must give, stated once so that a fault shared by
// both codecs still shows.
TEST(DesktopFrameDecoder, KnownOutcomes) {
  struct Expect {
    std::string name;
    std::string steps;
  };
  // The values are JSON texts inside JSON, hence the escaped quotes. In the last entry, cursor 5,
  // x 1, cursor 0 becomes {"cursor":0,"x":1}: the member keeps its first place and takes its last
  // value.
  const std::vector<Expect> expected = {
      {"header split 1+3", R"([{"values":[]},{"values":["{\"type\":\"client_hello\",\"payload\":{\"protocol_version\":5,\"binary_version\":\"0.1.101\"}}"]}])"},
      {"three frames in one chunk", R"([{"values":["{\"type\":\"client_hello\",\"payload\":{\"protocol_version\":5,\"binary_version\":\"0.1.101\"}}","1","[true]"]}])"},
      {"too large then poisoned", R"([{"error":"TooLarge"},{"error":"Poisoned"}])"},
      {"empty then poisoned", R"([{"error":"Empty"},{"error":"Poisoned"}])"},
      {"valid and bad frame in one chunk", R"([{"error":"Invalid"}])"},
      {"depth 127", "[{\"values\":[\"" + nested(127) + "\"]}]"},
      {"depth 128", R"([{"error":"Invalid"}])"},
      {"identifier upper case", R"([{"error":"Invalid"}])"},
      {"identifier braced", R"([{"error":"Invalid"}])"},
      {"identifier URN", R"([{"error":"Invalid"}])"},
      {"identifier 32 digits", R"([{"error":"Invalid"}])"},
      {"identifier nil", R"([{"error":"Invalid"}])"},
      {"identifier number", R"([{"error":"Invalid"}])"},
      {"identifier nested in arrays", R"([{"error":"Invalid"}])"},
      {"operation_ids itself not checked", R"([{"values":["{\"operation_ids\":[\"not a uuid\",7]}"]}])"},
      {"repeated member keeps the last value", R"([{"values":["{\"cursor\":0,\"x\":1}"]}])"},
  };
  const auto all = cases();
  for (const auto& e : expected) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Case& c) { return c.name == e.name; });
    // A name without a case must stop the test here, before the iterator is dereferenced.
    ASSERT_NE(it, all.end()) << e.name;
    EXPECT_EQ(run_ours(*it), e.steps) << e.name;
  }
}

TEST(DesktopFrameDecoder, RefusesAnOversizedHeaderWithoutKeepingABodyByte) {
  DesktopFrameDecoder decoder;
  // The length is one above the limit and only ten bytes follow, so the refusal has to come from
  // the header and not from waiting for the body.
  auto r = decoder.next_frame(header(kMaxFrameBody + 1) + std::string(10, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DesktopFrameError::TooLarge);
  EXPECT_TRUE(decoder.poisoned());
}

TEST(FrameBody, FramesWithTheLittleEndianLength) {
  const std::string body(61, 'x');
  auto f = frame_body(body);
  ASSERT_TRUE(f);
  // The body has 61 bytes, which is 0x3d, and the low byte comes first. The explicit size 4 is
  // needed because a plain literal would end at the first zero byte.
  EXPECT_EQ(f->substr(0, 4), std::string("\x3d\x00\x00\x00", 4));
  EXPECT_EQ(f->substr(4), body);
  EXPECT_EQ(frame_body("").error(), DesktopFrameError::Empty);
  EXPECT_EQ(frame_body(std::string(kMaxFrameBody + 1, ' ')).error(), DesktopFrameError::TooLarge);
  // The limit itself is allowed, one byte more is not. A body of blanks passes because this step
  // frames bytes without reading them as JSON.
  EXPECT_TRUE(frame_body(std::string(kMaxFrameBody, ' ')));
}

TEST(CanonicalIdentifiers, ParseAndCheck) {
  EXPECT_TRUE(parse_and_check_ipc_message("{}"));
  EXPECT_TRUE(parse_and_check_ipc_message("\"text\""));
  EXPECT_FALSE(parse_and_check_ipc_message("{"));
  // An identifier member must not hold a boolean, although the text is valid JSON.
  EXPECT_FALSE(parse_and_check_ipc_message(R"({"deployment_id":true})"));
  // The check reaches members at depth, here an object inside an object inside an array.
  EXPECT_FALSE(parse_and_check_ipc_message(R"([{"x":{"correlation_id":[]}}])"));
  EXPECT_TRUE(parse_and_check_ipc_message(R"({"resource_revision_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff"})"));
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
