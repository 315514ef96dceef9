#pragma once
// The page the app embeds, served on "vpntolvek://localhost/…": a table of
// brotli-compressed files generated at build time from the built page
// (embed_assets.mjs), the lookup of a request path in it, and the content
// security policy every page is served with.
//
//   auto response = serve_asset(embedded_page_assets(), "/assets/index.js");
//   // response.status 200 with body and content type, 404, or 400 for a path that tries to leave the root

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpntolvek::assets {

inline constexpr std::string_view kAssetScheme = "vpntolvek";
inline constexpr std::string_view kAssetOrigin = "vpntolvek://localhost";

// The policy of the pages; the module script's hash source joins script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

struct EmbeddedAsset {
  std::string_view path;  // "index.html", "assets/index.js"
  std::string_view content_type;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // decompressed
};

// The generated table of the app's page and its module script's hash (Base64 SHA-256).
std::span<const EmbeddedAsset> embedded_page_assets();
std::string_view embedded_module_script_hash();

// The policy with "'sha256-<hash>'" added to script-src.
std::string content_security_policy(std::string_view module_script_hash);

// The table path of a request path ("/" is "index.html"), or nothing for a
// path that holds an empty, "." or ".." segment (also percent-encoded), a
// backslash, a control byte or a query/fragment the shell did not strip.
std::expected<std::string, std::string> asset_path(std::string_view request_path);

struct AssetResponse {
  int status = 200;  // 200, 404, 400, 500
  std::string content_type;
  std::string body;
};

AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The decompressed bytes of one entry; a failure when the data is damaged.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

// serve_asset with each entry decompressed once: every load of a page, and
// every window, asks for the same few files. The body is shared with the
// cache, so a reply can hold it without a copy. One thread (the loop's).
//
//   AssetCache cache(embedded_page_assets());
//   auto r = cache.serve("/assets/index.js");  // r.body->data(), r.body->size()
struct SharedAssetResponse {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> body;
};

class AssetCache {
 public:
  explicit AssetCache(std::span<const EmbeddedAsset> table);
  SharedAssetResponse serve(std::string_view request_path);
  // Decompresses every entry now (while the loop waits for the web process).
  void decode_all();

 private:
  std::shared_ptr<const std::string> decoded(std::size_t index);

  std::span<const EmbeddedAsset> table_;
  std::vector<std::shared_ptr<const std::string>> decoded_;  // by table index; empty until decoded
};

}  // namespace vpntolvek::assets
