// The shared view: what each message changes, the bounded event queues,
// what a lost connection clears and what it keeps.

#include "paths/build_version.hpp"
#include "ipc_client/ipc_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/json/reader.hpp"
#include "build_paths.hpp"

namespace vpntolvek::ipc_client {
namespace {

// Builds a state_changed event, the kind a full queue gives up first; `expires` only makes each
// event tell-tale, so a test can see which ones survived.
dp::DesktopEvent changed(std::uint64_t expires) {
  return dp::DesktopEvent{dp::DesktopEvent::StateChanged{
      std::nullopt, dp::ServiceAuthState{dp::ServiceAuthState::Waiting{expires}}}};
}
dp::DesktopEvent snapshot(std::uint64_t expires) {
  return dp::DesktopEvent{dp::DesktopEvent::StateSnapshot{
      base::Uuid::random_v4(), dp::ServiceAuthState{dp::ServiceAuthState::Waiting{expires}}}};
}
// The rejection carries a random id, so tests can recognise it by its variant type only, not by
// value.
dp::DesktopEvent rejected() {
  return dp::DesktopEvent{
      dp::DesktopEvent::CommandRejected{base::Uuid::random_v4(), dp::CommandErrorCode::InvalidCommand}};
}

// A frame starts with four bytes that are not JSON text; they are cut off and the rest is parsed
// with the pipe's own options, giving the kind of value that apply_server_message takes.
json::Value frame_value(const dp::EncodedFrame& frame) {
  auto v = json::parse(frame->substr(4), dp::kPipeReadOptions);
  EXPECT_TRUE(v);
  return std::move(*v);
}

TEST(DesktopIpcState, StartsConnectingAndEmpty) {
  DesktopIpcState state;
  auto view = state.take_view();
  EXPECT_EQ(view.availability, DesktopAvailability::Connecting);
  EXPECT_FALSE(view.auth_state);
  EXPECT_TRUE(view.events.empty());
  EXPECT_TRUE(view.resource_events.empty());
}

// Each block uses its own state, since what is queued already decides which event goes next.
TEST(DesktopIpcState, QueuesKeepTheLast32WithTheEvictionRule) {
  {
    DesktopIpcState state;
    // Values 0 to 32 make 33 events for 32 places. With nothing but snapshots queued the oldest
    // goes, so Waiting{0} is lost and Waiting{1} is at the front.
    for (std::uint64_t i = 0; i < 33; ++i) state.apply_event(snapshot(i));
    auto view = state.take_view();
    ASSERT_EQ(view.events.size(), 32u);
    EXPECT_EQ(std::get<dp::DesktopEvent::StateSnapshot>(view.events.front().value).state,
              dp::ServiceAuthState{dp::ServiceAuthState::Waiting{1}});
    // Taking the view also empties the queue: the 32 events of the call above are not handed out
    // twice.
    EXPECT_TRUE(state.take_view().events.empty());
  }
  {
    // One state_changed among 31 others goes first; a rejection stays.
    DesktopIpcState state;
    // One rejection, 15 snapshots, one state_changed and 15 more snapshots fill exactly 32 places,
    // so the next event has to push something out.
    state.apply_event(rejected());
    for (std::uint64_t i = 0; i < 15; ++i) state.apply_event(snapshot(i));
    state.apply_event(changed(99));
    for (std::uint64_t i = 15; i < 30; ++i) state.apply_event(snapshot(i));
    // The 33rd event evicts the state_changed from the middle, although the rejection and 15
    // snapshots are older. Plain oldest-first order would have dropped the rejection at the front.
    state.apply_event(snapshot(100));
    auto view = state.take_view();
    ASSERT_EQ(view.events.size(), 32u);
    EXPECT_TRUE(std::holds_alternative<dp::DesktopEvent::CommandRejected>(view.events.front().value));
    for (const auto& e : view.events) EXPECT_FALSE(std::holds_alternative<dp::DesktopEvent::StateChanged>(e.value));
    EXPECT_EQ(std::get<dp::DesktopEvent::StateSnapshot>(view.events.back().value).state,
              dp::ServiceAuthState{dp::ServiceAuthState::Waiting{100}});
  }
  {
    // A rejection is never evicted while a state_changed (older or newer) is queued.
    DesktopIpcState state;
    state.apply_event(rejected());
    // The rejection and these 31 fill the queue; each of the 40 that follow must then find a
    // state_changed to replace, which leaves the oldest entry, the rejection, in place.
    for (std::uint64_t i = 0; i < 31; ++i) state.apply_event(changed(i));
    for (int i = 0; i < 40; ++i) state.apply_event(changed(1000 + i));
    auto view = state.take_view();
    ASSERT_EQ(view.events.size(), 32u);
    EXPECT_TRUE(std::holds_alternative<dp::DesktopEvent::CommandRejected>(view.events.front().value));
  }
}

TEST(DesktopIpcState, AnotherAgentVersionMeansAnUpdate) {
  // Versions are compared for equality, not order: an older, a newer and an empty one all count as
  // an update. "0.1.10" and "0.1.1010" would slip through a comparison by prefix. The one row
  // expected to be false has to match the version of the build under test, so it changes along
  // with that.
  for (auto [version, update] : std::vector<std::pair<std::string, bool>>{
           {"0.1.101", false}, {"0.1.1010", true}, {"0.1.10", true}, {"0.1.102", true}, {"", true}}) {
    DesktopIpcState state;
    state.mark_connected(version, true);
    auto view = state.take_view();
    EXPECT_EQ(view.desktop_update_available, update) << version;
    EXPECT_EQ(view.availability, DesktopAvailability::Connected);
  }
}

TEST(DesktopIpcState, ALostConnectionClearsWhatTheAgentSentButKeepsItsVersionAndTheFailure) {
  int notices = 0;
  // The callback counts change notices, to be compared with the number of calls that alter the
  // state.
  DesktopIpcState state([&] { ++notices; });
  state.mark_connected("0.1.102", true);
  // Something has to be delivered before the loss, or the checks for empty fields and queues below
  // would pass without any clearing.
  state.apply_event(snapshot(1));
  state.apply_resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::ManagementPage{}});
  state.record_failure(IpcFailureCategory::Protocol);
  auto view = state.take_view();
  EXPECT_EQ(view.availability, DesktopAvailability::ServiceUnavailable);
  EXPECT_FALSE(view.auth_state);
  EXPECT_FALSE(view.management_page);
  EXPECT_FALSE(view.desktop_update_available);
  EXPECT_FALSE(view.resource_management);
  EXPECT_TRUE(view.events.empty());
  EXPECT_TRUE(view.resource_events.empty());
  // The version and the failure outlive the connection because the update hand-over reads both
  // while the link is down.
  EXPECT_EQ(view.last_agent_binary_version, "0.1.102");
  EXPECT_EQ(view.last_failure, IpcFailureCategory::Protocol);
  // Four changing calls were made: connect, event, resource event and failure. Taking the view is
  // not a change and adds no notice.
  EXPECT_EQ(notices, 4);
  // Setting the availability again must not wipe the recorded failure, or the reason would be lost
  // as soon as the closed connection is reported.
  state.set_availability(DesktopAvailability::ServiceUnavailable);  // a closed connection
  EXPECT_EQ(state.take_view().last_failure, IpcFailureCategory::Protocol);
}

