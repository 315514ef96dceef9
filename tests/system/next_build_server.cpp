/*
 * Builds a signed release in memory, writes it into the container's kReleases folder with TLS
 * files and a route table, and starts the Python HTTP peer on it as a transient systemd unit. Each
 * step needs the bytes of the one before: the bundle is made from the entries, the payload carries
 * its hash and size, and the envelope signs that payload. The manifest route stays shut until
 * offer_next_build creates kGate, so a test can install and configure the product in between.
 */
#include "next_build_server.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "vpntolvek/base/hex.hpp"
#include "build_paths.hpp"

namespace vpntolvek::system_tests {
namespace {

namespace fs = std::filesystem;
using public_release::testing::BundleEntry;

// The file whose existence opens the manifest route.
constexpr const char* kGate = "/opt/vt-releases/offer-next-build";

// Reads in binary mode so that programs come through unchanged; a file that cannot be opened gives
// an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const std::string& bytes) {
  return base::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> publish_next_build(
    const testing::SystemdContainer& box, const testing::TestCa& ca,
    const public_release::testing::TestSigningKey& key, const NextBuild& build) {
  const std::string next = std::string(VT_BINARY_DIR) + "/tests/system/next-build";
  const auto real_agent = slurp(next + "/vpntolvek");
  // The script exits with 1 whatever its arguments, so it cannot act as the installer too; the
  // real agent then goes in as "installer/vpntolvek".
  const auto agent =
      build.failing_agent ? std::string("#!/bin/sh\necho 'this agent fails' >&2\nexit 1\n") : real_agent;
  std::vector<BundleEntry> entries{{"vpntolvek", agent},
                                   {"vpntolvek-updater", slurp(next + "/vpntolvek-updater")},
                                   {"vpntolvek-desktop", "#!/bin/sh\nexit 0\n"}};
  // failing_agent is tested first: an installer_script set beside it is not used.
  if (build.failing_agent) {
    entries.push_back({"installer/vpntolvek", real_agent});
  } else if (!build.installer_script.empty()) {
    entries.push_back({"installer/vpntolvek", build.installer_script});
  }
  entries.insert(entries.end(), build.extra_files.begin(), build.extra_files.end());
  // Must mirror the branches above, since the entrypoint has to name an entry that is in the
  // bundle.
  const bool own_installer = build.failing_agent || !build.installer_script.empty();
  const char* entrypoint = own_installer ? "installer/vpntolvek" : "vpntolvek";
  std::string contents;
  // Joined with nothing in between, in the order of the same vector the manifest is made from.
  for (const auto& e : entries) contents += e.content;
  const auto bundle = public_release::testing::bundle_bytes(
      public_release::testing::bundle_manifest_json(entries, entrypoint, "0.1.102-next", "0.1.102"), contents);
  contents.clear();
  const auto base_url = fmt::format("https://127.0.0.1:{}", kReleaseServerPort);
  // Hashes and sizes come from the very strings written to disk below, so they match what is
  // served. Doubled braces come out as single ones, and {0} fills both URLs.
  const auto payload = fmt::format(
      R"({{"schema_version":1,"component":"public-client","platform":"linux","channel":"stable",)"
      R"("release_id":"0.1.102-next","version":"0.1.102","published_at_utc":"2026-12-01T00:00:00Z",)"
      R"("artifact":{{"file_name":"vpntolvek","url":"{0}/vpntolvek","sha256":"{1}","size_bytes":{2}}},)"
      R"("bundle":{{"file_name":"bundle.bin","url":"{0}/bundle.bin","sha256":"{3}","size_bytes":{4}}},)"
      R"("sidecars":[]}})",
      base_url, sha256_of(agent), agent.size(), sha256_of(bundle), bundle.size());
  const auto envelope = public_release::testing::signed_envelope(key, payload);
  // The URLs name the server by address, hence ip_only(). This comes before the first command in
  // the container, so a failure here leaves it untouched.
  auto cert = ca.issue("release-server", testing::TestCa::ip_only());
  if (!cert) return std::unexpected(cert.error());

  auto made = box.run({"mkdir", "-p", kReleases});
  if (made.exit_code != 0) return std::unexpected("mkdir " + std::string(kReleases) + ": " + made.err);
  // Large files go straight to the container's folder, which this made and
  // which holds no links. They are sent in large pieces, as a real release
  // server would: the peer's default 4 KiB writes make a 24 MB bundle take a
  // few hundred ms of Python on loopback.
  const auto host = box.host_path(kReleases);
  // Each stream is a temporary that closes at the end of its statement, so the data is flushed
  // before the server starts.
  std::ofstream(host / "bundle.bin", std::ios::binary) << bundle;
  std::ofstream(host / "vpntolvek", std::ios::binary) << agent;
  std::ofstream(host / "manifest.json", std::ios::binary) << envelope;
  std::ofstream(host / "server.pem", std::ios::binary) << slurp(cert->cert);
  std::ofstream(host / "server.key", std::ios::binary) << slurp(cert->key);
  const std::string dir = kReleases;
  // Paths in here are the container's (`dir`), not the host's. The arguments are positional: the
  // port, four times `dir` for cert, key, log and manifest, then the gate, then `dir` for the two
  // large files.
  std::ofstream(host / "server.json") << fmt::format(
      R"({{"bind":"127.0.0.1","port":{},"tls":{{"cert":"{}/server.pem","key":"{}/server.key"}},"log":"{}/requests.jsonl",)"
      R"("routes":{{"/manifest.json":{{"file":"{}/manifest.json","after_file":"{}"}},)"
      R"("/bundle.bin":{{"file":"{}/bundle.bin","chunk_size":262144}},)"
      R"("/vpntolvek":{{"file":"{}/vpntolvek","chunk_size":262144}}}}}})",
      kReleaseServerPort, dir, dir, dir, dir, kGate, dir, dir);
  // The script is run by its host path, so the container must have the source tree bound there, as
  // ProductContainer does.
  auto started = box.run({"systemd-run", "--unit=vt-release-server", "--quiet", "/usr/bin/python3",
                          std::string(VT_SOURCE_DIR) + "/tests/peers/http_peer.py", dir + "/server.json"});
  if (started.exit_code != 0) return std::unexpected("the release server did not start: " + started.err);
  // systemd-run can return before Python has opened its socket, so readiness is read from the
  // unit's journal: the text "8443" has to appear in it.
  const bool listening = testing::SystemdContainer::wait_for([&] {
    return box.journal(kReleaseServerUnit).find(std::to_string(kReleaseServerPort)) != std::string::npos;
  });
  if (!listening) return std::unexpected("the release server is not listening: " + box.journal(kReleaseServerUnit));
  return std::map<std::string, std::string>{
      {"CLIENT_UPDATE_MANIFEST_URL", base_url + "/manifest.json"},
      {"CLIENT_UPDATE_PUBLIC_KEY_B64", key.public_key_b64()},
      {"CLIENT_UPDATE_CHANNEL", "stable"},
      // Sanitizer builds of the two programs make a bundle far above the default limit.
      {"CLIENT_UPDATE_MAX_ARTIFACT_BYTES", std::to_string(std::uint64_t{1} << 30)}};
}

// An empty file will do, as only its existence counts. It lies in a folder that ProductContainer
// lists in its reset paths, so an offer does not carry over.
bool offer_next_build(const testing::SystemdContainer& box) { return box.write_file(kGate, ""); }

bool installer_running(const testing::SystemdContainer& box) {
  // The pattern starts with dashes, so "--" has to end pgrep's own options first; -f matches
  // against the whole command line.
  auto found = box.run({"pgrep", "-f", "--", "--install-origin auto-update"});
  // pgrep exits with 1 only when nothing matched. Other codes, its errors included, count as
  // running, so a failed probe makes a waiting test go on waiting instead of ending early.
  return found.exit_code != 1;
}

}  // namespace vpntolvek::system_tests
