// download_driver <data dir> <body file>: downloads the body as
// downloads/1.3.0/bundle.bin (served in 4 KiB pieces by an in-memory
// server), then stores a manifest beside it. Exit 0 on success, 1 with the
// error on standard error.
#include <cstdio>
#include <fstream>

#include "fake_fetcher.hpp"
#include "update/updater.hpp"
#include "vpntolvek/base/hex.hpp"

int main(int argc, char** argv) {
  using namespace vpntolvek;
  if (argc != 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  update::testing::FakeFetcher fetcher;
  fetcher.routes["https://releases.example/bundle.bin"] = update::testing::FakeRoute{.body = body, .chunk = 4096};
  const update::StorePaths paths{argv[1]};
  update::UpdateSettings settings;
  const public_release::UpdateArtifact artifact{"bundle.bin", "https://releases.example/bundle.bin",
                                                base::sha256_hex(body), body.size()};
  auto got = update::testing::run_to_end(update::download_update_artifact(settings, paths, "1.3.0", artifact, &fetcher));
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  public_release::VerifiedUpdateManifest manifest;
  manifest.payload.release_id = "1.3.0";
  auto stored = update::store_signed_manifest(paths, manifest, "{\"signed\":\"envelope\"}");
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().message().c_str());
    return 1;
  }
  return 0;
}
