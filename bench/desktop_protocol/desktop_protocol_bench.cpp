// The desktop frame decoder against one plain json::parse of the same
// bodies (the decoder adds framing and the identifier walk), and the cost of
// encoding a full page of 32 items.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/reader.hpp"

namespace dp = vpntolvek::desktop_protocol;
namespace json = vpntolvek::json;

namespace {

std::string frame(const std::string& body) { return *dp::frame_body(body); }

// A body of about 128 KiB: an array of objects with identifiers and texts.
std::string large_body() {
  std::string body = "[";
  for (int i = 0; body.size() < dp::kMaxFrameBody - 200; ++i) {
    if (i) body += ',';
    body += R"({"resource_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","display_name":"Resource number )" +
            std::to_string(i) + R"(","generation":)" + std::to_string(i) + R"(,"online":true})";
  }
  return body + "]";
}

const std::string kSmall =
    R"({"type":"command","payload":{"type":"get_status","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff"}}})";

void BM_DecodeLargeFrame(benchmark::State& state) {
  const std::string f = frame(large_body());
  // One decoder, as one connection keeps it: its body storage is reused.
  dp::DesktopFrameDecoder decoder;
  for (auto _ : state) {
    auto values = decoder.next_frame(f);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size()));
}
BENCHMARK(BM_DecodeLargeFrame);

void BM_ParseLargeBody(benchmark::State& state) {
  // Built as the frame is, so that both runs see the same allocator history
  // (glibc moves its mmap and trim thresholds after large frees).
  const std::string f = frame(large_body());
  const std::string_view body = std::string_view(f).substr(4);
  for (auto _ : state) {
    auto v = json::parse(body, dp::kPipeReadOptions);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseLargeBody);

void BM_DecodeSmallFrames(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 10000; ++i) stream += frame(kSmall);
  dp::DesktopFrameDecoder decoder;
  for (auto _ : state) {
    // Chunks as a socket read hands them over.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 65536) {
      auto values = decoder.next_frame(std::string_view(stream).substr(pos, 65536));
      count += values->size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DecodeSmallFrames);

void BM_ParseSmallBodies(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto v = json::parse(kSmall, dp::kPipeReadOptions);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ParseSmallBodies);

dp::ResourceDesktopEventV3 full_page() {
  dp::ResourceManagementPageV3 page;
  page.online = page.capable = true;
  page.projection_generation = 7;
  for (int i = 0; i < 32; ++i) {
    dp::ResourceManagementItem item;
    item.resource_id = *vpntolvek::base::parse_uuid("6f9619ff-8b86-4d11-b42d-00c04fc964ff");
    item.display_name = "Resource " + std::to_string(i);
    item.intent = "active";
    item.public_host = "r" + std::to_string(i) + ".example";
    item.desired_configuration = {"rev", 1, "label", dp::ResourceOriginScheme::http, "10.0.0.1", 8080,
                                  dp::ResourceAccessMode::open};
    item.current_configuration = item.desired_configuration;
    item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
    item.description = "A resource with a description";
    page.items.push_back(item);
  }
  page.next_cursor = 32;
  return dp::ResourceDesktopEventV3{
      dp::ResourceDesktopEventV3::ManagementPage{*vpntolvek::base::parse_uuid("6f9619ff-8b86-4d11-b42d-00c04fc964ff"), page}};
}

void BM_EncodePage(benchmark::State& state) {
  const auto event = full_page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto f = dp::encode_server_frame(event, 5);
    bytes = f->size();
    benchmark::DoNotOptimize(f);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePage);

}  // namespace

BENCHMARK_MAIN();
