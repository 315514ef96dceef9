/*
 * Checks the embedded page files against the folder they were built from, then the lookup that
 * serves them. The first two tests work on the real embedded table, using the disk and the openssl
 * command as independent references. The request tests use small hand-made tables, so their
 * results do not depend on the front end. The cache is then held to the same answers as the plain
 * `serve_asset`.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "build_paths.hpp"

namespace vpntolvek::assets {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exact for the comparison. A file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder the build embedded: the front end built into the build folder,
// or the placeholder in the tree where it could not be built.
fs::path page_dir() {
#ifdef VT_DESKTOP_PAGE_IN_BUILD
  return ::vpntolvek::testing::in_build(VT_DESKTOP_PAGE_IN_BUILD);
#else
  return fs::path(VT_SOURCE_DIR) / VT_DESKTOP_PAGE_IN_TREE;
#endif
}

TEST(Assets, TableHoldsExactlyThePageFolderBytes) {
  const fs::path root = page_dir();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are made relative with forward slashes so that they can be compared with the table's
    // own.
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_page_assets()) {
    embedded.insert(std::string(asset.path));
    auto body = decompress(asset);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(body) << asset.path;
    EXPECT_EQ(*body, read_file(root / asset.path)) << asset.path;
    // Compression may add a few bytes to tiny files, so a little growth is allowed: a 100-byte
    // file may take up to 115.
    EXPECT_LT(asset.brotli.size(), asset.size + 16) << asset.path;
  }
  // Comparing whole sets catches both a file that was not embedded and an entry whose file is
  // gone.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("index.html"));
}

TEST(Assets, ModuleScriptHashIsItsSha256) {
  // An independent digest: OpenSSL's command line over the file index.html loads.
  const fs::path root = page_dir();
  const std::string html = read_file(root / "index.html");
  const auto at = html.find("type=\"module\"");
  ASSERT_NE(at, std::string::npos);
  // Goes back from the type attribute to the start of its tag, then forward to src, so the two
  // attributes may come in either order. The 5 below is the length of `src="`.
  const auto src = html.find("src=\"", html.rfind("<script", at));
  const auto end = html.find('"', src + 5);
  std::string script = html.substr(src + 5, end - src - 5);
  // The reference becomes relative to the page folder: "./assets/index.js" turns into
  // "assets/index.js".
  if (script.starts_with("./")) script.erase(0, 2);
  if (script.starts_with("/")) script.erase(0, 1);
  // `-binary` gives the 32 raw digest bytes, and `-w0` keeps base64 from adding a line break that
  // would spoil the comparison. The result is 44 characters, well within the buffer.
  const std::string command = "openssl dgst -sha256 -binary '" + (root / script).string() + "' | base64 -w0";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(embedded_module_script_hash(), std::string(buffer, n));
  // A made-up hash shows where it lands in the policy, whatever the real script is.
  EXPECT_EQ(content_security_policy("abc="),
            "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'");
}

TEST(Assets, RequestPathsAndContentTypes) {
  static const unsigned char kEmpty[] = {0x3b};  // brotli of no bytes
  const EmbeddedAsset table[] = {
      {"index.html", "text/html; charset=utf-8", kEmpty, 0},
      {"assets/index.js", "text/javascript; charset=utf-8", kEmpty, 0},
      {"assets/style.css", "text/css; charset=utf-8", kEmpty, 0},
      {"assets/icon.svg", "image/svg+xml", kEmpty, 0},
  };
  struct Case {
    const char* path;
    int status;
    // Null for the error cases, where only the status is compared.
    const char* type;
  };
  // A well-formed path with no entry gives 404, including a bare folder such as "/assets"; a
  // malformed one gives 400. Escapes count in decoded form: "%69" is "i" and finds index.js, while
  // "%2e%2e" is ".." and is refused like the plain spelling. An encoded slash, a backslash, a zero
  // byte, a cut-off escape and a missing leading slash are refused too.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/assets/index.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/style.css", 200, "text/css; charset=utf-8"},
      {"/assets/icon.svg", 200, "image/svg+xml"},
      {"/assets/%69ndex.js", 200, "text/javascript; charset=utf-8"},
      {"/missing.js", 404, nullptr},
      {"/assets", 404, nullptr},
      {"/../index.html", 400, nullptr},
      {"/assets/../index.html", 400, nullptr},
      {"/%2e%2e/index.html", 400, nullptr},
      {"/assets/%2E%2E/index.html", 400, nullptr},
      {"//index.html", 400, nullptr},
      {"/assets//index.js", 400, nullptr},
      {"/./index.html", 400, nullptr},
      {"/assets%2f..%2findex.html", 400, nullptr},
      {"/assets\\index.js", 400, nullptr},
      {"/index.html%00", 400, nullptr},
      {"/%zz", 400, nullptr},
      {"/%2", 400, nullptr},
      {"index.html", 400, nullptr},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(table, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(r.content_type, c.type) << c.path;
    }
  }
  // Damaged data is an error, never a short body.
  static const unsigned char kBroken[] = {0xff, 0xff, 0xff};
  const EmbeddedAsset broken[] = {{"index.html", "text/html; charset=utf-8", kBroken, 10}};
  EXPECT_EQ(serve_asset(broken, "/").status, 500);
}

TEST(Assets, CacheServesWhatServeAssetServesDecodingEachFileOnce) {
  AssetCache cache(embedded_page_assets());
  for (const auto& asset : embedded_page_assets()) {
    const std::string path = "/" + std::string(asset.path);
    const AssetResponse plain = serve_asset(embedded_page_assets(), path);
    const SharedAssetResponse first = cache.serve(path);
    // The body is dereferenced below, so a failed request has to end the test.
    ASSERT_EQ(first.status, 200) << path;
    EXPECT_EQ(first.content_type, plain.content_type) << path;
    EXPECT_EQ(*first.body, plain.body) << path;
    // The second answer is the same decoded bytes, not a new copy.
    EXPECT_EQ(cache.serve(path).body.get(), first.body.get()) << path;
  }
  // A body handed out outlives the cache.
  std::shared_ptr<const std::string> kept;
  {
    AssetCache other(embedded_page_assets());
    // Decodes everything up front, so this block also covers serving after a full decode.
    other.decode_all();
    kept = other.serve("/").body;
  }
  EXPECT_EQ(*kept, serve_asset(embedded_page_assets(), "/").body);

  // Errors through the cache must carry the same status as the plain function, with a plain-text
  // type.
  for (const char* path : {"/missing.js", "/../index.html", "/%2e%2e/index.html", "//index.html"}) {
    const SharedAssetResponse r = cache.serve(path);
    EXPECT_EQ(r.status, serve_asset(embedded_page_assets(), path).status) << path;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << path;
  }
  static const unsigned char kBroken[] = {0xff, 0xff, 0xff};
  const EmbeddedAsset broken[] = {{"index.html", "text/html; charset=utf-8", kBroken, 10}};
  AssetCache damaged(broken);
  // Decoding ahead must get past an entry it cannot decode. The error appears when the file is
  // asked for, under both names of the page.
  damaged.decode_all();
  EXPECT_EQ(damaged.serve("/").status, 500);
  EXPECT_EQ(damaged.serve("/index.html").status, 500);
}

}  // namespace
}  // namespace vpntolvek::assets
