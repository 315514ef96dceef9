// Every stored golden agent frame (versions 2 to 5) read by the desktop
// app's reader of its version gives the record that was written.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "golden_agent_frames.hpp"
#include "build_paths.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

// Replays a stored text file, in which a line holds a version number and a frame in hex, through
// the desktop app's decoding. unhex turns the digits into bytes, DesktopFrameDecoder turns the
// bytes into a JSON value, and read_back picks the message reader for the version and rewraps the
// result as a golden record, so that the test can compare it with golden_frames(). Lines and
// expected records are paired by position alone, so both must stay in the same order.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// What the desktop side gets back for one frame, as the golden record kinds.
std::optional<decltype(golden::GoldenFrame::record)> read_back(std::uint16_t version, const json::Value& v) {
  using Out = decltype(golden::GoldenFrame::record);
  auto convert = [](auto&& message) -> std::optional<Out> {
    return std::visit(
        [](auto&& alt) -> std::optional<Out> {
          using A = std::decay_t<decltype(alt)>;
          // The golden records hold the bare snapshot, so this one message wrapper is taken off;
          // the other alternatives already have a golden record type.
          if constexpr (std::is_same_v<A, OperationalSnapshotMessage>) {
            return Out{alt.snapshot};
          } else {
            return Out{alt};
          }
        },
        message.value);
  };
  if (version == 2) {
    auto m = ServerMessage::deserialize(v);
    return m ? convert(*m) : std::nullopt;
  }
  if (version == 3) {
    auto m = ServerMessageV3::deserialize(v);
    return m ? convert(*m) : std::nullopt;
  }
  // Versions 4 and 5 both land here, as they share one reader.
  auto m = ServerMessageV4::deserialize(v);
  return m ? convert(*m) : std::nullopt;
}

TEST(GoldenAgentFrames, EveryStoredFrameReadsIntoTheRecordWritten) {
  std::ifstream in(VT_SOURCE_DIR + "/libs/desktop-protocol/tests/golden/agent_frames.txt");
  ASSERT_TRUE(in) << "golden frames missing";
  const auto expected = golden::golden_frames();
  std::string line;
  // Declared outside the loop because its final value is the line count: a surplus line fails
  // inside the loop, a missing one at the last check.
  std::size_t i = 0;
  for (; std::getline(in, line); ++i) {
    ASSERT_LT(i, expected.size());
    std::istringstream fields(line);
    unsigned version = 0;
    std::string hex;
    fields >> version >> hex;
    ASSERT_EQ(version, expected[i].version) << line;
    DesktopFrameDecoder decoder;
    auto values = decoder.next_frame(unhex(hex));
    ASSERT_TRUE(values) << line;
    ASSERT_EQ(values->size(), 1u);
    auto back = read_back(static_cast<std::uint16_t>(version), values->front());
    ASSERT_TRUE(back) << line;
    auto want = expected[i].record;
    // Connections below version 5 carry no descriptions.
    if (auto* r = std::get_if<ResourceDesktopEventV3>(&want); r && version < 5) {
      if (auto* page = std::get_if<ResourceDesktopEventV3::ManagementPage>(&r->value)) drop_descriptions(page->page);
    }
    EXPECT_TRUE(*back == want) << line;
  }
  EXPECT_EQ(i, expected.size());
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
