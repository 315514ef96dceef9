/*
 * Assembles update bundles in memory: a magic line, an eight-byte manifest length, the JSON
 * manifest and then the file contents back to back. make_bundle does all of it for well-formed
 * input, while bundle_manifest_json and bundle_bytes can be called separately to pair a manifest
 * with contents that do not fit it. Nothing is validated, so tests can write broken bundles on
 * purpose.
 */
#pragma once
// Builds update bundles byte by byte for tests and fuzz seeds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/hex.hpp"

namespace vpntolvek::public_release::testing {

// The digest and size can be overridden to make the manifest disagree with the content. Their
// defaults are markers that bundle_manifest_json replaces with the real values.
struct BundleEntry {
  BundleEntry(std::string p, std::string c, std::string digest = {}, std::uint64_t n = UINT64_MAX)
      : path(std::move(p)), content(std::move(c)), sha256(std::move(digest)), size(n) {}
  std::string path;
  std::string content;
  std::string sha256;  // empty: the real digest
  std::uint64_t size = UINT64_MAX;  // UINT64_MAX: the content's length
};

inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Lists the files in the order of the entries, which has to be the order of their contents in the
// bundle.
inline std::string bundle_manifest_json(const std::vector<BundleEntry>& entries, std::string_view entrypoint,
                                        std::string_view release_id = "1.4.0", std::string_view version = "1.4.0",
                                        std::uint32_t schema = 1) {
  std::string files;
  for (const auto& e : entries) {
    if (!files.empty()) files += ",";
    const auto digest = e.sha256.empty() ? base::sha256_hex(e.content) : e.sha256;
    const auto size = e.size == UINT64_MAX ? e.content.size() : e.size;
    files += "{\"path\":" + json_string(e.path) + ",\"sha256\":\"" + digest + "\",\"size_bytes\":" +
             std::to_string(size) + "}";
  }
  return "{\"schema_version\":" + std::to_string(schema) + ",\"release_id\":" + json_string(release_id) +
         ",\"version\":" + json_string(version) + ",\"entrypoint\":" + json_string(entrypoint) + ",\"files\":[" +
         files + "]}";
}

inline std::string bundle_bytes(std::string_view manifest_json, std::string_view contents) {
  std::string out = "VPNTOLVEK_UPDATE_BUNDLE_V1\n";
  std::uint64_t len = manifest_json.size();
  // Writes the length with its lowest byte first on any host: 300 becomes 2C 01 followed by six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out += manifest_json;
  out += contents;
  return out;
}

// Contents are joined without separators; only the sizes in the manifest tell where one file ends.
inline std::string make_bundle(const std::vector<BundleEntry>& entries, std::string_view entrypoint) {
  std::string contents;
  for (const auto& e : entries) contents += e.content;
  return bundle_bytes(bundle_manifest_json(entries, entrypoint), contents);
}

}  // namespace vpntolvek::public_release::testing
