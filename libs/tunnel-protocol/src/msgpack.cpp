/*
 * Writes MessagePack into a size-limited buffer and reads it back in two passes. The write
 * functions choose the shortest marker for a value and pass the bytes to BoundedTunnelWriter,
 * which refuses what would exceed its limit. For reading, check_payload walks the untrusted bytes
 * against the limits and counts the values; ValueTree then uses that count to lay the same values
 * out as a flat array of nodes. The second pass does no bounds checks of its own, so it must be
 * given only a payload that passed the first, together with that payload's outcome.
 */
#include "vpntolvek/tunnel_protocol/msgpack.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace vpntolvek::tunnel_protocol {

// ---------------------------------------------------------------- writer

BoundedTunnelWriter::BoundedTunnelWriter(std::size_t initial_capacity, std::size_t byte_limit)
    : byte_limit_(byte_limit) {
  if (initial_capacity > 0) storage_.reserve(initial_capacity);
}

// Turns allocation exceptions into false. write() is noexcept, so one escaping from here would end
// the program.
bool BoundedTunnelWriter::grow_to(std::size_t capacity) noexcept {
  try {
    storage_.reserve(capacity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Adds all the bytes or none, since each check comes before the copy. On refusal failure_ holds
// the reason, and an overflow also records the size that was attempted.
bool BoundedTunnelWriter::write(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return true;
  const std::uint64_t new_length = static_cast<std::uint64_t>(size()) + bytes.size();
  // Checked before the room, so a write that exceeds both is reported as an overflow and not as a
  // failed allocation.
  if (new_length > byte_limit_) {
    overflowed_ = true;
    attempted_size_ = new_length;
    failure_ = writer_limit_exceeded;
    return false;
  }
  // In this mode the bytes go to a fixed buffer that cannot grow; running out of it counts as an
  // allocation failure.
  if (in_room()) {
    if (new_length > room_.size()) {
      failure_ = writer_allocation_failed;
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), room_.begin() + static_cast<std::ptrdiff_t>(room_used_));
    room_used_ = static_cast<std::size_t>(new_length);
    return true;
  }
  if (new_length > storage_.capacity()) {
    // Geometric growth up to the limit, so a message built from many small
    // writes costs linear time; the allocator wipes the storage it gives
    // back. When the doubled size cannot be had, the exact size is tried.
    const std::size_t needed = static_cast<std::size_t>(new_length);
    // With capacity 100 full, 10 more bytes and a limit of 150, needed is 110, doubled is 200 and
    // wanted is max(110, min(200, 150)) = 150. The floor of 64 lets an empty buffer grow, as
    // doubling zero would stay zero.
    const std::size_t doubled = std::max<std::size_t>(storage_.capacity() * 2, 64);
    const std::size_t wanted = std::max(needed, std::min(doubled, byte_limit_));
    // When wanted already equals needed, a second attempt would ask for the same size, so it is
    // skipped.
    if (!grow_to(wanted) && (wanted == needed || !grow_to(needed))) {
      failure_ = writer_allocation_failed;
      return false;
    }
  }
  // The capacity is sufficient by now, so the insert neither reallocates nor throws.
  storage_.insert(storage_.end(), bytes.begin(), bytes.end());
  return true;
}

base::SecretBytes BoundedTunnelWriter::take() noexcept {
  // The bytes already lie in the fixed buffer, so there is no storage to hand over; the result is
  // empty and the count starts again.
  if (in_room()) {
    room_used_ = 0;
    return base::SecretBytes{};
  }
  base::SecretBytes out(std::move(storage_));
  // Gives the writer a definite empty state after the move. The failure fields are not reset.
  storage_ = base::SecretBytes::Storage{};
  return out;
}

namespace {

// Sends the first n bytes of the array, so n must not exceed N.
template <std::size_t N>
bool put(BoundedTunnelWriter& w, const std::array<std::uint8_t, N>& bytes, std::size_t n = N) {
  return w.write(std::span<const std::uint8_t>(bytes.data(), n));
}

// A marker followed by `size` big-endian bytes of `value`.
bool put_be(BoundedTunnelWriter& w, std::uint8_t marker, std::uint64_t value, std::size_t size) {
  // One marker and at most eight value bytes, so size must not exceed 8.
  std::array<std::uint8_t, 9> buf{};
  buf[0] = marker;
  for (std::size_t i = 0; i < size; ++i) {
    // The highest byte goes first: value 0x0102 with size 2 is shifted by 8 and then by 0, giving
    // 01 02.
    buf[1 + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  }
  return put(w, buf, 1 + size);
}

}  // namespace

bool write_nil(BoundedTunnelWriter& w) { return put(w, std::array<std::uint8_t, 1>{0xc0}); }

bool write_bool(BoundedTunnelWriter& w, bool value) {
  return put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(value ? 0xc3 : 0xc2)});
}

bool write_uint(BoundedTunnelWriter& w, std::uint64_t value) {
  // Up to 127 the marker byte is the value. 128 already needs two bytes, cc 80.
  if (value < 128) return put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(value)});
  if (value <= 0xff) return put_be(w, 0xcc, value, 1);
  if (value <= 0xffff) return put_be(w, 0xcd, value, 2);
  if (value <= 0xffffffffu) return put_be(w, 0xce, value, 4);
  return put_be(w, 0xcf, value, 8);
}

