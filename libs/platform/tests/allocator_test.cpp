#include "vpntolvek/platform/allocator.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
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

// The heaps the allocator has, from its own report.
[[maybe_unused]] int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int n = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Sixteen threads that hold memory at the same time, as the runtime's
// workers do under load; left to itself glibc gives each a heap of its own.
[[maybe_unused]] int heaps_after_sixteen_threads() {
  keep_freed_memory_for_reuse();
  constexpr int kThreads = 16;
  std::latch all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_hold, i] {
      void* p = std::malloc(64 * 1024);
      std::memset(p, i, 64 * 1024);
      all_hold.arrive_and_wait();
      std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  return heaps();
}

TEST(Allocator, ThreadsShareAFixedNumberOfHeaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the system's";
#else
  // In a process of its own: heaps this program's other tests made before
  // the setting would stay.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(heaps_after_sixteen_threads() <= kAllocatorHeaps ? 0 : 1), ::testing::ExitedWithCode(0), "");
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
