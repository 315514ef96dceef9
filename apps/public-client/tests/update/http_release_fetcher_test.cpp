// Downloads through the libs/net client against the scripted release server
// on loopback (HTTPS with the test CA): each fault of the server ends in its
// own message, with no partial file left and the old final file untouched.
#include "update/http_release_fetcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "fake_fetcher.hpp"
#include "net_support.hpp"
#include "release_fixture.hpp"
#include "release_server.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReleaseServer;
using testing::run_to_end;
using vpntolvek::testing::TestCa;

// The same length and seed give the same bytes each time; the hash mismatch row relies on this
// when it builds the served file a second time.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  std::generate(out.begin(), out.end(), [&] { return static_cast<char>(rng() & 0xff); });
  return out;
}

// The message and its causes, as "a: b: c".
std::string chain(const base::Error& e) {
  std::string out;
  for (const auto& part : e.chain()) out += (out.empty() ? "" : ": ") + part;
  return out;
}

class HttpReleaseFetch : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    settings_.download_timeout = 20s;
    settings_.request_timeout = 20s;
    // The limit equals the bundle's size, so the intact bundle just fits and a single extra byte
    // is too much.
    settings_.max_artifact_bytes = bundle_.size();
    spit(bundle_file_, bundle_);
  }

  // The extra text goes inside the JSON object and must bring its own leading comma: `,
  // "short_body": 5000` follows the file entry.
  std::string file_route(const fs::path& file, const std::string& extra = "") const {
    return "{\"file\": \"" + file.string() + "\"" + extra + "}";
  }
  // Hash and size are those of the intact bundle whatever the URL serves, so a route with other
  // content has to be refused.
  public_release::UpdateArtifact artifact(const std::string& url) const {
    return {"bundle.bin", url, base::sha256_hex(bundle_), bundle_.size()};
  }
  base::Result<DownloadedArtifact> download(const std::string& url, const async::Clock& clock = async::real_clock()) {
    HttpReleaseFetcher fetcher(clock);
    return run_to_end(download_update_artifact(settings_, paths_, "1.3.0", artifact(url), &fetcher));
  }
  fs::path final_path() const { return paths_.downloads() / "1.3.0/bundle.bin"; }
  fs::path partial_path() const { return paths_.downloads() / "1.3.0/bundle.bin.partial"; }

  // Members are built in the order they are declared: the CA must come before the trust and the
  // certificate made from it. All of them exist before SetUp runs, which writes the bundle to
  // disk.
  TestCa ca_ = TestCa::open(temp_ / "ca").value();
  net::testing::TrustTestCa trust_{ca_};
  vpntolvek::testing::IssuedCertificate cert_ = ca_.issue("releases", TestCa::loopback()).value();
  // 262161 bytes: the 17 extra ones keep the size off any multiple of 1024 or 4096, so the last
  // piece is a partial one.
  const std::string bundle_ = random_bytes(256 * 1024 + 17, 1);
  const fs::path bundle_file_ = temp_ / "served/bundle.bin";
};

