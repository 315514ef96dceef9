#include "vpntolvek/platform/allocator.hpp"

#include <malloc.h>

namespace vpntolvek::platform {

void keep_freed_memory_for_reuse() {
  // glibc returns the free top of a heap once it passes the trim threshold
  // (128 KiB, later twice the largest block it had mapped), and maps a block
  // past the mmap threshold of its own. A session that frees a run of 64
  // messages of 16 KiB at once passed it every run: the relay spent half its
  // time in page faults. Setting either value also ends glibc's own sliding
  // of both. A tunnel message is at most 1 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // That is up to 16 MiB a heap, and glibc gives each thread a heap of its
  // own (up to eight per core): the agent held 6 MB and its heaps kept 60
  // MB besides after an hour, more as each worker happened to carry a peak.
  // A fixed number of heaps bounds what is kept whatever the machine.
  ::mallopt(M_ARENA_MAX, kAllocatorHeaps);
}

void return_kept_memory() { ::malloc_trim(0); }

}  // namespace vpntolvek::platform