bool write_int(BoundedTunnelWriter& w, std::int64_t value) {
  // Non-negative values take the unsigned forms, so a number is encoded alike whichever function
  // wrote it.
  if (value >= 0) return write_uint(w, static_cast<std::uint64_t>(value));
  const auto bits = static_cast<std::uint64_t>(value);
  // The low byte of -1 to -32 is 0xff down to 0xe0, which is the one-byte negative marker itself.
  // -33 needs d0 df.
  if (value >= -32) return put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(bits)});
  if (value >= std::numeric_limits<std::int8_t>::min()) return put_be(w, 0xd0, bits, 1);
  if (value >= std::numeric_limits<std::int16_t>::min()) return put_be(w, 0xd1, bits, 2);
  if (value >= std::numeric_limits<std::int32_t>::min()) return put_be(w, 0xd2, bits, 4);
  return put_be(w, 0xd3, bits, 8);
}

// Header and text are separate writes. If the text is refused the header may already be stored, so
// after false the output is incomplete and must not be used.
bool write_str(BoundedTunnelWriter& w, std::string_view text) {
  const std::size_t n = text.size();
  bool ok;
  if (n < 32) {
    ok = put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(0xa0 | n)});
  } else if (n <= 0xff) {
    ok = put_be(w, 0xd9, n, 1);
  } else if (n <= 0xffff) {
    ok = put_be(w, 0xda, n, 2);
  } else {
    ok = put_be(w, 0xdb, n, 4);
  }
  return ok && w.write(text);
}

// Binary has no one-byte header, so even empty data takes c4 00. The caller must follow with
// exactly n bytes.
bool write_bin_header(BoundedTunnelWriter& w, std::size_t n) {
  if (n <= 0xff) return put_be(w, 0xc4, n, 1);
  if (n <= 0xffff) return put_be(w, 0xc5, n, 2);
  return put_be(w, 0xc6, n, 4);
}

bool write_bin(BoundedTunnelWriter& w, std::span<const std::uint8_t> bytes) {
  return write_bin_header(w, bytes.size()) && w.write(bytes);
}

// Writes the header only; the caller must then write exactly count values, or the next values are
// taken for elements. 15 entries give 9f, 16 give dc 00 10.
bool write_array_header(BoundedTunnelWriter& w, std::uint32_t count) {
  if (count < 16) return put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(0x90 | count)});
  if (count <= 0xffff) return put_be(w, 0xdc, count, 2);
  return put_be(w, 0xdd, count, 4);
}

// The count is of pairs, so twice as many values must follow, each key before its value.
bool write_map_header(BoundedTunnelWriter& w, std::uint32_t count) {
  if (count < 16) return put(w, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(0x80 | count)});
  if (count <= 0xffff) return put_be(w, 0xde, count, 2);
  return put_be(w, 0xdf, count, 4);
}

// ------------------------------------------------------------- pre-check

namespace {

constexpr std::string_view truncated_payload = "truncated payload";
constexpr std::string_view offset_overflow = "payload offset overflow";
constexpr std::string_view reserved_marker = "reserved marker";
constexpr std::string_view text_limit = "text limit exceeded";
constexpr std::string_view container_limit = "container limit exceeded";
constexpr std::string_view nesting_limit = "nesting limit exceeded";

// Walks a payload recursively without building anything. Every move of the offset goes through
// advance(), and false is passed straight up, so the first failure text is the one kept.
class PayloadCursor {
 public:
  PayloadCursor(std::span<const std::uint8_t> payload, const PrecheckLimits& limits)
      : payload_(payload), limits_(limits) {}

  std::size_t offset() const { return offset_; }
  std::size_t values() const { return values_; }

  // The first failure, as its fixed text; empty while none.
  std::string_view failure() const { return failure_; }

