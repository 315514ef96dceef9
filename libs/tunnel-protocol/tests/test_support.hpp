/*
 * Supplies tests with input of three kinds: bytes put together by hand, random records and fixed
 * samples. Raw appends encoded pieces to one buffer and returns itself, so a payload reads as a
 * chain of calls in wire order. Generator walks a record's described fields and calls itself for
 * nested types, drawing from one random engine, so the order of calls decides the values. The
 * sample functions build on each other, from small records up to a list of whole messages, and
 * share a few fixed ids.
 */
#pragma once
// Helpers of the tunnel protocol tests: hex, payload builders, a seeded
// random generator of every described record, and valid sample messages.

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"
#include "vpntolvek/tunnel_protocol/msgpack_records.hpp"

namespace vpntolvek::tunnel_protocol::testing {

using Bytes = std::vector<std::uint8_t>;

// Gives lower-case pairs with one space between them: 0x0a, 0xff becomes "0a ff", and empty input
// gives an empty string. from_hex reads this form back.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Characters other than 0-9 and a-f are skipped, so spaces may stand anywhere, but digits must be
// in lower case. A last digit without a partner adds no byte.
inline Bytes from_hex(std::string_view text) {
  Bytes out;
  // Holds the high digit until its partner arrives; -1 means none is waiting. Zero could not serve
  // as the mark, being a valid digit.
  int nibble = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "a5" the waiting digit is 10 and v is 5, giving 10 * 16 + 5 = 165, which is 0xa5.
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// A tiny builder of raw MessagePack, for payloads in forms the writer never
// produces (maps, bins, wide integers).
class Raw {
 public:
  Raw& byte(std::uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  // Takes hex text as from_hex does, so the bytes can be grouped with spaces.
  Raw& bytes(std::string_view hex_text) {
    const Bytes b = from_hex(hex_text);
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // The header depends on the length in bytes, not characters: 3 gives a3, 40 gives d9 28, and 300
  // gives da 01 2c. The length must fit in 16 bits.
  Raw& str(std::string_view s) {
    if (s.size() < 32) {
      byte(static_cast<std::uint8_t>(0xa0 | s.size()));
    } else if (s.size() <= 0xff) {
      byte(0xd9).byte(static_cast<std::uint8_t>(s.size()));
    } else {
      byte(0xda).byte(static_cast<std::uint8_t>(s.size() >> 8)).byte(static_cast<std::uint8_t>(s.size()));
    }
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the form with a one-byte length, so s may hold at most 255 bytes.
  Raw& bin(std::string_view s) {
    byte(0xc4).byte(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  // Takes the shortest form up to 0xffff and then goes straight to the 64-bit one, without using
  // the 32-bit form. So 70000 becomes cf 00 00 00 00 00 01 11 70.
  Raw& uint(std::uint64_t v) {
    if (v < 128) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return byte(0xcc).byte(static_cast<std::uint8_t>(v));
    if (v <= 0xffff) return byte(0xcd).byte(static_cast<std::uint8_t>(v >> 8)).byte(static_cast<std::uint8_t>(v));
    byte(0xcf);
    // MessagePack puts the high byte first, so the shift runs from 56 down to 0.
    for (int i = 7; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& nil() { return byte(0xc0); }
  Raw& boolean(bool b) { return byte(b ? 0xc3 : 0xc2); }
  // Writes the header alone; the caller must add n elements after it. A count of 3 gives 93, and
  // 20 gives dc 00 14. The count must fit in 16 bits.
  Raw& array(std::uint32_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
    return byte(0xdc).byte(static_cast<std::uint8_t>(n >> 8)).byte(static_cast<std::uint8_t>(n));
  }
  // Here n counts pairs, so 2 * n values must follow, each key before its value.
  Raw& map(std::uint32_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
    return byte(0xde).byte(static_cast<std::uint8_t>(n >> 8)).byte(static_cast<std::uint8_t>(n));
  }
  // Another Raw can be passed directly, through its conversion to a span. The bytes must not be
  // this builder's own, since a vector cannot insert a range of itself.
  Raw& append(std::span<const std::uint8_t> more) {
    out_.insert(out_.end(), more.begin(), more.end());
    return *this;
  }
  const Bytes& get() const { return out_; }
  // The span views out_ without owning it: it must not outlive the builder, and a later append may
  // move the bytes away from it.
  operator std::span<const std::uint8_t>() const { return out_; }  // NOLINT

 private:
  Bytes out_;
};

// Makes a plain copy that no longer depends on b.
inline Bytes to_bytes(const base::SecretBytes& b) { return Bytes(b.bytes().begin(), b.bytes().end()); }

// ------------------------------------------------------ random values

class Generator {
 public:
  // One seed with the same order of calls repeats the engine's draws. The distributions are left
  // to the standard library, so values may differ between platforms.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps around for zero.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  std::uint64_t number() {
    // Every integer form: fixint, 8, 16, 32 and 64 bits.
    static constexpr std::uint64_t tops[] = {127, 255, 65535, 0xffffffffu, ~std::uint64_t{0}};
    // The upper bound is drawn first, then the value below it. A single draw over 64 bits would
    // hardly ever give a number small enough for the short forms.
    return std::uniform_int_distribution<std::uint64_t>(0, tops[below(5)])(rng_);
  }

  std::string text() {
    // Some pieces take two, three or four bytes in UTF-8, so the byte length can exceed the number
    // of pieces.
    static const char* pieces[] = {"a", "Z", "0", " ", "-", "é", "ß", "€", "😀", "\t", "x"};
    std::string s;
    // One string in four has up to 39 pieces and the others up to 7, so lengths fall on both sides
    // of the 32-byte header limit. Zero is possible in both cases.
    const std::size_t n = below(4) == 0 ? below(40) : below(8);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  template <class T>
  void fill(T& v);

 private:
  // Visits the fields in the order of the record's description and hands each to fill, which comes
  // back here for nested records.
  template <class R>
  void fill_fields(R& r) {
    base::for_each_field<R>([&](const auto& f) { fill(f.get(r)); });
  }

  std::mt19937_64 rng_;
};

// Picks a branch by type while compiling, and what matches none is treated as a record with
// described fields. bool is tested before the unsigned numbers because C++ counts it among the
// unsigned integral types.
template <class T>
void Generator::fill(T& v) {
  if constexpr (std::same_as<T, bool>) {
    v = coin();
  } else if constexpr (mp::Unsigned<T>) {
    // A narrower type keeps the low bits: 300 becomes 44 in eight bits.
    v = static_cast<T>(number());
  } else if constexpr (std::same_as<T, std::int64_t>) {
    v = static_cast<std::int64_t>(number()) * (coin() ? -1 : 1);
  } else if constexpr (std::same_as<T, std::string>) {
    v = text();
  } else if constexpr (std::same_as<T, base::SecretString>) {
    v = base::SecretString(text());
  } else if constexpr (std::same_as<T, StreamBytes>) {
    // Draws 0 to 299 bytes, so both empty payloads and ones longer than 255 bytes occur.
    std::vector<std::uint8_t> bytes(below(300));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
    v = StreamBytes(bytes.begin(), bytes.end());
  } else if constexpr (mp::is_optional<T>::value) {
    if (coin()) {
      fill(v.emplace());
    } else {
      v.reset();
    }
  } else if constexpr (mp::is_vector<T>::value) {
    // Clearing first makes the resize create fresh elements instead of keeping old ones. The list
    // gets 0 to 3 of them.
    v.clear();
    v.resize(below(4));
    for (auto& e : v) fill(e);
  } else if constexpr (mp::is_box<T>::value) {
    fill(*v);
  } else if constexpr (base::CodedEnum<T>) {
    // Drawing from the table, not from the underlying integer, gives values that have a wire name.
    // The table must not be empty.
    const auto table = code_table(T{});
    v = table[below(table.size())].value;
  } else if constexpr (base::TaggedRecord<T>) {
    // Each alternative is equally likely, however many fields it has.
    const std::size_t index = below(base::variant_count<T>());
    mp::with_variant(v, index, [&](auto& alt) {
      fill_fields(alt);
      return true;
    });
  } else {
    // Random values go in first, because the adjustments for an overview overwrite some of them
    // and depend on which optionals were filled.
    fill_fields(v);
    if constexpr (std::same_as<T, OverviewWire>) {
      // Keep the overview readable: it is checked while it is read.
      v.contract_id = 2 + below(1000);
      if (v.resource) {
        // This id is not drawn from rng_, so the seed does not fix it.
        v.resource->resource_id = base::Uuid::random_v4().canonical();
        // A resource with an address gets the available status and no reason. Without an address,
        // both keep their random values.
        if (v.resource->address) {
          v.reason.reset();
          v.resource->status = DralvexBaseResourceStatus::available;
          std::visit(
              [&](auto& a) {
                a.host = "node-" + std::to_string(below(99)) + ".example";
                // Alternatives without a port skip this at compile time. Adding 1 gives 1 to
                // 65535, which leaves out port 0.
                if constexpr (requires { a.port; }) a.port = static_cast<std::uint16_t>(1 + below(65535));
              },
              v.resource->address->value);
        }
      }
    }
  }
}

// ------------------------------------------------------ valid samples

// The frame size limit most cases encode and decode under.
inline constexpr std::size_t mib = 1'048'576;

// Two different ids in version 4 form, used in turn so that swapping neighbouring id fields
// changes a record.
inline constexpr std::string_view uuid_a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr std::string_view uuid_b = "9a5c3f1e-2b4d-4e6f-8a1b-3c5d7e9f0a2b";
// Sixteen hex digits repeated four times, 64 characters in all.
inline constexpr std::string_view token64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The values follow the order of the members. The numbers 3, 4 and 5 differ so that an exchange
// between them shows.
inline ResourceDesiredStateItem sample_desired_item() {
  return ResourceDesiredStateItem{std::string(uuid_a), 3, std::string(uuid_b), 4, std::string(uuid_a), 5,
                                  ResourceIntent::active, ResourceOriginScheme::https,
                                  ResourceOriginHostKind::ipv4_private, "10.0.0.5", 8443, ResourceAccessMode::open};
}

inline ResourceManagementConfiguration sample_configuration() {
  return ResourceManagementConfiguration{std::string(uuid_a), 12, "my label", ResourceOriginScheme::https,
                                         "192.168.1.10", 8443, ResourceAccessMode::open};
}

// The fourth decision is a refusal with a reason and the others are allowed without one, so both
// forms occur in a single record.
inline ResourceManagementActions sample_actions() {
  const ResourceManagementActionDecision allowed{true, std::nullopt};
  return ResourceManagementActions{allowed, allowed, allowed, {false, "locked"}, allowed, allowed};
}

// Members are set by name here, and those not mentioned keep the value they were constructed with.
inline ResourceManagementItem sample_item() {
  ResourceManagementItem item;
  item.resource_id = uuid_a;
  item.display_name = "Intranet";
  item.intent = "active";
  item.generation = 7;
  // The desired revision is one ahead of the current one, although both configurations below come
  // from the same sample.
  item.desired_revision_number = 2;
  item.current_revision_number = 1;
  item.public_host = "intranet.example";
  item.current_configuration = sample_configuration();
  item.desired_configuration = sample_configuration();
  item.current_deployment =
      ResourceManagementDeployment{std::string(uuid_b), 4, "active", "accepted", std::nullopt, "ok",
                                   std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"};
  item.publication = ResourceManagementPublication{"published", std::nullopt, std::nullopt, "yesterday", std::nullopt};
  item.policy = ResourceManagementPolicy{"allowed", std::nullopt, 9};
  item.restriction =
      ResourceManagementRestriction{std::string(uuid_b), ResourceRestrictionAction::pause, "pending", 7, "now",
                                    std::nullopt};
  item.actions = sample_actions();
  item.created_at = "2026-01-01T00:00:00Z";
  item.updated_at = "2026-01-02T00:00:00Z";
  item.description = "A resource";
  return item;
}

// Holds a single item, enough to take the nested records through a page.
inline ResourceManagementSnapshotPage sample_page() {
  ResourceManagementSnapshotPage page;
  page.snapshot_token = token64;
  page.subject = ResourceManagementSubject{ResourceManagementSubjectKind::standard_account, std::string(uuid_a),
                                           std::string(uuid_b), std::string(uuid_a)};
  page.namespace_ = ResourceManagementNamespace{3, std::nullopt, 4, std::nullopt, "ns", std::nullopt};
  page.create_action = {true, std::nullopt};
  page.items = {sample_item()};
  page.generated_at = "2026-01-03T00:00:00Z";
  return page;
}

// Pairs an address with the available status and an empty optional before the resource, in line
// with what Generator::fill does for addressed resources.
inline OverviewWire sample_overview() {
  return OverviewWire{
      5, 6, std::nullopt,
      DralvexBaseResourceV1{std::string(uuid_a), DralvexBaseResourceStatus::available,
                            DralvexPublicAddressV1{DralvexPublicAddressV1::Tcp{"app.example", 443}}}};
}

// One valid message of every kind, in kind order.
inline std::vector<TunnelMessage> sample_messages() {
  using M = TunnelMessage;
  // A new kind belongs at its own place in this order, not simply at the end. Each message starts
  // with the value 1.
  std::vector<TunnelMessage> out;
  out.push_back({M::ClientHello{1, base::SecretString("tok"), "1.2.3", {"state_invalidation.v1"}, std::nullopt}});
  out.push_back({M::ServerWelcome{1, "conn", true, std::nullopt, 15000, {"dralvex_base"}}});
  out.push_back({M::ServerReject{1, ServerRejectCode::auth_failed, "no"}});
  out.push_back({M::StreamOpen{1, 5, 443, 65536}});
  out.push_back({M::ResourceStreamOpen{1, 6, std::string(uuid_a), std::string(uuid_b), 2, std::string(uuid_a), 3,
                                       1024}});
  // A refused open, so the error code and text are both present.
  out.push_back({M::StreamOpenResult{1, 5, false, StreamErrorCode::forbidden, "denied", 1024}});
  out.push_back({M::StreamData{1, 5, {1, 2, 3}}});
  out.push_back({M::StreamWindowUpdate{1, 5, 4096}});
  out.push_back({M::StreamFlush{1, 5}});
  out.push_back({M::StreamClose{1, 5, "done"}});
  // The optional is left empty here, while the close above fills its own; both forms are thus
  // covered.
  out.push_back({M::StreamReset{1, 5, std::nullopt}});
  out.push_back({M::TunnelError{1, std::nullopt, StreamErrorCode::internal_error, "oops"}});
  // The negative number takes a signed field through the codec.
  out.push_back({M::DralvexObservation{1, 9, {DralvexObservationStatus::Activated{2, -5}}}});
  out.push_back({M::DralvexObservationAck{1, 9}});
  out.push_back({M::DralvexPolicyStatus{1, 3, DralvexPolicyDisposition::restrict, DralvexPolicyReason::quarantined}});
  out.push_back({M::DralvexOverviewStatus{1, 4, sample_overview(), true}});
  out.push_back({M::ResourceDesiredStatePageRequest{1, std::nullopt, std::nullopt}});
  out.push_back({M::ResourceDesiredStatePage{1, std::string(token64), {sample_desired_item()}, "next"}});
  out.push_back({M::ResourceAgentAck{1, std::string(token64), std::string(uuid_a), std::string(uuid_b), 4,
                                     std::string(uuid_a), {ResourceAckDisposition::Rejected{
                                                              ResourceAckRejectCode::unsupported_access_mode}}}});
  out.push_back({M::ResourceAgentAckResult{1, std::string(uuid_a), std::string(uuid_b),
                                           ResourceAckResultOutcome::forbidden}});
  out.push_back({M::ResourceRestrictionBatch{
      1, {ResourceRestrictionOperation{std::string(uuid_a), std::string(uuid_b), 1, std::string(uuid_a), 2,
                                       std::string(uuid_b), 3, ResourceRestrictionAction::delete_}}}});
  out.push_back({M::ResourceRestrictionBatchResult{
      1, {ResourceRestrictionResult{std::string(uuid_a), ResourceRestrictionOutcome::retryable}}}});
  out.push_back({M::ResourceManagementSnapshotRequest{1, std::string(uuid_a), std::nullopt, std::nullopt, 32}});
  // The page is wrapped in a Box, as this message holds it that way and not as a direct member.
  out.push_back({M::ResourceManagementSnapshotPage{1, std::string(uuid_a), Box(sample_page())}});
  out.push_back({M::ResourceManagementRequestError{1, std::string(uuid_a), "unavailable"}});
  out.push_back({M::ResourceManagementMutationRequest{
      1, std::string(uuid_a),
      {ResourceManagementMutation::Create{std::string(uuid_b), 3, "name", "label", ResourceOriginScheme::tcp,
                                          "127.0.0.1", 22, std::nullopt}}}});
  out.push_back({M::ResourceManagementMutationResult{1, std::string(uuid_a), std::string(uuid_b),
                                                     ResourceManagementMutationOutcome::applied, "ok",
                                                     std::string(uuid_a), 8, false}});
  out.push_back({M::ResourceManagementReceiptRequest{1, std::string(uuid_a), std::string(uuid_b)}});
  // With not_found there is no result to report, so the four optionals after it stay empty.
  out.push_back({M::ResourceManagementReceiptResult{1, std::string(uuid_a), std::string(uuid_b),
                                                    ResourceManagementReceiptOutcome::not_found, std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt}});
  out.push_back({M::StateInvalidated{1, StateInvalidationScope::all}});
  return out;
}

}  // namespace vpntolvek::tunnel_protocol::testing