TEST_F(HttpReleaseFetch, EachServerFaultEndsWithItsMessageAndLeavesTheOldFile) {
  // Without a certificate this server speaks plain HTTP; it is the target of the redirect that
  // must be refused.
  ReleaseServer plain(temp_, "plain", "{\"/bundle.bin\": " + file_route(bundle_file_) + "}", nullptr);
  const auto short_file = temp_ / "served/short.bin";
  const auto other_file = temp_ / "served/other.bin";
  spit(short_file, bundle_.substr(0, bundle_.size() - 100));
  // Same length as the bundle but another seed, so it passes the size check and fails only on the
  // hash.
  spit(other_file, random_bytes(bundle_.size(), 2));
  std::string hops;
  // hop1 leads to hop2 and so on, and hop11 to the bundle: 11 redirects from hop1, 10 from hop2.
  for (int i = 1; i <= 11; ++i) {
    hops += fmt::format(R"("/hop{}": {{"redirect": "{}"}}, )", i, i == 11 ? "bundle.bin" : fmt::format("hop{}", i + 1));
  }
  ReleaseServer server(
      temp_, "releases",
      "{" + hops + R"("/404": {"status": 404, "reason": "Not Found"}, )" +
          R"("/503": {"status": 503, "reason": "Service Unavailable"}, )" +
          R"("/to-http": {"redirect": ")" + plain.url("/bundle.bin") + R"("}, )" +
          R"("/oversize": {"body_size": )" + std::to_string(bundle_.size() + 100'000) + R"(, "no_length": true}, )" +
          R"("/short.bin": )" + file_route(short_file) + ", " + R"("/cut.bin": )" +
          file_route(bundle_file_, ", \"short_body\": 5000") + ", " + R"("/other.bin": )" + file_route(other_file) +
          ", " + R"("/bundle.bin": )" + file_route(bundle_file_) + "}",
      &cert_);

  struct Row {
    std::string path;
    std::string error;  // the whole chain; empty: only the message is compared
    std::string message;
  };
  // The short file arrives complete and fails the size comparison, 262061 against 262161 bytes.
  // The cut body already fails while being read; the wording of its cause is left open, so only
  // its top message is compared.
  const Row rows[] = {
      {"/404", "update artifact request failed: HTTP status 404", ""},
      {"/503", "update artifact request failed: HTTP status 503", ""},
      {"/short.bin",
       fmt::format("downloaded artifact size mismatch: expected {}, got {}", bundle_.size(), bundle_.size() - 100), ""},
      {"/cut.bin", "", "failed to read update artifact chunk"},
      {"/other.bin",
       fmt::format("downloaded artifact sha256 mismatch: expected {}, got {}", base::sha256_hex(bundle_),
                   base::sha256_hex(random_bytes(bundle_.size(), 2))),
       ""},
      {"/oversize", "downloaded artifact exceeds configured maximum", ""},
      {"/to-http",
       "failed to download update artifact: refused redirect to \"" + plain.url("/bundle.bin") +
           "\": artifact url must use HTTPS",
       ""},
      {"/hop1", "failed to download update artifact: the HTTP redirect was refused: more than 10 redirects", ""},
  };
  // Planted once before the loop, so each failing row has to leave it as it was.
  spit(final_path(), "old bundle");
  for (const auto& row : rows) {
    auto got = download(server.url(row.path));
    ASSERT_FALSE(got) << row.path;
    if (row.error.empty()) {
      EXPECT_EQ(got.error().message(), row.message) << row.path << ": " << chain(got.error());
    } else {
      EXPECT_EQ(chain(got.error()), row.error) << row.path;
    }
    EXPECT_FALSE(fs::exists(partial_path())) << row.path;
    EXPECT_EQ(slurp(final_path()), "old bundle") << row.path;
  }
  // The refused redirect and the 11th hop were never requested.
  EXPECT_TRUE(plain.targets().empty());
  const auto targets = server.targets();
  // hop11 is reached by the tenth redirect and is requested once; the refused step is the
  // eleventh, from hop11 to the bundle.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/hop11"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/bundle.bin"), 0);

  // Ten relative hops are followed, and the verified bundle replaces the old one.
  auto ten = download(server.url("/hop2"));
  ASSERT_TRUE(ten) << chain(ten.error());
  EXPECT_EQ(ten->path, final_path());
  EXPECT_EQ(slurp(final_path()), bundle_);
  EXPECT_FALSE(fs::exists(partial_path()));
}

TEST_F(HttpReleaseFetch, ARedirectToHttpIsFollowedOnlyWithInsecureUrls) {
  ReleaseServer plain(temp_, "plain", "{\"/bundle.bin\": " + file_route(bundle_file_) + "}", nullptr);
  ReleaseServer server(temp_, "releases", R"({"/to-http": {"redirect": ")" + plain.url("/bundle.bin") + R"("}})",
                       &cert_);
  // The same HTTPS-to-HTTP redirect that the previous test saw refused is now followed; this
  // setting is what makes the difference.
  settings_.allow_insecure_urls = true;
  auto got = download(server.url("/to-http"));
  ASSERT_TRUE(got) << chain(got.error());
  EXPECT_EQ(slurp(final_path()), bundle_);
  EXPECT_EQ(plain.targets(), std::vector<std::string>{"/bundle.bin"});

  // The manifest request follows the same rule.
  settings_.allow_insecure_urls = false;
  // The manifest URL itself is HTTPS, so the refusal concerns the redirect target, and the message
  // names the manifest instead of the artifact.
  settings_.manifest_url = server.url("/to-http");
  HttpReleaseFetcher fetcher(async::real_clock());
  auto manifest = run_to_end(fetch_update_manifest(settings_, &fetcher));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(chain(manifest.error()), "failed to fetch update manifest: refused redirect to \"" +
                                         plain.url("/bundle.bin") + "\": update manifest url must use HTTPS");
}

TEST_F(HttpReleaseFetch, TheManifestBodyIsCappedAtOneMebibyte) {
  // 1048576 is 1024 * 1024 and must pass; one byte more must fail. The larger body is sent without
  // a length, so the excess can only be noticed by counting what arrives.
  ReleaseServer server(temp_, "releases",
                       R"({"/exact": {"body_size": 1048576}, "/over": {"body_size": 1048577, "no_length": true},
                           "/gone": {"status": 404}})",
                       &cert_);
  HttpReleaseFetcher fetcher(async::real_clock());
  settings_.manifest_url = server.url("/exact");
  auto exact = run_to_end(fetch_update_manifest(settings_, &fetcher));
  ASSERT_TRUE(exact) << chain(exact.error());
  EXPECT_EQ(exact->size(), 1048576u);
  settings_.manifest_url = server.url("/over");
  auto over = run_to_end(fetch_update_manifest(settings_, &fetcher));
  ASSERT_FALSE(over);
  EXPECT_EQ(chain(over.error()), "update manifest exceeds maximum size");
  settings_.manifest_url = server.url("/gone");
  auto gone = run_to_end(fetch_update_manifest(settings_, &fetcher));
  ASSERT_FALSE(gone);
  EXPECT_EQ(chain(gone.error()), "update manifest request failed: HTTP status 404");
}

