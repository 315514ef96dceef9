#pragma once
// How the process's allocator holds on to memory it was given back.

namespace vpntolvek::platform {

// For a process that relays bytes in runs of messages: memory freed at the
// end of a run stays with the allocator (up to 16 MiB a heap) for the next
// one, and blocks up to 4 MiB come from the heap. Without it the allocator
// gives the pages back after each run and takes them again with a page
// fault each. The threads share a fixed number of heaps, so that what is
// kept stays bounded on a machine of any size. Call it once, early, before
// other threads start; it only tunes, so it cannot fail.
void keep_freed_memory_for_reuse();

// The heaps the threads of such a process share.
inline constexpr int kAllocatorHeaps = 2;

// Gives the allocator's free pages back to the system: what the setting
// above keeps for the next run, and the free blocks between those in use.
// A process that relays for weeks would otherwise hold the highest peak of
// its load for good (every thread's heap keeping its own); the next run
// takes the pages again, a page fault each, so call it seldom.
void return_kept_memory();

}  // namespace vpntolvek::platform