  // Checks the value at the offset and everything nested in it. The root has depth 0; the flag
  // matters only if the value turns out to be an array.
  bool check_value(std::size_t depth, bool capabilities_flag) {
    std::uint8_t marker;
    if (!read_u8(marker)) return false;
    // Counts one for each marker, matching the one node per value that TreeBuilder adds later; the
    // tree's storage is sized from this.
    ++values_;
    if (marker <= 0x7f || marker >= 0xe0) return true;
    if (marker >= 0x80 && marker <= 0x8f) return check_map(marker & 0x0f, depth);
    if (marker >= 0x90 && marker <= 0x9f) return check_array(marker & 0x0f, depth, capabilities_flag);
    if (marker >= 0xa0 && marker <= 0xbf) return check_text(marker & 0x1f, nullptr);
    std::uint32_t length = 0;
    switch (marker) {
      case 0xc0:
      case 0xc2:
      case 0xc3:
        return true;
      case 0xc1:
        return fail(reserved_marker);
      case 0xc4:
      case 0xc5:
      case 0xc6:
        // The marker's distance from 0xc4 is the size code: 0xc5 gives 1, hence a two-byte length.
        return read_length(marker - 0xc4, length) && skip(length);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        // The stated length leaves out the extension's type byte, so that byte is skipped
        // separately.
        return read_length(marker - 0xc7, length) && skip(1) && skip(length);
      case 0xca:
      case 0xce:
      case 0xd2:
        return skip(4);
      case 0xcb:
      case 0xcf:
      case 0xd3:
        return skip(8);
      case 0xcc:
      case 0xd0:
        return skip(1);
      case 0xcd:
      case 0xd1:
        return skip(2);
      case 0xd4:
        return skip(1 + 1);
      case 0xd5:
        return skip(1 + 2);
      case 0xd6:
        return skip(1 + 4);
      case 0xd7:
        return skip(1 + 8);
      case 0xd8:
        return skip(1 + 16);
      case 0xd9:
      case 0xda:
      case 0xdb:
        return read_length(marker - 0xd9, length) && check_text(length, nullptr);
      case 0xdc:
      case 0xdd:
        // The array forms start at a two-byte length, hence the + 1: 0xdc gives code 1 and 0xdd
        // gives code 2, four bytes.
        return read_length(marker - 0xdc + 1, length) && check_array(length, depth, capabilities_flag);
      case 0xde:
      case 0xdf:
        return read_length(marker - 0xde + 1, length) && check_map(length, depth);
      default:
        return fail(reserved_marker);  // unreachable: every marker is listed
    }
  }

 private:
  bool fail(std::string_view text) {
    failure_ = text;
    return false;
  }

  // Moves the offset by n, checking overflow and the end first.
  bool advance(std::size_t n, std::size_t& start) {
    // Written as a subtraction because offset_ + n could itself wrap where size_t has 32 bits and
    // then pass the next test.
    if (n > std::numeric_limits<std::size_t>::max() - offset_) return fail(offset_overflow);
    if (offset_ + n > payload_.size()) return fail(truncated_payload);
    start = offset_;
    offset_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    std::size_t start;
    return advance(n, start);
  }
  bool read_u8(std::uint8_t& out) {
    std::size_t start;
    if (!advance(1, start)) return false;
    out = payload_[start];
    return true;
  }
  // size_code 0, 1, 2: a 1, 2 or 4-byte big-endian length.
  bool read_length(int size_code, std::uint32_t& out) {
    const std::size_t size = std::size_t{1} << size_code;
    std::size_t start;
    if (!advance(size, start)) return false;
    out = 0;
    for (std::size_t i = 0; i < size; ++i) out = (out << 8) | payload_[start + i];
    return true;
  }

  // The limit comes first, so an overlong text is reported as such even when it is also truncated.
  // On success text_out, if given, views the payload bytes without copying; UTF-8 is not checked
  // here.
  bool check_text(std::uint32_t length, std::string_view* text_out) {
    if (length > limits_.max_text_bytes) return fail(text_limit);
    std::size_t start;
    if (!advance(length, start)) return false;
    if (text_out) *text_out = {reinterpret_cast<const char*>(payload_.data()) + start, length};
    return true;
  }

