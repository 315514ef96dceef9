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
// through) and declassified them. Parts of them may be kept where they lie
// (owner()); the storage goes once the last of those goes.
class InboundBytes {
 public:
  InboundBytes() = default;
  // A copy of `bytes`.
  explicit InboundBytes(std::span<const std::uint8_t> bytes);
  explicit InboundBytes(std::string_view bytes);
  // Takes over `capacity` bytes of storage, the first `size` of them the
  // bytes; all of it is wiped.
  InboundBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity, std::size_t size)
      : held_(std::make_shared<Held>(std::move(storage), capacity, size)) {}
  InboundBytes(InboundBytes&& other) noexcept = default;
  InboundBytes& operator=(InboundBytes&& other) noexcept = default;
  InboundBytes(const InboundBytes&) = delete;
  InboundBytes& operator=(const InboundBytes&) = delete;
  ~InboundBytes() = default;

  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  std::size_t size() const { return held_ ? held_->size : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return held_ ? held_->storage.get() : nullptr; }

  // The bytes are known to hold no secret: they are released unwiped.
  void declassify() noexcept {
    if (held_) held_->wipe = false;
  }
  bool wiped_on_release() const { return !held_ || held_->wipe; }

  // What keeps the storage alive, for whoever keeps a part of the bytes
  // where they lie (a payload decoded from them): the storage is released,
  // wiped or not as these bytes would be, once the last holder lets go.
  std::shared_ptr<const void> owner() const { return held_; }

 private:
  struct Held {
    Held(std::unique_ptr<std::uint8_t[]> s, std::size_t c, std::size_t n) noexcept
        : storage(std::move(s)), capacity(c), size(n) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (wipe) secure_wipe(storage.get(), capacity);
    }
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t capacity;
    std::size_t size;
    bool wipe = true;
  };
  std::shared_ptr<Held> held_;  // none: empty
};

}  // namespace vpntolvek::base
