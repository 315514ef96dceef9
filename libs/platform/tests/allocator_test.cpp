#include "vpntolvek/platform/allocator.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace vpntolvek::platform {
namespace {

[[maybe_unused]] long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A run of messages taken, written and freed together, as a session's send
// of what its queue holds: 64 blocks of 16 KiB.
[[maybe_unused]] void one_run() {
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    void* p = std::malloc(16 * 1024);
    std::memset(p, i, 16 * 1024);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

TEST(Allocator, RunsOfFreedBlocksAreReusedWithoutPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the system's";
#else
  keep_freed_memory_for_reuse();
  one_run();  // the heap grows to hold a run once
  const long before = minor_faults();
  for (int i = 0; i < 50; ++i) one_run();
  // Given back after each run, every run would touch its 256 pages anew.
  EXPECT_LT(minor_faults() - before, 256);
#endif
}

[[maybe_unused]] long resident_bytes() {
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Allocator, KeptMemoryGoesBackToTheSystemWhenAsked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the system's";
#else
  keep_freed_memory_for_reuse();
  // A peak of 64 MiB in blocks of 16 KiB, of which one in sixteen stays in
  // use: the free blocks between them are no top of the heap to trim.
  constexpr std::size_t kBlock = 16 * 1024, kBlocks = 4096;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    std::memset(blocks.back(), 1, kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 16 != 0) std::free(blocks[i]);
  }
  const long kept = resident_bytes();
  return_kept_memory();
  const long returned = kept - resident_bytes();
  for (std::size_t i = 0; i < kBlocks; i += 16) std::free(blocks[i]);
  EXPECT_GT(returned, 48L << 20) << "kept " << kept;
#endif
}

}  // namespace
}  // namespace vpntolvek::platform
