/*
 * crash_at: loaded with LD_PRELOAD, counts the calls that change files
 * (rename, link, symlink, unlink, mkdir, creating or writing opens, write,
 * fsync, spawn, ftruncate, and their *at forms) and kills the process with
 * SIGKILL just before the call numbered VT_CRASH_AT (counted from 1), so the
 * call never happens.
 *
 * VT_CRASH_MODE=powerloss first cuts every file written by the process back
 * to the length it had at its last fsync (or when it was opened), the
 * nearest a test gets to losing the page cache.
 *
 * VT_CRASH_COUNT_FILE, when set, receives the number of counted calls when
 * the process exits normally (so a driver knows where to stop).
 *
 * VT_CRASH_AT_FILE names a file holding "N" or "N powerloss" instead: it is
 * read and removed when the library loads, and a process that finds no such
 * file is neither killed nor counted. A service restarted after its crash
 * (or started again later with the same environment) then runs unharmed.
 *
 * The variables are taken out of the environment at load time, so children
 * the process starts run unharmed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long crash_at = 0;
static int powerloss = 0;
static atomic_long counter = 0;
static char count_file[PATH_MAX];

/* Files written by this process: inode, a current name, flushed length. */
struct tracked {
  dev_t dev;
  ino_t ino;
  off_t synced;
  int dirty;
  char path[PATH_MAX];
};
#define MAX_TRACKED 4096
static struct tracked table[MAX_TRACKED];
static int tracked_count = 0;
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void write_count(void) {
  if (!count_file[0]) return;
  int (*real_open)(const char*, int, ...) = REAL(open);
  ssize_t (*real_write)(int, const void*, size_t) = REAL(write);
  int fd = real_open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", atomic_load(&counter));
  if (real_write(fd, text, (size_t)n) < 0) {
  }
  close(fd);
}

/* Reads and removes the one-shot crash file: 1 when it was there. */
static int take_crash_file(const char* path) {
  int (*real_open)(const char*, int, ...) = REAL(open);
  int (*real_unlink)(const char*) = REAL(unlink);
  int fd = real_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64] = "";
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  real_unlink(path);
  text[n > 0 ? n : 0] = 0;
  char* rest = NULL;
  crash_at = strtol(text, &rest, 10);
  powerloss = rest && strstr(rest, "powerloss") != NULL;
  return 1;
}

__attribute__((constructor)) static void crash_at_init(void) {
  const char* at = getenv("VT_CRASH_AT");
  const char* at_file = getenv("VT_CRASH_AT_FILE");
  const char* mode = getenv("VT_CRASH_MODE");
  const char* count = getenv("VT_CRASH_COUNT_FILE");
  int armed = 1;
  if (at_file) {
    armed = take_crash_file(at_file);
  } else {
    if (at) crash_at = strtol(at, NULL, 10);
    powerloss = mode && strcmp(mode, "powerloss") == 0;
  }
  if (count && armed) snprintf(count_file, sizeof count_file, "%s", count);
  unsetenv("LD_PRELOAD");
  unsetenv("VT_CRASH_AT");
  unsetenv("VT_CRASH_AT_FILE");
  unsetenv("VT_CRASH_MODE");
  unsetenv("VT_CRASH_COUNT_FILE");
  atexit(write_count);
}

static struct tracked* find(dev_t dev, ino_t ino) {
  for (int i = 0; i < tracked_count; ++i) {
    if (table[i].dev == dev && table[i].ino == ino) return &table[i];
  }
  return NULL;
}

/* The absolute name of `name` relative to `dirfd`. */
static void resolve_at(int dirfd, const char* name, char* out) {
  if (name[0] == '/') {
    snprintf(out, PATH_MAX, "%s", name);
    return;
  }
  char base[PATH_MAX] = "";
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) base[0] = 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    base[n > 0 ? n : 0] = 0;
  }
  snprintf(out, PATH_MAX, "%s/%s", base, name);
}

