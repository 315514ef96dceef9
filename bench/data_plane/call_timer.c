// Loaded (LD_PRELOAD) into a relay process by data_plane_relay_bench when
// VT_RELAY_CALL_TIMES=1: the time spent inside its socket reads, its socket
// writes, its AES-GCM calls and its copies of 1 KiB or more, each timed in
// the call with the monotonic clock (no system call of its own), added into
// counters that live in a shared file, VT_CALL_TIMES_DIR/<pid>, which the
// bench reads before and after each run. Samples of perf put two to three
// times the cipher's time in its code on this host's guests; timing a call
// does not depend on where an interrupt lands.
//
// Without VT_CALL_TIMES_DIR the wrappers only pass each call on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kReceives, kSends, kCipher, kCopies, kKinds };

// The file's layout, read by the bench as 1 + 3 * kKinds unsigned 64-bit words.
struct Counters {
  uint64_t magic;
  uint64_t ns[kKinds];
  uint64_t calls[kKinds];
  uint64_t bytes[kKinds];
};
#define COUNTERS_MAGIC 0x76746361u  // "vtca"

static struct Counters* counters;
static __thread int inside;  // a copy made while one is counted is part of it

static ssize_t (*real_recv)(int, void*, size_t, int);
static ssize_t (*real_recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
static ssize_t (*real_recvmsg)(int, struct msghdr*, int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_readv)(int, const struct iovec*, int);
static ssize_t (*real_send)(int, const void*, size_t, int);
static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr*, int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_encrypt)(void*, unsigned char*, int*, const unsigned char*, int);
static int (*real_decrypt)(void*, unsigned char*, int*, const unsigned char*, int);
static int (*real_cipher)(void*, unsigned char*, const unsigned char*, unsigned int);
static void* (*real_memcpy)(void*, const void*, size_t);
static void* (*real_memmove)(void*, const void*, size_t);

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void add(int kind, uint64_t since, uint64_t bytes) {
  const uint64_t spent = now_ns() - since;
  __atomic_add_fetch(&counters->ns[kind], spent, __ATOMIC_RELAXED);
  __atomic_add_fetch(&counters->calls[kind], 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&counters->bytes[kind], bytes, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void start(void) {
  real_recv = dlsym(RTLD_NEXT, "recv");
  real_recvfrom = dlsym(RTLD_NEXT, "recvfrom");
  real_recvmsg = dlsym(RTLD_NEXT, "recvmsg");
  real_read = dlsym(RTLD_NEXT, "read");
  real_readv = dlsym(RTLD_NEXT, "readv");
  real_send = dlsym(RTLD_NEXT, "send");
  real_sendto = dlsym(RTLD_NEXT, "sendto");
  real_sendmsg = dlsym(RTLD_NEXT, "sendmsg");
  real_write = dlsym(RTLD_NEXT, "write");
  real_writev = dlsym(RTLD_NEXT, "writev");
  real_encrypt = dlsym(RTLD_NEXT, "EVP_EncryptUpdate");
  real_decrypt = dlsym(RTLD_NEXT, "EVP_DecryptUpdate");
  real_cipher = dlsym(RTLD_NEXT, "EVP_Cipher");
  real_memcpy = dlsym(RTLD_NEXT, "memcpy");
  real_memmove = dlsym(RTLD_NEXT, "memmove");
  const char* dir = getenv("VT_CALL_TIMES_DIR");
  if (dir == NULL) return;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%d", dir, (int)getpid()) >= (int)sizeof path) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct Counters)) == 0) {
    void* m = mmap(NULL, sizeof(struct Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      struct Counters* c = m;
      c->magic = COUNTERS_MAGIC;
      counters = c;
    }
  }
  close(fd);
}

// A byte count of a call's result: nothing for a failure.
static uint64_t moved(ssize_t r) { return r > 0 ? (uint64_t)r : 0; }

#define TIMED_IO(kind, call)                  \
  do {                                        \
    if (counters == NULL) return call;        \
    const uint64_t since = now_ns();          \
    const ssize_t r = call;                   \
    add(kind, since, moved(r));               \
    return r;                                 \
  } while (0)

ssize_t recv(int fd, void* p, size_t n, int flags) { TIMED_IO(kReceives, real_recv(fd, p, n, flags)); }
ssize_t recvfrom(int fd, void* p, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
  TIMED_IO(kReceives, real_recvfrom(fd, p, n, flags, from, len));
}
ssize_t recvmsg(int fd, struct msghdr* m, int flags) { TIMED_IO(kReceives, real_recvmsg(fd, m, flags)); }
ssize_t read(int fd, void* p, size_t n) { TIMED_IO(kReceives, real_read(fd, p, n)); }
ssize_t readv(int fd, const struct iovec* v, int count) { TIMED_IO(kReceives, real_readv(fd, v, count)); }
ssize_t send(int fd, const void* p, size_t n, int flags) { TIMED_IO(kSends, real_send(fd, p, n, flags)); }
ssize_t sendto(int fd, const void* p, size_t n, int flags, const struct sockaddr* to, socklen_t len) {
  TIMED_IO(kSends, real_sendto(fd, p, n, flags, to, len));
}
ssize_t sendmsg(int fd, const struct msghdr* m, int flags) { TIMED_IO(kSends, real_sendmsg(fd, m, flags)); }
ssize_t write(int fd, const void* p, size_t n) { TIMED_IO(kSends, real_write(fd, p, n)); }
ssize_t writev(int fd, const struct iovec* v, int count) { TIMED_IO(kSends, real_writev(fd, v, count)); }

typedef int (*CipherUpdate)(void*, unsigned char*, int*, const unsigned char*, int);
// Only the calls with an output: those with none feed the additional data.
static int counted_update(CipherUpdate real, void* ctx, unsigned char* out, int* out_len, const unsigned char* in,
                          int in_len) {
  if (counters == NULL || out == NULL) return real(ctx, out, out_len, in, in_len);
  const uint64_t since = now_ns();
  const int r = real(ctx, out, out_len, in, in_len);
  add(kCipher, since, in_len > 0 ? (uint64_t)in_len : 0);
  return r;
}
int EVP_EncryptUpdate(void* ctx, unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  return counted_update(real_encrypt, ctx, out, out_len, in, in_len);
}
int EVP_DecryptUpdate(void* ctx, unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  return counted_update(real_decrypt, ctx, out, out_len, in, in_len);
}
int EVP_Cipher(void* ctx, unsigned char* out, const unsigned char* in, unsigned int in_len) {
  if (counters == NULL || out == NULL) return real_cipher(ctx, out, in, in_len);
  const uint64_t since = now_ns();
  const int r = real_cipher(ctx, out, in, in_len);
  add(kCipher, since, in_len);
  return r;
}

static void* counted_copy(void* (*real)(void*, const void*, size_t), void* to, const void* from, size_t n) {
  if (counters == NULL || n < 1024 || inside) return real(to, from, n);
  inside = 1;
  const uint64_t since = now_ns();
  void* r = real(to, from, n);
  add(kCopies, since, n);
  inside = 0;
  return r;
}

// Before the constructor has found the real functions (the loader may copy
// first), a plain loop; this file is built so that the compiler does not
// turn it back into a call.
void* memcpy(void* to, const void* from, size_t n) {
  if (real_memcpy == NULL) {
    unsigned char* d = to;
    const unsigned char* s = from;
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    return to;
  }
  return counted_copy(real_memcpy, to, from, n);
}
void* memmove(void* to, const void* from, size_t n) {
  if (real_memmove == NULL) {
    unsigned char* d = to;
    const unsigned char* s = from;
    if (d < s) {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
      for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return to;
  }
  return counted_copy(real_memmove, to, from, n);
}