// The same bytes are accepted or refused depending on the version agreed at the handshake.
TEST(DesktopIpcState, MessagesAreReadByTheNegotiatedVersion) {
  dp::OperationalSnapshot op;
  op.machine_name = "host";
  const auto snapshot_frame = dp::encode_operational_snapshot(op);
  const auto changed_frame = dp::encode_server_frame(dp::ResourceDesktopEventV3{dp::ManagementChanged{1, true, true}}, 3);
  const auto hello_frame = dp::encode_server_hello(4, paths::build_version());
  const auto event_frame = dp::encode_event_frame(snapshot(3));
  struct Case {
    std::uint16_t version;
    const dp::EncodedFrame* frame;
    bool applied;
  };
  // Each row pairs a version with a frame. The operational snapshot is refused at 3 and read from
  // 4, the management change is refused at 2 and read at 3, plain events are read at both ends, 2
  // and 5, and a second hello is refused even at the version it names.
  for (const auto& c : std::vector<Case>{{3, &snapshot_frame, false},
                                         {4, &snapshot_frame, true},
                                         {5, &snapshot_frame, true},
                                         {2, &changed_frame, false},
                                         {3, &changed_frame, true},
                                         {4, &hello_frame, false},
                                         {2, &event_frame, true},
                                         {5, &event_frame, true}}) {
    // A new state for each row keeps an earlier message from influencing the result.
    DesktopIpcState state;
    EXPECT_EQ(state.apply_server_message(c.version, frame_value(*c.frame)), c.applied) << c.version << " " << **c.frame;
  }
  DesktopIpcState state;
  ASSERT_TRUE(state.apply_server_message(4, frame_value(snapshot_frame)));
  EXPECT_EQ(state.take_view().operational_snapshot, op);
  // This check takes no version: it looks at the frame's value alone.
  EXPECT_TRUE(is_management_changed_frame(frame_value(changed_frame)));
  EXPECT_FALSE(is_management_changed_frame(frame_value(event_frame)));
}

