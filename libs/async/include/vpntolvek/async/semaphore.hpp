#pragma once
// Semaphore: a counting semaphore shared by tasks.
//
//   auto sem = std::make_shared<Semaphore>(8);
//   SemaphorePermit permit = co_await sem->acquire();   // waits for a free permit
//   ...                                                 // the permit goes back when `permit` is dropped
//
// acquire() is safe to cancel: a cancelled wait takes no permit, and a permit
// is only ever held by a SemaphorePermit, so one that was granted goes back
// even when the task is aborted right after. Waiters are served in the order
// they started waiting. The semaphore must outlive its permits (hold it in a
// shared_ptr when tasks share it).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

class Semaphore;

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit other) noexcept {
    std::swap(sem_, other.sem_);
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  bool held() const { return sem_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a permit is free and takes it.
  [[nodiscard]] asio::awaitable<SemaphorePermit> acquire();
  // Takes a permit if one is free now and nobody waits for one.
  std::optional<SemaphorePermit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

  struct State;

 private:
  friend class SemaphorePermit;
  void give_back();
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::async
