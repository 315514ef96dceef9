#include "assets/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <utility>

namespace vpntolvek::assets {

std::string content_security_policy(std::string_view module_script_hash) {
  std::string policy(kContentSecurityPolicy);
  const std::string_view script = "script-src 'self'";
  const auto at = policy.find(script);
  policy.insert(at + script.size(), fmt::format(" 'sha256-{}'", module_script_hash));
  return policy;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> asset_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::unexpected("asset path must begin with /");
  std::string decoded;
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    if (c == '%') {
      if (i + 2 >= request_path.size()) return std::unexpected("bad escape");
      const int hi = hex_value(request_path[i + 1]);
      const int lo = hex_value(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected("bad escape");
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  if (decoded == "/") return std::string("index.html");
  std::string_view rest = std::string_view(decoded).substr(1);
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') return std::unexpected("forbidden byte in asset path");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::unexpected("forbidden asset path segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rest);
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected(fmt::format("embedded asset {} is damaged", asset.path));
  }
  return out;
}

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The table index of a request path, or the refusal's status and text.
std::expected<std::size_t, std::pair<int, std::string>> find_asset(std::span<const EmbeddedAsset> table,
                                                                   std::string_view request_path) {
  auto path = asset_path(request_path);
  if (!path) return std::unexpected(std::pair{400, path.error()});
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].path == *path) return i;
  }
  return std::unexpected(std::pair{404, std::string("not found")});
}

}  // namespace

AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  auto found = find_asset(table, request_path);
  if (!found) return {found.error().first, std::string(kPlainText), std::move(found.error().second)};
  const EmbeddedAsset& asset = table[*found];
  auto body = decompress(asset);
  if (!body) return {500, std::string(kPlainText), body.error()};
  return {200, std::string(asset.content_type), std::move(*body)};
}

AssetCache::AssetCache(std::span<const EmbeddedAsset> table) : table_(table), decoded_(table.size()) {}

std::shared_ptr<const std::string> AssetCache::decoded(std::size_t index) {
  if (!decoded_[index]) {
    auto body = decompress(table_[index]);
    if (body) decoded_[index] = std::make_shared<const std::string>(std::move(*body));
  }
  return decoded_[index];
}

SharedAssetResponse AssetCache::serve(std::string_view request_path) {
  auto found = find_asset(table_, request_path);
  if (!found) {
    return {found.error().first, std::string(kPlainText),
            std::make_shared<const std::string>(std::move(found.error().second))};
  }
  const EmbeddedAsset& asset = table_[*found];
  if (auto body = decoded(*found)) return {200, std::string(asset.content_type), std::move(body)};
  // Damaged data stays an error, asked again each time, never a short body.
  return {500, std::string(kPlainText),
          std::make_shared<const std::string>(fmt::format("embedded asset {} is damaged", asset.path))};
}

void AssetCache::decode_all() {
  for (std::size_t i = 0; i < table_.size(); ++i) (void)decoded(i);
}

}  // namespace vpntolvek::assets
