#pragma once
// The bytes of one stream_data: storage of their own, or a part of a buffer
// they share with others and keep alive (one origin read cut into several
// messages, or the received message they were decoded from), so that a
// payload goes from where it was read to where it is written uncopied.
//
//   StreamBytes owned{1, 2, 3};                         // a copy, as a vector would be
//   StreamBytes part(buffer, buffer.get() + at, n);     // shares `buffer` (a shared_ptr)
//   part.append(more);                                  // any change copies into storage of its own
//
// Read-only in place: nothing writes into a buffer another part may share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace vpntolvek::tunnel_protocol {

class StreamBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using const_pointer = const std::uint8_t*;
  using const_reference = const std::uint8_t&;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  StreamBytes() = default;
  StreamBytes(std::initializer_list<std::uint8_t> bytes) : StreamBytes(std::span(bytes.begin(), bytes.size())) {}
  StreamBytes(std::size_t n, std::uint8_t value) {
    std::uint8_t* at = allocate(n);
    std::memset(at, value, n);
  }
  explicit StreamBytes(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(allocate(bytes.size()), bytes.data(), bytes.size());
  }
  // A copy of [first, last).
  template <std::input_iterator It, std::sentinel_for<It> End>
  StreamBytes(It first, End last) {
    if constexpr (std::contiguous_iterator<It> && std::sized_sentinel_for<End, It> &&
                  sizeof(std::iter_value_t<It>) == 1) {
      const auto n = static_cast<std::size_t>(last - first);
      if (n > 0) std::memcpy(allocate(n), std::to_address(first), n);
    } else {
      std::vector<std::uint8_t> bytes;
      for (; first != last; ++first) bytes.push_back(static_cast<std::uint8_t>(*first));
      if (!bytes.empty()) std::memcpy(allocate(bytes.size()), bytes.data(), bytes.size());
    }
  }
  // `size` bytes at `data`, which lie in what `owner` keeps alive: shared, not copied.
  StreamBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t& front() const { return data_[0]; }
  const std::uint8_t& back() const { return data_[size_ - 1]; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

  // `more` after these bytes, in storage of their own.
  void append(std::span<const std::uint8_t> more) {
    if (more.empty()) return;
    const std::shared_ptr<const void> keep = owner_;  // `more` may lie in it
    const std::uint8_t* old = data_;
    const std::size_t had = size_;
    std::uint8_t* at = allocate(had + more.size());
    if (had > 0) std::memcpy(at, old, had);
    std::memcpy(at + had, more.data(), more.size());
  }
  void push_back(std::uint8_t b) { append(std::span(&b, 1)); }
  // Only the bytes from `n` on (where they lie: nothing is copied).
  void drop_front(std::size_t n) {
    n = std::min(n, size_);
    data_ += n;
    size_ -= n;
    if (size_ == 0) clear();
  }
  void clear() {
    owner_.reset();
    data_ = nullptr;
    size_ = 0;
  }

  friend bool operator==(const StreamBytes& a, const StreamBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(const StreamBytes& a, const std::vector<std::uint8_t>& b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
  }

 private:
  // Storage of its own for `n` bytes, not yet written.
  std::uint8_t* allocate(std::size_t n) {
    if (n == 0) {
      clear();
      return nullptr;
    }
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* at = storage.get();
    owner_ = std::move(storage);
    data_ = at;
    size_ = n;
    return at;
  }

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vpntolvek::tunnel_protocol