// The agent's golden frames of one version (its own writers' bytes), the
// hello left out, back to back as they come on the socket.
std::string golden_stream(std::uint16_t version) {
  std::ifstream in(VT_SOURCE_DIR + "/libs/desktop-protocol/tests/golden/agent_frames.txt");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    unsigned v = 0;
    std::string hex;
    fields >> v >> hex;
    // A line that does not begin with a number leaves v at 0, so it is skipped like a line of
    // another version.
    if (v != version) continue;
    std::string bytes;
    // Two hex digits make one byte: "7b22" gives 0x7b and 0x22. An odd digit at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The text starts after the four leading bytes. A hello has to be left out because
    // apply_server_message refuses it, which would turn the whole replay into nullopt.
    if (bytes.substr(4).starts_with(R"({"type":"server_hello")")) continue;
    out += bytes;
  }
  return out;
}

// Every value the chunks decode to, applied; the view, or nullopt when the
// decoder or a reader refused.
std::optional<DesktopIpcView> view_after(std::uint16_t version, const std::vector<std::string_view>& chunks) {
  DesktopIpcState state;
  // Versions from 3 on are marked as having resource management; at 2 the flag is false.
  state.mark_connected(paths::build_version(), version >= 3);
  // One decoder serves all chunks, as it must keep the unfinished part of a frame until the next
  // chunk brings the rest.
  dp::DesktopFrameDecoder decoder;
  for (auto chunk : chunks) {
    auto values = decoder.next_frame(chunk);
    if (!values) return std::nullopt;
    for (auto& v : *values) {
      if (!state.apply_server_message(version, std::move(v))) return std::nullopt;
    }
  }
  return state.take_view();
}

// Compares the fields that messages fill in, one by one, so that a failure names the field.
// Availability and the version fields are set by mark_connected and are left out.
void expect_same(const DesktopIpcView& got, const DesktopIpcView& want) {
  EXPECT_EQ(got.auth_state, want.auth_state);
  EXPECT_EQ(got.dralvex_lifecycle, want.dralvex_lifecycle);
  EXPECT_EQ(got.operational_snapshot, want.operational_snapshot);
  EXPECT_EQ(got.management_page, want.management_page);
  EXPECT_EQ(got.events, want.events);
  EXPECT_EQ(got.resource_events, want.resource_events);
}

TEST(DesktopIpcState, FramesSplitAtEveryByteGiveTheSameView) {
  for (std::uint16_t version = 2; version <= 5; ++version) {
    SCOPED_TRACE(version);
    const std::string stream = golden_stream(version);
    // An unreadable golden file gives an empty stream, and the comparisons below would then prove
    // nothing.
    ASSERT_GT(stream.size(), 8u);
    const std::string_view all = stream;
    const auto whole = view_after(version, {all});
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->events.empty());
    // A stream of n bytes is cut in n - 1 places, including inside the four leading bytes and
    // exactly between two frames.
    for (std::size_t at = 1; at < all.size(); ++at) {
      const auto split = view_after(version, {all.substr(0, at), all.substr(at)});
      ASSERT_TRUE(split) << at;
      expect_same(*split, *whole);
      // expect_same does not stop the test by itself; without this return one fault would be
      // reported again for nearly every cut.
      if (::testing::Test::HasFailure()) return;
    }
    // Single bytes make the decoder carry a partial frame over many calls, which two chunks never
    // do. The views point into `stream`, which has to outlive them.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    const auto one_by_one = view_after(version, bytes);
    ASSERT_TRUE(one_by_one);
    expect_same(*one_by_one, *whole);
  }
}

}  // namespace
}  // namespace vpntolvek::ipc_client
