// The advisory lock waits of the file layer: a lock another holder keeps is
// waited for until it is freed, until the bound, or until the caller's stop
// request, each with its own outcome.

#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far below the 10 s bound of FileOps::lock_exclusive: a wait that ignored
// the stop request would still be waiting when this runs out.
constexpr auto kPrompt = 5s;

// Someone else holding the lock: a second open file description of this
// process, or a child process that holds it until told to let go.
class Holder {
 public:
  enum class Kind { SecondFd, ChildProcess };

  Holder(Kind kind, const fs::path& file) {
    if (kind == Kind::SecondFd) {
      second_.emplace(file);
      EXPECT_TRUE(second_->held());
      return;
    }
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    child_ = testing::fork_child([&] {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
      const char held = 'h';
      if (::write(ready[1], &held, 1) != 1) return 3;
      char ignored;
      // Holds the lock until the parent closes its end (or dies).
      while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      return 0;
    });
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1) << "the child did not take the lock";
    ::close(ready[0]);
  }
  ~Holder() { let_go(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void let_go() {
    second_.reset();
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
      EXPECT_EQ(testing::wait_child(child_), 0);
    }
  }

 private:
  std::optional<testing::HeldLock> second_;
  int child_ = -1;
  int release_ = -1;
};

// The two ways in: the file layer's lock on an open descriptor (bound
// FileOps::kLockWait) and the release store's lock file (bound given).
struct Entry {
  const char* name;
  std::function<int(const fs::path&, std::chrono::milliseconds, std::stop_token)> lock;
};

int file_ops_lock(const fs::path& file, std::chrono::milliseconds, std::stop_token stop) {
  auto& ops = real_file_ops();
  auto fd = ops.open_at(kCurrentDirectory, file.string(), OpenKind::LockFile);
  if (!fd) return fd.error();
  UniqueFd held(ops, *fd);
  auto locked = ops.lock_exclusive(held.get(), std::move(stop));
  return locked ? 0 : locked.error();
}

int advisory_lock(const fs::path& file, std::chrono::milliseconds timeout, std::stop_token stop) {
  auto locked = AdvisoryLock::acquire(file, timeout, std::move(stop));
  return locked ? 0 : locked.error().code;
}

const Entry kEntries[] = {{"FileOps::lock_exclusive", file_ops_lock}, {"AdvisoryLock::acquire", advisory_lock}};
const Holder::Kind kHolders[] = {Holder::Kind::SecondFd, Holder::Kind::ChildProcess};

class LockWait : public ::testing::Test {
 protected:
  testing::TempDir temp_{"vt-lock-wait"};
  const fs::path file_ = temp_.path() / "key.lock";
};

TEST_F(LockWait, AStopRequestEndsTheWaitAtOnceWithItsOwnError) {
  for (const auto& entry : kEntries) {
    for (const auto holder_kind : kHolders) {
      SCOPED_TRACE(std::string(entry.name) + (holder_kind == Holder::Kind::SecondFd ? ", second fd" : ", child"));
      Holder holder(holder_kind, file_);
      std::stop_source stop;
      std::promise<void> started;
      auto waiting = std::async(std::launch::async, [&] {
        started.set_value();
        return entry.lock(file_, std::chrono::milliseconds(FileOps::kLockWait), stop.get_token());
      });
      started.get_future().wait();
      stop.request_stop();
      ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready) << "the wait did not see the stop";
      EXPECT_EQ(waiting.get(), sys_errno::kCanceled);
    }
  }
}

TEST_F(LockWait, WithoutAStopTheWaitEndsWhenTheLockIsFreedOrAtItsBound) {
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    {
      // Freed while waited for: taken, whatever the token.
      Holder holder(Holder::Kind::ChildProcess, file_);
      std::stop_source never;
      auto waiting = std::async(std::launch::async, [&] {
        return entry.lock(file_, std::chrono::milliseconds(FileOps::kLockWait), never.get_token());
      });
      holder.let_go();
      ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready);
      EXPECT_EQ(waiting.get(), 0);
    }
    // A free lock is taken even by a caller already asked to stop.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(entry.lock(file_, 0ms, stopped.get_token()), 0);
  }
  // The bound, for the lock that takes one: a time-out, not a stop.
  Holder holder(Holder::Kind::SecondFd, file_);
  EXPECT_EQ(advisory_lock(file_, 20ms, {}), ETIMEDOUT);
}

}  // namespace
}  // namespace vpntolvek::platform