  bool check_array(std::uint32_t count, std::size_t depth, bool capabilities_flag) {
    // With max_depth 1 the root array passes, while an array inside it is at depth 1 and fails,
    // even when empty. This bounds the recursion here and in TreeBuilder.
    if (depth >= limits_.max_depth) return fail(nesting_limit);
    const std::size_t limit = capabilities_flag ? limits_.max_capabilities : limits_.max_container_entries;
    // Tested before the loop, because a five-byte header can claim over four billion entries.
    if (count > limit) return fail(container_limit);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!check_value(depth + 1, false)) return false;
    }
    return true;
  }

  bool check_map(std::uint32_t count, std::size_t depth) {
    if (depth >= limits_.max_depth) return fail(nesting_limit);
    if (count > limits_.max_container_entries) return fail(container_limit);
    for (std::uint32_t i = 0; i < count; ++i) {
      // A key that is a str is looked at: "capabilities" at the top level
      // limits its array value.
      bool is_capabilities = false;
      // Only keys of the root map are inspected. At the end of the payload the other branch is
      // taken, whose read then reports the truncation.
      if (depth == 0 && offset_ < payload_.size()) {
        const std::uint8_t marker = payload_[offset_];
        std::string_view key;
        if ((marker >= 0xa0 && marker <= 0xbf) || (marker >= 0xd9 && marker <= 0xdb)) {
          // The key bypasses check_value, so it is counted here. Without this the tree would have
          // too few nodes and its last ones would be dropped.
          ++values_;
          std::uint8_t m = 0;
          if (!read_u8(m)) return false;
          // The low five bits are the length of a short str only; for 0xd9 to 0xdb read_length
          // replaces them.
          std::uint32_t length = m & 0x1f;
          if (m >= 0xd9 && !read_length(m - 0xd9, length)) return false;
          if (!check_text(length, &key)) return false;
          is_capabilities = key == "capabilities";
        } else if (!check_value(depth + 1, false)) {
          return false;
        }
      } else if (!check_value(depth + 1, false)) {
        return false;
      }
      if (!check_value(depth + 1, is_capabilities)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> payload_;
  // Kept by reference, so the limits must outlive the cursor.
  const PrecheckLimits& limits_;
  std::size_t offset_ = 0;
  std::size_t values_ = 0;
  std::string_view failure_;
};

}  // namespace

// Checks one value from the start of the payload. Bytes after it are no error here; the caller
// compares the returned end offset with the payload size. An empty payload fails as truncated.
TunnelResult<PrecheckOutcome> check_payload(std::span<const std::uint8_t> payload, const PrecheckLimits& limits) {
  PayloadCursor cursor(payload, limits);
  if (!cursor.check_value(0, false)) return std::unexpected(TunnelProtocolError::decode(cursor.failure()));
  return PrecheckOutcome{cursor.offset(), cursor.values()};
}

// ------------------------------------------------------------ value tree

namespace {

// Appends nodes to storage sized beforehand (the pre-check counted them).
class NodeSink {
 public:
  NodeSink(Node* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  // The count is exact; the bound only guards against a disagreement.
  void push_back(const Node& n) {
    if (size_ < capacity_) out_[size_++] = n;
  }
  std::size_t size() const { return size_; }
  Node& operator[](std::size_t i) { return out_[i]; }

 private:
  Node* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Second pass over the payload: reads each value and appends its node, a container before its
// contents.
class TreeBuilder {
 public:
  TreeBuilder(std::span<const std::uint8_t> payload, NodeSink& nodes) : p_(payload), nodes_(nodes) {}

  // Reads one value at the offset; the payload passed the pre-check, so
  // every length is within the payload and the nesting is bounded.
  void value() {
    const std::uint8_t marker = p_[off_++];
    Node n;
    if (marker <= 0x7f) {
      push_int(NodeType::uint, 1, marker);
      return;
    }
    if (marker >= 0xe0) {
      // Widened through int8_t to keep the sign: 0xff becomes -1, stored as 64 one bits.
      push_int(NodeType::sint, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(marker))));
      return;
    }
    if (marker <= 0x8f) return container(NodeType::map, marker & 0x0f);
    if (marker <= 0x9f) return container(NodeType::array, marker & 0x0f);
    if (marker <= 0xbf) return span(NodeType::str, marker & 0x1f);
    switch (marker) {
      case 0xc0:
        nodes_.push_back(Node{NodeType::nil});
        return;
      case 0xc2:
      case 0xc3:
        n.type = NodeType::boolean;
        n.boolean = marker == 0xc3;
        nodes_.push_back(n);
        return;
      case 0xc4:
        return span(NodeType::bin, be(1));
      case 0xc5:
        return span(NodeType::bin, be(2));
      case 0xc6:
        return span(NodeType::bin, be(4));
      case 0xc7:
        return ext(be(1));
      case 0xc8:
        return ext(be(2));
      case 0xc9:
        return ext(be(4));
      case 0xca:
        // Floats are kept as their raw bits in the value field, with the width telling how many
        // bytes count.
        return push_int(NodeType::float32, 4, be(4));
      case 0xcb:
        return push_int(NodeType::float64, 8, be(8));
      case 0xcc:
        return push_int(NodeType::uint, 1, be(1));
      case 0xcd:
        return push_int(NodeType::uint, 2, be(2));
      case 0xce:
        return push_int(NodeType::uint, 4, be(4));
      case 0xcf:
        return push_int(NodeType::uint, 8, be(8));
      case 0xd0:
        return push_int(NodeType::sint, 1, sign_extend(be(1), 1));
      case 0xd1:
        return push_int(NodeType::sint, 2, sign_extend(be(2), 2));
      case 0xd2:
        return push_int(NodeType::sint, 4, sign_extend(be(4), 4));
      case 0xd3:
        // Eight bytes already fill the value, so no sign extension is needed.
        return push_int(NodeType::sint, 8, be(8));
      case 0xd4:
        return ext(1);
      case 0xd5:
        return ext(2);
      case 0xd6:
        return ext(4);
      case 0xd7:
        return ext(8);
      case 0xd8:
        return ext(16);
      case 0xd9:
        return span(NodeType::str, be(1));
      case 0xda:
        return span(NodeType::str, be(2));
      case 0xdb:
        return span(NodeType::str, be(4));
      case 0xdc:
        return container(NodeType::array, be(2));
      case 0xdd:
        return container(NodeType::array, be(4));
      case 0xde:
        return container(NodeType::map, be(2));
      // Relies on the pre-check having refused the reserved marker 0xc1, which would otherwise be
      // read as a map here.
      default:  // 0xdf
        return container(NodeType::map, be(4));
    }
  }

 private:
  std::uint64_t be(std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p_[off_ + i];
    off_ += size;
    return v;
  }
  // Moves the value's sign bit to bit 63 and shifts back arithmetically. For 0xfe with size 1 the
  // shift is 56 and the result is -2. Size must be 1 to 8.
  static std::uint64_t sign_extend(std::uint64_t v, std::size_t size) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * size);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v << shift) >> shift);
  }
  void push_int(NodeType type, std::uint8_t width, std::uint64_t value) {
    Node n;
    n.type = type;
    n.width = width;
    n.value = value;
    nodes_.push_back(n);
  }
  // Records where the bytes are, not the bytes: value is their offset and count their length. The
  // payload must therefore outlive the use of such a node.
  void span(NodeType type, std::uint64_t length) {
    Node n;
    n.type = type;
    n.count = static_cast<std::uint32_t>(length);
    n.value = off_;
    off_ += length;
    nodes_.push_back(n);
  }
  void ext(std::uint64_t length) {
    Node n;
    n.type = NodeType::ext;
    n.count = static_cast<std::uint32_t>(length);
    // Steps over the type byte, so value points at the data and the type is the byte just before
    // it.
    off_ += 1;
    n.value = off_;
    off_ += length;
    nodes_.push_back(n);
  }
  // Adds the container's node, then its contents in order, and finally stores the index just past
  // its last descendant, which lets a reader skip the subtree. For [1, [2]] the nodes are the
  // outer array (count 2, value 4), 1, the inner array (count 1, value 4) and 2.
  void container(NodeType type, std::uint64_t count) {
    const std::size_t index = nodes_.size();
    Node n;
    n.type = type;
    n.count = static_cast<std::uint32_t>(count);
    nodes_.push_back(n);
    // A map has a key and a value per entry. The arithmetic is in 64 bits, so doubling a 32-bit
    // count cannot wrap.
    const std::uint64_t children = type == NodeType::map ? 2 * count : count;
    for (std::uint64_t i = 0; i < children; ++i) value();
    // Can be set only now, as the number of nested nodes is not known before they are read.
    nodes_[index].value = nodes_.size();
  }

  std::span<const std::uint8_t> p_;
  NodeSink& nodes_;
  std::size_t off_ = 0;
};

}  // namespace

// checked must come from this same payload, since its value count sizes the node storage.
ValueTree::ValueTree(std::span<const std::uint8_t> payload, const PrecheckOutcome& checked)
    : payload_(payload), size_(checked.value_count) {
  Node* storage = inline_.data();
  // Small trees use the nodes inside the object and avoid an allocation; larger ones take exactly
  // the counted size on the heap.
  if (size_ > inline_nodes) {
    heap_.resize(size_);
    storage = heap_.data();
  }
  NodeSink sink(storage, size_);
  TreeBuilder(payload, sink).value();
  // May point into this object itself, so a plain memberwise copy would still refer to the
  // source's nodes.
  nodes_ = storage;
}

}  // namespace vpntolvek::tunnel_protocol
