#pragma once
// The release server of the self-update inside a systemd container: the
// next build (client version 0.1.102, release "0.1.102-next") in a signed
// bundle, served over HTTPS with the test CA by the scripted HTTP peer in a
// transient unit. The manifest is held back until `offer_next_build`, so a
// test decides when the updater's cycle may begin.
//
//   auto settings = publish_next_build(box, ca, key, {});   // then write them to the environment file
//   ... vpntolvek --install ...
//   offer_next_build(box);

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "bundle_builder.hpp"
#include "systemd_container.hpp"
#include "test_ca.hpp"
#include "test_signing.hpp"

namespace vpntolvek::system_tests {

inline constexpr const char* kReleases = "/opt/vt-releases";
inline constexpr int kReleaseServerPort = 8443;  // the container's own network namespace
inline constexpr const char* kReleaseServerUnit = "vt-release-server.service";

struct NextBuild {
  // The release's agent is a program that fails at once; the bundle's
  // installer is then the next build's agent under another name.
  bool failing_agent = false;
  // More files for the bundle (and so for the installed release).
  std::vector<public_release::testing::BundleEntry> extra_files;
  // When set, the bundle's installer is this script as
  // "installer/vpntolvek" (beside the real agent it may run).
  std::string installer_script;
};

// Writes the release server's files into the container and starts it; the
// settings that point the product at it (with a limit that lets sanitizer
// builds through), or why it could not.
std::expected<std::map<std::string, std::string>, std::string> publish_next_build(
    const testing::SystemdContainer& box, const testing::TestCa& ca,
    const public_release::testing::TestSigningKey& key, const NextBuild& build);

// From here on the server answers the manifest request.
bool offer_next_build(const testing::SystemdContainer& box);

// Whether an installer the updater started still runs. Its scope is no
// sign: in a container on a cgroup v1 host systemd may never learn that the
// scope went empty, so the scope can stay active after its process ended.
bool installer_running(const testing::SystemdContainer& box);

}  // namespace vpntolvek::system_tests
