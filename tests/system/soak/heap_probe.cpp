// Loaded into the agent by the soak (LD_PRELOAD) so that a run can tell the
// heap the agent holds from the memory the allocator keeps for reuse: the
// agent's RSS alone cannot. Every second it writes the allocator's figures
// to the file named by VT_SOAK_HEAP_FILE:
//   in_use_kb=N kept_kb=N mapped_kb=N arenas_kb=N
// (in_use counts the allocated blocks, mapped included; kept is what is
// free inside the arenas). It allocates nothing itself, and acts only in
// the process named vpntolvek, since the launchers in front of the agent
// carry the same environment.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_path[PATH_MAX];
char g_temp[PATH_MAX + 8];

void write_figures() {
  const struct mallinfo2 m = ::mallinfo2();
  char line[160];
  const int n = std::snprintf(line, sizeof line, "in_use_kb=%zu kept_kb=%zu mapped_kb=%zu arenas_kb=%zu\n",
                              (m.uordblks + m.hblkhd) / 1024, m.fordblks / 1024, m.hblkhd / 1024, m.arena / 1024);
  if (n <= 0) return;
  const int fd = ::open(g_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, line, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  if (written) ::rename(g_temp, g_path);
}

void* run(void*) {
  for (;;) {
    write_figures();
    ::sleep(1);
  }
  return nullptr;
}

bool is_agent() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* base = std::strrchr(exe, '/');
  return std::strcmp(base ? base + 1 : exe, "vpntolvek") == 0;
}

__attribute__((constructor)) void start_probe() {
  const char* path = std::getenv("VT_SOAK_HEAP_FILE");
  if (path == nullptr || std::strlen(path) >= sizeof g_path || !is_agent()) return;
  std::strcpy(g_path, path);
  std::snprintf(g_temp, sizeof g_temp, "%s.tmp", path);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &run, nullptr) == 0) ::pthread_detach(thread);
}

}  // namespace
