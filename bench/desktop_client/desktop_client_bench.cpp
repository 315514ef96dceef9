// The desktop side of a full resource page: one frame of 32 items through the
// frame decoder, the version 5 envelope readers and the shared view (what the
// IPC worker does for every page the agent pushes), against a plain
// json::parse of the same body in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "paths/build_version.hpp"
#include "ipc_client/ipc_state.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/reader.hpp"

namespace dp = vpntolvek::desktop_protocol;
namespace ipc = vpntolvek::ipc_client;
namespace json = vpntolvek::json;

namespace {

// The fixed prefix is 24 characters and `%012x` pads `n` to 12 hex digits, so the text is 36
// characters and the buffer's 37th byte holds the terminator. uuid(100) ends in 000000000064.
vpntolvek::base::Uuid uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "6f9619ff-8b86-4d11-b42d-%012x", n);
  return *vpntolvek::base::parse_uuid(text);
}

// Builds the input both benchmarks share: they call this before their timed loops, so neither
// filling the page nor encoding it counts towards a result.
std::string page_frame() {
  dp::ResourceManagementPageV3 page;
  page.online = page.capable = true;
  page.projection_generation = 41;
  page.subject = dp::ResourceManagementSubject{dp::ResourceManagementSubjectKind::standard_account, "acct", uuid(1), "ep"};
  page.namespace_ = dp::ResourceManagementNamespace{3, 2, 2, "team", "team", std::nullopt};
  page.create_action = dp::ResourceManagementActionDecision{true, std::nullopt};
  // The ids run from uuid(100) to uuid(131), so they differ from each other and from the subject's
  // uuid(1) and the event's uuid(2).
  for (int i = 0; i < 32; ++i) {
    dp::ResourceManagementItem item;
    item.resource_id = uuid(100 + i);
    item.display_name = "Resource number " + std::to_string(i);
    item.intent = "active";
    item.generation = 7;
    item.desired_revision_number = item.generation;
    item.current_revision_number = item.generation;
    item.public_host = "r" + std::to_string(i) + ".apps.example";
    item.desired_configuration = {"rev-" + std::to_string(i), 7, "web", dp::ResourceOriginScheme::http, "10.0.0.5", 8080,
                                  dp::ResourceAccessMode::open};
    item.current_configuration = item.desired_configuration;
    item.publication = dp::ResourceManagementPublication{"active", std::nullopt, "2026-01-01T00:00:00Z", std::nullopt, std::nullopt};
    item.policy = dp::ResourceManagementPolicy{"allowed", std::nullopt, 1};
    item.actions.pause.allowed = true;
    item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
    item.description = "A resource with a description";
    page.items.push_back(std::move(item));
  }
  dp::ResourceDesktopEventV3 event{dp::ResourceDesktopEventV3::ManagementPage{uuid(2), std::move(page)}};
  // The 5 is the protocol version, and has to agree with the one the reading benchmark passes to
  // `apply_server_message`.
  return *dp::encode_server_frame(std::move(event), 5);
}

void BM_PageThroughDecoderReaderAndView(benchmark::State& state) {
  const std::string frame = page_frame();
  // The decoder and the view state outlive the iterations, so their construction and
  // `mark_connected` stay out of the timing; each pass applies the same page to a state that
  // already took it.
  dp::DesktopFrameDecoder decoder;
  ipc::DesktopIpcState view_state;
  view_state.mark_connected(vpntolvek::paths::build_version(), true);
  for (auto _ : state) {
    auto values = decoder.next_frame(frame);
    if (!values || values->size() != 1) state.SkipWithError("frame refused");
    const bool applied = view_state.apply_server_message(5, std::move(values->front()));
    if (!applied) state.SkipWithError("page refused");
    // Taking the view belongs to the measured work, and DoNotOptimize keeps the compiler from
    // dropping the result as unused.
    auto view = view_state.take_view();
    benchmark::DoNotOptimize(view);
  }
  // Counts the whole frame, header included, while the parse benchmark counts the body alone.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_PageThroughDecoderReaderAndView);

void BM_ParsePageBody(benchmark::State& state) {
  const std::string frame = page_frame();
  // The view points into `frame`, which must therefore outlive the loop; the header is cut off
  // because the parser takes only the JSON.
  const std::string_view body = std::string_view(frame).substr(dp::kFrameHeaderSize);
  for (auto _ : state) {
    auto v = json::parse(body, dp::kPipeReadOptions);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParsePageBody);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
