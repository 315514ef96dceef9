// The desktop app's writers: the hello and the 17 commands as the agent's
// strict reader takes them, with the description and null rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

// The largest 64-bit value, 2^64 - 1. A double cannot hold it exactly, so it shows up any reader
// or writer that passes integers through floating point.
constexpr std::uint64_t kMax = 18446744073709551615ull;

// Appends 10 + n as the last two digits, so id(6) ends in "16". Keep n within 0 to 89: other
// values do not give exactly two digits, and the parse result is dereferenced unchecked.
base::Uuid id(int n) {
  return *base::parse_uuid("6f9619ff-8b86-4d11-b42d-00c04fc964" + std::to_string(10 + n));
}

// The order matters: the tests pick messages by position (0 hello, 7 confirm, 11 management page,
// 12 create, 13 replace) and compare the list with the golden bodies index by index. Add a message
// here and its golden body at the same place.
std::vector<ClientMessageV3> all_messages() {
  using C = DesktopCommand;
  using R = ResourceDesktopCommandV3;
  // The description is left unset on purpose for the tests below, which expect the key to be
  // missing from the written bytes.
  R::Create create;
  create.request_id = id(11);
  create.expected_namespace_generation = kMax;
  create.display_name = "Wiki";
  create.label = "wiki";
  create.origin_host = "10.0.0.5";
  // The top of the 16-bit port range.
  create.origin_port = 65535;
  // Fields not set here keep their defaults, and the golden body shows them written out: empty
  // display_name and label, port 0.
  R::Replace replace;
  replace.request_id = id(12);
  replace.resource_id = id(13);
  replace.expected_generation = kMax;
  // Set but empty, which differs from unset: it must be written as an empty string and not left
  // out.
  replace.description = "";
  return {
      ClientMessageV3{ClientHello{5, "0.1.101"}},
      ClientMessageV3{C{C::GetStatus{id(0)}}},
      ClientMessageV3{C{C::GetDralvexStatus{id(1), true}}},
      ClientMessageV3{C{C::BeginStandardLogin{id(2)}}},
      ClientMessageV3{C{C::ReopenLogin{id(3)}}},
      ClientMessageV3{C{C::CancelLogin{id(4)}}},
      ClientMessageV3{C{C::InspectDralvex{id(5)}}},
      ClientMessageV3{C{C::ConfirmDralvex{id(6), kMax}}},
      ClientMessageV3{C{C::CancelDralvex{id(7), 1}}},
      ClientMessageV3{C{C::DisconnectDralvex{id(8), 2}}},
      ClientMessageV3{C{C::LogoutStandardAccount{id(9)}}},
      ClientMessageV3{R{R::GetManagementPage{id(10), true, std::nullopt, std::nullopt}}},
      ClientMessageV3{R{create}},
      ClientMessageV3{R{replace}},
      ClientMessageV3{R{R::Pause{id(14), id(13), 3}}},
      ClientMessageV3{R{R::Resume{id(15), id(13), 4}}},
      ClientMessageV3{R{R::Delete{id(16), id(13), 5}}},
      ClientMessageV3{R{R::Restore{id(17), id(13), kMax}}},
  };
}

// Strips the four-byte length header. If encoding fails, the failure is recorded and an empty
// string returned, so the caller's comparison goes on without touching a missing frame.
std::string body(const ClientMessageV3& m) {
  auto frame = m.encode_frame();
  EXPECT_TRUE(frame);
  return frame ? frame->substr(4) : std::string();
}

// Sends each message through the full path: encode, split by the frame decoder, read as the agent
// reads it, compare. Because the decoder also checks identifiers, the ids used must be canonical
// and not nil.
TEST(CommandWriters, TheAgentReadsBackEveryCommand) {
  for (const auto& m : all_messages()) {
    auto frame = m.encode_frame();
    ASSERT_TRUE(frame);
    // A new decoder for each message starts with no partial header, body or poisoned state from
    // the one before.
    DesktopFrameDecoder decoder;
    auto values = decoder.next_frame(*frame);
    ASSERT_TRUE(values) << *frame;
    // One frame in must give exactly one value out; front() below relies on it.
    ASSERT_EQ(values->size(), 1u);
    auto back = ClientMessageV3::from_value(values->front());
    ASSERT_TRUE(back) << *frame << " -> " << back.error().message();
    // Comparing whole messages also catches a field that is written and read without error but
    // with a changed value.
    EXPECT_EQ(*back, m) << *frame;
  }
}

