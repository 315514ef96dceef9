#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform::testing {
namespace {

// The test process itself runs in the namespace of the machine (or of the
// container CI runs in): never a private one.
TEST(PrivateNetworkNamespace, TheTestProcessItselfIsRefusedWithAReason) {
  const auto ns = require_private_network_namespace();
  EXPECT_FALSE(ns);
  EXPECT_FALSE(ns.reason.empty());
}

// A child that made a namespace of its own passes.
TEST(PrivateNetworkNamespace, AFreshNamespaceWithOnlyLoopbackPasses) {
  if (effective_uid() != 0) GTEST_SKIP() << "a new network namespace needs root";
  const int fresh = fork_child([] {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    const auto ns = require_private_network_namespace();
    if (!ns) std::fprintf(stderr, "%s\n", ns.reason.c_str());
    return ns ? 0 : 1;
  });
  ASSERT_GT(fresh, 0);
  EXPECT_EQ(wait_child(fresh), 0);
}

// A namespace of its own that holds another interface (a bridge: it needs
// no hardware and no module beyond the kernel's own) is refused, and the
// reason names the interface.
TEST(PrivateNetworkNamespace, ANamespaceWithAnotherInterfaceIsRefused) {
  if (effective_uid() != 0) GTEST_SKIP() << "a new network namespace needs root";
  const int child = fork_child([] {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    if (run_program("/usr/sbin/ip", {"link", "add", "vt-probe0", "type", "bridge"}).exit_code != 0) return 11;
    const auto ns = require_private_network_namespace();
    if (ns) return 1;
    return ns.reason.find("vt-probe0") != std::string::npos ? 0 : 2;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0);
}

std::optional<std::string> tmpdir() {
  const char* value = std::getenv("TMPDIR");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// While held, temporary folders are made on /dev/shm; afterwards TMPDIR is
// what it was, set or unset.
TEST(MemoryBackedTempDirs, PointsAtSharedMemoryAndPutsBackWhatWasThere) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this machine";
  const auto original = tmpdir();
  for (const std::optional<std::string>& before : {std::optional<std::string>("/var/tmp"), std::optional<std::string>()}) {
    SCOPED_TRACE(before.value_or("(unset)"));
    if (before) {
      ::setenv("TMPDIR", before->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    {
      MemoryBackedTempDirs memory;
      EXPECT_EQ(tmpdir(), "/dev/shm");
      TempDir dir;
      EXPECT_EQ(dir.path().parent_path(), std::filesystem::canonical("/dev/shm"));
    }
    EXPECT_EQ(tmpdir(), before);
  }
  if (original) {
    ::setenv("TMPDIR", original->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vpntolvek::platform::testing
