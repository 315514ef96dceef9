/*
 * phase_trace: loaded with LD_PRELOAD into a program of the product, appends
 * one line per costly call to the file named by VT_PHASE_TRACE_FILE, in the
 * client log's form ("<unix ms> pid=<pid> <text>"), so a benchmark can merge
 * them into its timeline:
 *   - every sleep (nanosleep, clock_nanosleep) with the time asked and the
 *     time it really took: "slept 500.2 ms of 500 ms";
 *   - every program run through posix_spawn, once it is reaped, with its
 *     wall time: "ran systemctl show vpntolvek-client.service in 31.0 ms";
 *   - every fsync/fdatasync/syncfs that took 1 ms or more;
 *   - the end of an installer (a program run with "--install"): "installer ends".
 * Each line is written at the end of its call, stamped with its start.
 * VT_PHASE_TRACE_FILE is taken out of the environment at load, so the
 * programs the traced one starts are not traced.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char trace_file[PATH_MAX];

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

__attribute__((constructor)) static void phase_trace_init(void) {
  const char* file = getenv("VT_PHASE_TRACE_FILE");
  if (file != NULL && strlen(file) < sizeof trace_file) strcpy(trace_file, file);
  unsetenv("VT_PHASE_TRACE_FILE");
  unsetenv("LD_PRELOAD");
}

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void emit(double started_unix_ms, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void emit(double started_unix_ms, const char* format, ...) {
  if (trace_file[0] == '\0') return;
  char line[1024];
  int n = snprintf(line, sizeof line, "%.0f pid=%d ", started_unix_ms, (int)getpid());
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  const int fd = open(trace_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)n);
  (void)ignored;
  close(fd);
}

static double asked_ms(const struct timespec* t) { return (double)t->tv_sec * 1000.0 + (double)t->tv_nsec / 1e6; }

int nanosleep(const struct timespec* req, struct timespec* rem) {
  const double unix_ms = now_ms(CLOCK_REALTIME);
  const double start = now_ms(CLOCK_MONOTONIC);
  const int r = REAL(nanosleep)(req, rem);
  emit(unix_ms, "slept %.1f ms of %.0f ms", now_ms(CLOCK_MONOTONIC) - start, asked_ms(req));
  return r;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  const double unix_ms = now_ms(CLOCK_REALTIME);
  const double start = now_ms(CLOCK_MONOTONIC);
  const int r = REAL(clock_nanosleep)(clock, flags, req, rem);
  if (!(flags & TIMER_ABSTIME)) emit(unix_ms, "slept %.1f ms of %.0f ms", now_ms(CLOCK_MONOTONIC) - start, asked_ms(req));
  return r;
}

/* Programs started and not yet reaped: pid, start, a short command line. */
struct spawned {
  pid_t pid;
  double unix_ms;
  double start;
  char text[256];
};
#define MAX_SPAWNED 64
static struct spawned table[MAX_SPAWNED];
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  const double unix_ms = now_ms(CLOCK_REALTIME);
  const double start = now_ms(CLOCK_MONOTONIC);
  const int r = REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
  if (r != 0 || pid == NULL) return r;
  pthread_mutex_lock(&table_lock);
  for (int i = 0; i < MAX_SPAWNED; ++i) {
    if (table[i].pid != 0) continue;
    table[i].pid = *pid;
    table[i].unix_ms = unix_ms;
    table[i].start = start;
    size_t used = 0;
    table[i].text[0] = '\0';
    for (int a = 0; argv[a] != NULL && used + 2 < sizeof table[i].text; ++a) {
      /* The program by its name, and no systemctl option, to keep lines short. */
      const char* word = a == 0 && strrchr(argv[a], '/') ? strrchr(argv[a], '/') + 1 : argv[a];
      if (a > 0 && strncmp(word, "--", 2) == 0) continue;
      used += (size_t)snprintf(table[i].text + used, sizeof table[i].text - used, "%s%s", used ? " " : "", word);
    }
    break;
  }
  pthread_mutex_unlock(&table_lock);
  return r;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  const pid_t r = REAL(waitpid)(pid, status, options);
  if (r <= 0) return r;
  pthread_mutex_lock(&table_lock);
  for (int i = 0; i < MAX_SPAWNED; ++i) {
    if (table[i].pid != r) continue;
    emit(table[i].unix_ms, "ran %s in %.1f ms", table[i].text, now_ms(CLOCK_MONOTONIC) - table[i].start);
    table[i].pid = 0;
    break;
  }
  pthread_mutex_unlock(&table_lock);
  return r;
}

/* The installer's end, which ends the cycle. */
__attribute__((destructor)) static void phase_trace_end(void) {
  char cmdline[4096];
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
  close(fd);
  if (n <= 0) return;
  int installer = 0;
  cmdline[n] = '\0';
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(cmdline + i) + 1) {
    if (strcmp(cmdline + i, "--install") == 0) installer = 1;
  }
  if (installer) emit(now_ms(CLOCK_REALTIME), "installer ends");
}

#define TIMED_SYNC(call, what)                                                  \
  const double unix_ms = now_ms(CLOCK_REALTIME);                                \
  const double start = now_ms(CLOCK_MONOTONIC);                                 \
  const int r = call;                                                           \
  const double took = now_ms(CLOCK_MONOTONIC) - start;                          \
  if (took >= 1.0) emit(unix_ms, "%s took %.1f ms", what, took);                \
  return r

int fsync(int fd) { TIMED_SYNC(REAL(fsync)(fd), "fsync"); }
int fdatasync(int fd) { TIMED_SYNC(REAL(fdatasync)(fd), "fdatasync"); }
int syncfs(int fd) { TIMED_SYNC(REAL(syncfs)(fd), "syncfs"); }