/* A regular file was opened for writing as `fd`. */
static void track_open(int fd, int truncated_or_new) {
  if (!powerloss || fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  pthread_mutex_lock(&table_lock);
  struct tracked* t = find(st.st_dev, st.st_ino);
  if (!t && tracked_count < MAX_TRACKED) {
    t = &table[tracked_count++];
    t->dev = st.st_dev;
    t->ino = st.st_ino;
    t->synced = truncated_or_new ? 0 : st.st_size;
    t->dirty = 0;
    ssize_t n = readlink(link, t->path, sizeof t->path - 1);
    t->path[n > 0 ? n : 0] = 0;
  } else if (t && truncated_or_new) {
    t->synced = 0;
  }
  if (t) t->dirty = 1;
  pthread_mutex_unlock(&table_lock);
}

static void track_sync(int fd) {
  if (!powerloss) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  pthread_mutex_lock(&table_lock);
  struct tracked* t = find(st.st_dev, st.st_ino);
  if (t) {
    t->synced = st.st_size;
    t->dirty = 0;
  }
  pthread_mutex_unlock(&table_lock);
}

static void track_write(int fd) {
  if (!powerloss) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  pthread_mutex_lock(&table_lock);
  struct tracked* t = find(st.st_dev, st.st_ino);
  if (t) t->dirty = 1;
  pthread_mutex_unlock(&table_lock);
}

/* A name now leads to a tracked inode (after rename or link). */
static void track_name(int dirfd, const char* name) {
  if (!powerloss) return;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  pthread_mutex_lock(&table_lock);
  struct tracked* t = find(st.st_dev, st.st_ino);
  if (t) resolve_at(dirfd, name, t->path);
  pthread_mutex_unlock(&table_lock);
}

static void cut_back(void) {
  int (*real_open)(const char*, int, ...) = REAL(open);
  for (int i = 0; i < tracked_count; ++i) {
    struct tracked* t = &table[i];
    if (!t->dirty) continue;
    int fd = real_open(t->path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == t->dev && st.st_ino == t->ino && st.st_size > t->synced) {
      if (ftruncate(fd, t->synced) != 0) {
      }
    }
    close(fd);
  }
}

static void count_call(void) {
  long n = atomic_fetch_add(&counter, 1) + 1;
  if (crash_at > 0 && n == crash_at) {
    if (powerloss) cut_back();
    kill(getpid(), SIGKILL);
  }
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static int open_common(int dirfd, const char* path, int flags, mode_t mode) {
  int (*real_openat)(int, const char*, int, ...) = REAL(openat);
  if (!writes(flags)) return real_openat(dirfd, path, flags, mode);
  count_call();
  struct stat before;
  int existed = fstatat(dirfd, path, &before, 0) == 0;
  int fd = real_openat(dirfd, path, flags, mode);
  track_open(fd, !existed || (flags & O_TRUNC));
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

ssize_t write(int fd, const void* buf, size_t n) {
  count_call();
  ssize_t r = REAL(write)(fd, buf, n);
  if (r > 0) track_write(fd);
  return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  count_call();
  ssize_t r = REAL(pwrite)(fd, buf, n, off);
  if (r > 0) track_write(fd);
  return r;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  count_call();
  ssize_t r = REAL(pwrite64)(fd, buf, n, off);
  if (r > 0) track_write(fd);
  return r;
}
int ftruncate(int fd, off_t length) {
  count_call();
  int r = REAL(ftruncate)(fd, length);
  if (r == 0) track_write(fd);
  return r;
}
int fsync(int fd) {
  count_call();
  int r = REAL(fsync)(fd);
  if (r == 0) track_sync(fd);
  return r;
}
int fdatasync(int fd) {
  count_call();
  int r = REAL(fdatasync)(fd);
  if (r == 0) track_sync(fd);
  return r;
}
int syncfs(int fd) {
  count_call();
  int r = REAL(syncfs)(fd);
  if (r == 0 && powerloss) {
    pthread_mutex_lock(&table_lock);
    for (int i = 0; i < tracked_count; ++i) table[i].dirty = 0;
    pthread_mutex_unlock(&table_lock);
  }
  return r;
}

int rename(const char* from, const char* to) {
  count_call();
  int r = REAL(rename)(from, to);
  if (r == 0) track_name(AT_FDCWD, to);
  return r;
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  count_call();
  int r = REAL(renameat)(fromfd, from, tofd, to);
  if (r == 0) track_name(tofd, to);
  return r;
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  count_call();
  int r = REAL(renameat2)(fromfd, from, tofd, to, flags);
  if (r == 0) track_name(tofd, to);
  return r;
}
int link(const char* from, const char* to) {
  count_call();
  int r = REAL(link)(from, to);
  if (r == 0) track_name(AT_FDCWD, to);
  return r;
}
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  count_call();
  int r = REAL(linkat)(fromfd, from, tofd, to, flags);
  if (r == 0) track_name(tofd, to);
  return r;
}
int symlink(const char* target, const char* path) {
  count_call();
  return REAL(symlink)(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  count_call();
  return REAL(symlinkat)(target, dirfd, path);
}
int unlink(const char* path) {
  count_call();
  return REAL(unlink)(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  count_call();
  return REAL(unlinkat)(dirfd, path, flags);
}
int rmdir(const char* path) {
  count_call();
  return REAL(rmdir)(path);
}
int mkdir(const char* path, mode_t mode) {
  count_call();
  return REAL(mkdir)(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  count_call();
  return REAL(mkdirat)(dirfd, path, mode);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  count_call();
  return REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  count_call();
  return REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
}
