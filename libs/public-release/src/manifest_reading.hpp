#pragma once
// JSON forms of the manifest records (strict reader; see manifest_json.cpp).

#include <string_view>

#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::public_release::detail {

base::Result<UpdateManifestEnvelope> read_manifest_envelope(std::string_view bytes);
base::Result<UpdateManifestPayload> read_manifest_payload(std::string_view bytes);

}  // namespace vpntolvek::public_release::detail
