// Reading and writing a management cache document of 1024 items (the most
// the cache holds), every optional record present: the strict reader alone,
// the reader with the record engine and the envelope rules, and the writer.
#include <benchmark/benchmark.h>

#include <string>

#include "resources/management_cache_document.hpp"
#include "vpntolvek/json/reader.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::tunnel_protocol;

base::Uuid id(std::uint8_t b, std::uint16_t n = 1) {
  base::Uuid u;
  u.bytes.fill(b);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

ResourceManagementItem item(std::uint16_t i) {
  ResourceManagementItem it;
  it.resource_id = id(0x51, i).canonical();
  it.display_name = "Team wiki number " + std::to_string(i);
  it.intent = "active";
  it.generation = 1000 + i;
  it.desired_revision_number = 12;
  it.current_revision_number = 11;
  it.public_host = "wiki-" + std::to_string(i) + ".apps.example.test";
  ResourceManagementConfiguration config{id(0x52, i).canonical(), 12, "wiki", ResourceOriginScheme::https,
                                         "10.20.30.40",          8443, ResourceAccessMode::open};
  it.current_configuration = config;
  it.desired_configuration = config;
  ResourceManagementDeployment deployment{id(0x53, i).canonical(), 7, "active", "recorded", std::nullopt,
                                          "recorded", std::nullopt, "serving", "2026-12-01T10:00:00Z"};
  it.current_deployment = deployment;
  it.publication = ResourceManagementPublication{"published", std::nullopt, "2026-12-01T10:00:00Z",
                                                 "2026-11-30T10:00:00Z", std::nullopt};
  it.policy = ResourceManagementPolicy{"allowed", std::nullopt, 3};
  it.actions.edit_metadata.allowed = true;
  it.actions.edit_route.allowed = true;
  it.actions.pause.allowed = true;
  it.actions.resume.reason = "not_paused";
  it.actions.delete_.allowed = true;
  it.actions.restore.reason = "not_deleted";
  it.created_at = "2026-11-01T10:00:00Z";
  it.updated_at = "2026-12-01T10:00:00Z";
  it.description = "Wiki of the team \"platform\"\nwith notes";
  return it;
}

resources::ResourceManagementCacheEnvelope envelope() {
  const base::Uuid endpoint = id(0xe0), agent = id(0xa0), account = id(0xac);
  ResourceManagementSnapshotPage page;
  page.snapshot_token = std::string(64, 'c');
  page.subject = {ResourceManagementSubjectKind::standard_account, account.canonical(), agent.canonical(),
                  endpoint.canonical()};
  page.create_action.allowed = true;
  for (std::uint16_t i = 0; i < 1024; ++i) page.items.push_back(item(i));
  page.generated_at = "2026-12-03T10:00:00Z";
  resources::ResourceManagementIdentity who{resources::standard_subject(account), endpoint, agent,
                                            resources::AuthSource::Standard};
  return resources::ResourceManagementCacheEnvelope::make(who, 1, 1'700'000'000, std::move(page)).value();
}

const resources::ResourceManagementCacheEnvelope& fixture() {
  static const auto e = envelope();
  return e;
}

const std::string& document() {
  static const std::string doc = resources::write_management_cache_document(fixture(), fixture().endpoint_id).value();
  return doc;
}

void BM_ParseTree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto tree = json::parse(doc);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
}

void BM_ReadCacheDocument(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto e = resources::read_management_cache_document(doc, fixture().endpoint_id);
    if (!e) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteCacheDocument(benchmark::State& state) {
  const auto& e = fixture();
  for (auto _ : state) {
    auto doc = resources::write_management_cache_document(e, e.endpoint_id);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCacheDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCacheDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
