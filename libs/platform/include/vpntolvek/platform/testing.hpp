#pragma once
// Small OS helpers for tests of the layers above the platform, which may not
// include OS headers themselves.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vpntolvek::platform::testing {

// A fresh, uniquely named directory in the system's temporary folder (its real
// path, links resolved), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at /dev/shm (when the machine has it) for as long as it
// lives, then puts back what was there: runs that flush after every step
// cost little on memory-backed files. Hold one for a whole test suite
// (`static inline std::optional<MemoryBackedTempDirs>`, set up in
// SetUpTestSuite, reset in TearDownTestSuite).
class MemoryBackedTempDirs {
 public:
  MemoryBackedTempDirs();
  ~MemoryBackedTempDirs();
  MemoryBackedTempDirs(const MemoryBackedTempDirs&) = delete;
  MemoryBackedTempDirs& operator=(const MemoryBackedTempDirs&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A whole file's bytes ("" when it cannot be read), and a file written whole
// with its parent folders created.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// Creates a FIFO at `path` (mode 0600); false on failure.
bool make_fifo(const std::filesystem::path& path);

// Runs `body` in a forked child, which exits with its return value.
// Returns the child's process id, or -1.
int fork_child(const std::function<int()>& body);

// Waits for the child; returns its exit status, or -1 when it did not exit normally.
int wait_child(int pid);

// An exclusive advisory lock (flock) on `path`, a directory or a file
// (created when missing), held through an open file description of its own,
// so it excludes this process's other descriptions as another process would.
// Released by `release()` or on destruction; `held()` false when it could not
// be taken at once.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& path);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Whether someone holds the exclusive lock on `path` now (a try that never waits).
bool lock_is_held(const std::filesystem::path& path);

// What any local account may do to a lock file it can read: a forked child
// that gives up root for `uid`, opens `path` read-only (never through a
// link) and holds an exclusive flock on it until this object is destroyed.
// `outcome()` is "held", or which step failed and its errno ("open: 13").
class LockHolderAs {
 public:
  LockHolderAs(const std::filesystem::path& path, unsigned uid);
  ~LockHolderAs();
  LockHolderAs(const LockHolderAs&) = delete;
  LockHolderAs& operator=(const LockHolderAs&) = delete;

  const std::string& outcome() const { return outcome_; }
  bool holding() const { return outcome_ == "held"; }

 private:
  int pid_ = -1;
  int release_fd_ = -1;  // closing it lets the child end
  std::string outcome_;
};

// Gives up root for good in this process (for a forked child); false on failure.
bool drop_root(unsigned uid);

// The effective uid of this process.
unsigned effective_uid();

// Whether this process runs in a network namespace of its own, made for the
// test: another one than the init process's, with `lo` as its only interface.
// A test that adds addresses or routes checks it first, so nothing it adds
// ever reaches the host's tables.
//
//   const auto ns = platform::testing::require_private_network_namespace();
//   ASSERT_TRUE(ns) << ns.reason;
struct NetworkNamespaceCheck {
  bool is_private = false;
  std::string reason;  // why not, when not
  explicit operator bool() const { return is_private; }
};
NetworkNamespaceCheck require_private_network_namespace();

}  // namespace vpntolvek::platform::testing
