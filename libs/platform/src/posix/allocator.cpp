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
}

void return_kept_memory() { ::malloc_trim(0); }

}  // namespace vpntolvek::platform
