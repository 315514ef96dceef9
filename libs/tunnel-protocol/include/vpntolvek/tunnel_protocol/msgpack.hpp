#pragma once
// The MessagePack primitives of the tunnel: a bounded writer that wipes its
// storage, the structural pre-check of a received payload, and a flat,
// non-owning tree of the payload's values that keeps integer widths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/tunnel_protocol/error.hpp"

namespace vpntolvek::tunnel_protocol {

inline constexpr std::size_t hard_payload_limit = 1'048'576;
inline constexpr std::size_t initial_writer_capacity = 16'384;

inline constexpr std::string_view writer_limit_exceeded = "bounded tunnel writer limit exceeded";
inline constexpr std::string_view writer_allocation_failed = "bounded tunnel writer allocation failed";

// The encoder's output. A write that would pass the limit is refused (and
// remembered); the storage doubles up to the limit (the exact size when the
// doubled one cannot be had), and every storage the writer lets go of is
// wiped, since messages carry access tokens.
//
// Over a caller's `room` the writer allocates nothing: the bytes go there,
// and a write within the limit that finds no room left is refused as an
// allocation that failed. The data plane encodes the head of every
// stream_data and every window update that way, on the stack.
class BoundedTunnelWriter {
 public:
  BoundedTunnelWriter(std::size_t initial_capacity, std::size_t byte_limit);
  BoundedTunnelWriter(std::span<std::uint8_t> room, std::size_t byte_limit) noexcept
      : room_(room), byte_limit_(byte_limit) {}
  BoundedTunnelWriter(const BoundedTunnelWriter&) = delete;
  BoundedTunnelWriter& operator=(const BoundedTunnelWriter&) = delete;

  // Appends the bytes, or refuses them and returns false; a refusal leaves
  // the written bytes as they were. Writing 0 bytes always succeeds.
  bool write(std::span<const std::uint8_t> bytes) noexcept;
  bool write(std::string_view bytes) noexcept {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  bool overflowed() const { return overflowed_; }
  std::uint64_t attempted_size() const { return attempted_size_; }
  std::size_t size() const { return in_room() ? room_used_ : storage_.size(); }
  std::size_t capacity() const { return in_room() ? room_.size() : storage_.capacity(); }
  std::size_t byte_limit() const { return byte_limit_; }
  std::span<const std::uint8_t> bytes() const {
    return in_room() ? std::span<const std::uint8_t>(room_).first(room_used_) : std::span<const std::uint8_t>(storage_);
  }
  // The reason of the last refused write: one of the two texts above, or empty.
  std::string_view failure() const { return failure_; }

  // Records as maps with field names instead of arrays (never used by the
  // agent's encoder; tests and tools use it to produce the map forms).
  bool records_as_maps() const { return records_as_maps_; }
  void set_records_as_maps(bool on) { records_as_maps_ = on; }

  // Hands the written bytes out; the writer is empty afterwards. A writer
  // over a room hands out nothing: its bytes are in the caller's room.
  base::SecretBytes take() noexcept;

 private:
  bool in_room() const { return room_.data() != nullptr; }
  bool grow_to(std::size_t capacity) noexcept;

  std::span<std::uint8_t> room_;
  std::size_t room_used_ = 0;
  base::SecretBytes::Storage storage_;
  std::size_t byte_limit_;
  std::uint64_t attempted_size_ = 0;
  std::string_view failure_;
  bool overflowed_ = false;
  bool records_as_maps_ = false;
};

// Primitive writers, each in the smallest form; false when the writer refused.
bool write_nil(BoundedTunnelWriter& w);
bool write_bool(BoundedTunnelWriter& w, bool value);
bool write_uint(BoundedTunnelWriter& w, std::uint64_t value);
bool write_int(BoundedTunnelWriter& w, std::int64_t value);
bool write_str(BoundedTunnelWriter& w, std::string_view text);
// The bin marker and length of a `size`-byte payload, without the payload.
bool write_bin_header(BoundedTunnelWriter& w, std::size_t size);
bool write_bin(BoundedTunnelWriter& w, std::span<const std::uint8_t> bytes);
bool write_array_header(BoundedTunnelWriter& w, std::uint32_t count);
bool write_map_header(BoundedTunnelWriter& w, std::uint32_t count);

// ------------------------------------------------------------- pre-check

struct PrecheckLimits {
  std::size_t max_text_bytes = 512;
  std::size_t max_container_entries = 256;
  std::size_t max_capabilities = 64;
  std::size_t max_depth = 16;
};

struct PrecheckOutcome {
  std::size_t end_offset = 0;  // where the first value ends
  std::size_t value_count = 0;  // values in it, nested ones included
};

// Walks the first value of the payload in place and bounds it: texts,
// container sizes, "capabilities" of a top-level map, nesting, truncation and
// reserved markers. Linear in the payload's length whatever it declares.
// Failures are Decode errors with their fixed texts.
TunnelResult<PrecheckOutcome> check_payload(std::span<const std::uint8_t> payload, const PrecheckLimits& limits = {});

// ------------------------------------------------------------ value tree

enum class NodeType : std::uint8_t { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext };

// One value of the payload. Integers keep the width of their form (1, 2, 4
// or 8 bytes; fixints count as 1). Texts and bytes point into the payload.
// A container's children follow it; `end` is the index past its subtree.
struct Node {
  NodeType type = NodeType::nil;
  std::uint8_t width = 0;
  bool boolean = false;
  std::uint32_t count = 0;  // str/bin length, array elements, map entries
  std::uint64_t value = 0;  // uint/sint bits, float bits, str/bin offset, container end
};
static_assert(sizeof(Node) == 16);

class ValueTree {
 public:
  // Builds the tree of a payload that passed check_payload. Small payloads
  // (the usual message) keep their nodes inline, without an allocation.
  ValueTree(std::span<const std::uint8_t> payload, const PrecheckOutcome& checked);
  // The same, over a payload that `owner` keeps alive: the bytes read from
  // it share that storage instead of being copied out.
  ValueTree(std::shared_ptr<const void> owner, std::span<const std::uint8_t> payload, const PrecheckOutcome& checked)
      : ValueTree(payload, checked) {
    owner_ = std::move(owner);
  }
  ValueTree(const ValueTree&) = delete;
  ValueTree& operator=(const ValueTree&) = delete;

  const Node& node(std::size_t index) const { return nodes_[index]; }
  std::size_t size() const { return size_; }
  // The index after `index`'s whole subtree.
  std::size_t next(std::size_t index) const {
    const Node& n = nodes_[index];
    return (n.type == NodeType::array || n.type == NodeType::map) ? static_cast<std::size_t>(n.value) : index + 1;
  }
  std::span<const std::uint8_t> bytes(const Node& n) const { return payload_.subspan(n.value, n.count); }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  std::string_view text(const Node& n) const {
    return {reinterpret_cast<const char*>(payload_.data()) + n.value, n.count};
  }

 private:
  static constexpr std::size_t inline_nodes = 16;
  std::span<const std::uint8_t> payload_;
  std::shared_ptr<const void> owner_;
  std::array<Node, inline_nodes> inline_{};
  std::vector<Node> heap_;
  const Node* nodes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vpntolvek::tunnel_protocol