// The partial file is watched while a server without a length sends more
// than the limit: it never grows beyond it.
TEST_F(HttpReleaseFetch, AnOversizedBodyWithoutLengthNeverWritesAboveTheLimit) {
  // Twice the limit, 524322 bytes, in pieces of 4096 with a 1 ms drip: slow enough for a watcher
  // polling every 200 microseconds to see the file grow.
  ReleaseServer server(temp_, "releases",
                       R"({"/oversize": {"body_size": )" + std::to_string(bundle_.size() * 2) +
                           R"(, "no_length": true, "chunk_size": 4096, "drip_ms": 1}})",
                       &cert_);
  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> largest{0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      // The file is missing before the download starts and after it is removed. The error_code
      // form skips those moments; an exception escaping the thread would end the whole test
      // program.
      const auto size = fs::file_size(partial_path(), ec);
      if (!ec && size > largest) largest = size;
      std::this_thread::sleep_for(200us);
    }
  });
  auto got = download(server.url("/oversize"));
  done = true;
  // Joined before any ASSERT can return from the test: destroying a thread that is still joinable
  // calls std::terminate.
  watcher.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(chain(got.error()), "downloaded artifact exceeds configured maximum");
  EXPECT_GT(largest.load(), 0u);  // the watcher saw the download under way
  EXPECT_LE(largest.load(), settings_.max_artifact_bytes);
  EXPECT_FALSE(fs::exists(partial_path()));
}

// One limit covers the whole transfer: a server still sending when it passes
// fails the download, however steadily the bytes flow.
TEST_F(HttpReleaseFetch, ADripFailsAtTheDownloadDeadline) {
  // 262161 bytes in pieces of 1024 are 257 pieces; at 20 ms each the transfer takes about five
  // seconds of real time, so it is still under way while the test moves the clock.
  ReleaseServer server(temp_, "releases",
                       "{\"/bundle.bin\": " + file_route(bundle_file_, ", \"chunk_size\": 1024, \"drip_ms\": 20") + "}",
                       &cert_);
  settings_.download_timeout = 5s;
  // The deadline follows this clock, which the test moves by hand, while the server drips in real
  // time.
  async::ManualClock clock;
  async::Runtime runtime;
  HttpReleaseFetcher fetcher(clock);
  auto task = runtime.spawn(download_update_artifact(settings_, paths_, "1.3.0", artifact(server.url("/bundle.bin")), &fetcher));
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial_path(), ec);
    // A partial file that doesn't exist yet counts as size 0, so the polling loops simply go on.
    return ec ? 0 : size;
  };
  // Polls for at most 1000 * 5 ms, about five seconds, until four pieces are on disk.
  for (int i = 0; i < 1000 && partial_size() < 4096; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(partial_size(), 4096u);
  // The deadline must already be waiting on the clock before time is moved.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Moves to 4999 ms of the 5000 allowed.
  clock.advance(5s - 1ms);
  const auto before = partial_size();
  // Waits for more than two further pieces, to show that data still arrives after the jump.
  for (int i = 0; i < 1000 && partial_size() <= before + 2048; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task.is_finished());  // just before the limit, the bytes still flow
  EXPECT_GT(partial_size(), before);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The last millisecond brings the total to exactly 5 s, and the limit strikes.
  clock.advance(1ms);
  auto got = task.join_blocking();
  // Two layers: the task itself must have finished with a value, and that value is the download's
  // result, which holds the error.
  ASSERT_TRUE(got.is_value());
  auto result = std::move(got).value();
  ASSERT_FALSE(result);
  EXPECT_EQ(chain(result.error()), "failed to read update artifact chunk: the HTTP request timed out");
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_FALSE(fs::exists(final_path()));
}

}  // namespace
}  // namespace vpntolvek::update