TEST(CommandWriters, WriteTheDocumentedBytes) {
  const auto messages = all_messages();
  EXPECT_EQ(body(messages[0]), R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}})");
  // The two unset optionals of this command are written as null, whereas an unset description in
  // create is left out altogether.
  EXPECT_EQ(body(messages[11]),
            R"({"type":"resource_command","payload":{"type":"get_management_page","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96420","refresh":true,"expected_projection_generation":null,"cursor":null}}})");
  const auto create = body(messages[12]);
  EXPECT_EQ(create.find("description"), std::string::npos) << create;
  // All twenty digits must appear; a rounded or exponent form would not match.
  EXPECT_NE(create.find("18446744073709551615"), std::string::npos) << create;
  const auto replace = body(messages[13]);
  EXPECT_NE(replace.find(R"("description":"")"), std::string::npos) << replace;
  // Version 2 writes the same command in the older envelope, same bytes.
  ClientMessage v2{DesktopCommand{DesktopCommand::ConfirmDralvex{id(6), kMax}}};
  // Only the bodies are compared. The id and revision must equal those given to message 7 in
  // all_messages, or the two envelopes would differ for that reason alone.
  EXPECT_EQ(v2.encode_frame()->substr(4), body(messages[7]));
  EXPECT_EQ(body(messages[7]),
            R"({"type":"command","payload":{"type":"confirm_dralvex","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96416","expected_revision":18446744073709551615}}})");
}

// The whole bytes of each frame: a little-endian length, then the body
// with the members in their documented order.
TEST(CommandWriters, EveryMessageWritesItsGoldenFrame) {
  // The bodies follow the order of all_messages. Ids end in 10 + n, so id(10) appears here as
  // ...20 and the shared resource id(13) as ...23.
  const std::vector<std::string> golden = {
      R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}})",
      R"({"type":"command","payload":{"type":"get_status","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96410"}}})",
      R"({"type":"command","payload":{"type":"get_dralvex_status","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96411","refresh":true}}})",
      R"({"type":"command","payload":{"type":"begin_standard_login","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96412"}}})",
      R"({"type":"command","payload":{"type":"reopen_login","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96413"}}})",
      R"({"type":"command","payload":{"type":"cancel_login","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96414"}}})",
      R"({"type":"command","payload":{"type":"inspect_dralvex","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96415"}}})",
      R"({"type":"command","payload":{"type":"confirm_dralvex","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96416","expected_revision":18446744073709551615}}})",
      R"({"type":"command","payload":{"type":"cancel_dralvex","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96417","expected_revision":1}}})",
      R"({"type":"command","payload":{"type":"disconnect_dralvex","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96418","expected_revision":2}}})",
      R"({"type":"command","payload":{"type":"logout_standard_account","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96419"}}})",
      R"({"type":"resource_command","payload":{"type":"get_management_page","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96420","refresh":true,"expected_projection_generation":null,"cursor":null}}})",
      R"({"type":"resource_command","payload":{"type":"create","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96421","expected_namespace_generation":18446744073709551615,"display_name":"Wiki","label":"wiki","origin_scheme":"http","origin_host":"10.0.0.5","origin_port":65535}}})",
      R"({"type":"resource_command","payload":{"type":"replace","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96422","resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc96423","expected_generation":18446744073709551615,"expected_desired_revision_number":0,"display_name":"","description":"","label":"","origin_scheme":"http","origin_host":"","origin_port":0}}})",
      R"({"type":"resource_command","payload":{"type":"pause","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96424","resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc96423","expected_generation":3}}})",
      R"({"type":"resource_command","payload":{"type":"resume","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96425","resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc96423","expected_generation":4}}})",
      R"({"type":"resource_command","payload":{"type":"delete","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96426","resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc96423","expected_generation":5}}})",
      R"({"type":"resource_command","payload":{"type":"restore","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc96427","resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc96423","expected_generation":18446744073709551615}}})"};
  const auto messages = all_messages();
  // Fatal on purpose: the loop indexes golden by the message count and would run past its end if a
  // body were missing.
  ASSERT_EQ(messages.size(), golden.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto frame = messages[i].encode_frame();
    ASSERT_TRUE(frame) << i;
    // The expected header is worked out from the golden text, not from the frame under test. The
    // hello body is 83 bytes long, so its header is 53 00 00 00.
    const std::uint32_t n = static_cast<std::uint32_t>(golden[i].size());
    // The brace list builds exactly four characters, zero bytes included; building from a C string
    // would stop at the first zero.
    std::string expected{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    expected += golden[i];
    // Compares header and body together, so a wrong length, member order or default fails even if
    // the frame could still be read back.
    EXPECT_EQ(*frame, expected) << i;
  }
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
