#pragma once
// Received bytes, wiped on release unless found to hold no secret.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::base {

// Bytes received from a peer, which may hold a secret until their owner has
// looked at them. Plain storage taken over whole from where they were read
// (no copy), wiped when released, also when moved over, unless the owner
// found they are none of the agent's secrets (a stream's payload passing
// through) and declassified them.
class InboundBytes {
 public:
  InboundBytes() = default;
  // A copy of `bytes`.
  explicit InboundBytes(std::span<const std::uint8_t> bytes);
  explicit InboundBytes(std::string_view bytes);
  // Takes over `capacity` bytes of storage, the first `size` of them the
  // bytes; all of it is wiped.
  InboundBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity, std::size_t size) noexcept
      : storage_(std::move(storage)), capacity_(capacity), size_(size) {}
  InboundBytes(InboundBytes&& other) noexcept { take(other); }
  InboundBytes& operator=(InboundBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InboundBytes(const InboundBytes&) = delete;
  InboundBytes& operator=(const InboundBytes&) = delete;
  ~InboundBytes() { release(); }

  std::span<const std::uint8_t> bytes() const { return {storage_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(storage_.get()), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return storage_.get(); }

  // The bytes are known to hold no secret: they are released unwiped.
  void declassify() noexcept { wipe_ = false; }
  bool wiped_on_release() const { return wipe_; }

 private:
  void release() noexcept {
    if (wipe_) secure_wipe(storage_.get(), capacity_);
    storage_.reset();
    capacity_ = 0;
    size_ = 0;
    wipe_ = true;
  }
  void take(InboundBytes& other) noexcept {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    wipe_ = std::exchange(other.wipe_, true);
  }
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool wipe_ = true;
};

}  // namespace vpntolvek::base
