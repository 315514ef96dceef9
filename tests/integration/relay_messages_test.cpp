// The tunnel relay of the live flow speaks the agent's protocol: every kind
// of message it sends decodes and validates under the agent's own codec as
// a message from the server, of the kind the relay meant.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"
#include "build_paths.hpp"

namespace vpntolvek {
namespace {

using namespace std::chrono_literals;
namespace msg = tunnel_protocol::messages;

// Checks each sample message that the relay script prints against the agent's decoder. The test
// runs the script with --print-samples, reads pairs of kind name and hex text from its output,
// turns the hex into bytes here and decodes them, then compares the list of kinds with the
// expected one. Two digits make a byte, so "0aff" gives 10 and 255; a last odd digit is dropped,
// and text that does not start as hex makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(TunnelRelayMessages, EveryKindTheRelaySendsIsOneTheAgentAccepts) {
  const auto printed = platform::testing::run_program(
      "/usr/bin/python3", {VT_SOURCE_DIR + "/tests/peers/tunnel_relay.py", "--print-samples"}, std::nullopt, {}, 30s);
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  std::istringstream lines(printed.out);
  std::vector<std::string> kinds;
  // Extraction splits on whitespace and needs both words, so the loop ends at the first kind
  // without hex after it.
  for (std::string kind, hex; lines >> kind >> hex;) {
    SCOPED_TRACE(kind);
    const auto bytes = from_hex(hex);
    auto decoded = tunnel_protocol::decode_tunnel_message(bytes, 1 << 20, true);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->kind_name(), kind);
    kinds.push_back(kind);
    if (const auto* page = std::get_if<msg::ResourceDesiredStatePage>(&decoded->value)) {
      ASSERT_EQ(page->items.size(), 1u);
      EXPECT_EQ(page->items[0].origin_host, "127.0.0.1");
      EXPECT_EQ(page->items[0].origin_port, 8080);
    }
    if (const auto* open = std::get_if<msg::ResourceStreamOpen>(&decoded->value)) {
      EXPECT_EQ(open->stream_id, 1u);
      EXPECT_GT(open->initial_window_bytes, 0u);
    }
  }
  // The loop passes when nothing was printed, so this comparison is what proves coverage. It is
  // exact: a missing, repeated, additional or reordered kind fails.
  EXPECT_EQ(kinds, (std::vector<std::string>{"server_welcome", "server_reject", "resource_desired_state_page",
                                             "resource_agent_ack_result", "resource_stream_open", "stream_data",
                                             "stream_window_update", "stream_close"}));
}

}  // namespace
}  // namespace vpntolvek
