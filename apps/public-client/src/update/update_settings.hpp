#pragma once
// The settings the update commands, the updater and the start-up repair run
// with. The agent fills them from its configuration; this module does not
// read the environment itself.

#include <chrono>
#include <cstdint>
#include <string>

#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::update {

struct UpdateSettings {
  std::string manifest_url;
  std::string channel;
  std::string public_key_b64;
  bool allow_insecure_urls = false;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds download_timeout{60'000};
  std::uint64_t max_artifact_bytes = 104'857'600;
  // The running client's version.
  std::string client_version;

  public_release::ManifestPolicy manifest_policy() const {
    return {.public_key_b64 = public_key_b64,
            .allow_insecure_urls = allow_insecure_urls,
            .max_artifact_bytes = max_artifact_bytes};
  }
};

}  // namespace vpntolvek::update
