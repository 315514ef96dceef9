/*
 * Reads and writes status records and converts overviews between the tunnel's types and the
 * pipe's. Enum values cross by their wire names, not by their numbers. Reading an overview ends in
 * the tunnel's own check: the filled record is converted to the tunnel type, and a code returned
 * by that check becomes the read error.
 */
#include "vpntolvek/desktop_protocol/status_records.hpp"

namespace vpntolvek::desktop_protocol {

json::ReadResult json_read(const json::Value& v, TransportErrorCategory& out, const json::ReadContext& ctx) {
  auto name = json::detail::read_enum_name(v, ctx);
  if (!name) return std::unexpected(std::move(name.error()));
  auto category = base::code_from_wire<TransportErrorCategory>(*name);
  if (!category) return std::unexpected(json::ReadError(json::ReadErrorKind::UnknownVariant, "unknown transport error category"));
  // The output is assigned only after both the name and the category are found, so a failed read
  // leaves it unchanged.
  out = *category;
  return {};
}

void json_write(json::Writer& w, const TransportErrorCategory& category) { w.string(base::code_wire(category)); }

DralvexOverviewReason overview_reason_from_tunnel(tunnel_protocol::DralvexOverviewReason reason) {
  // Every tunnel reason has a pipe reason of the same name; the positions differ.
  auto ours = base::code_from_wire<DralvexOverviewReason>(base::code_wire(reason));
  // The fallback gives a name without a match a valid reason instead of an empty optional.
  return ours ? *ours : DralvexOverviewReason::tolvek_unavailable;
}

OverviewWire overview_from_tunnel(const tunnel_protocol::OverviewWire& overview) {
  OverviewWire out;
  out.contract_id = overview.contract_id;
  out.policy_generation = overview.policy_generation;
  // A missing reason stays missing; it is not turned into the fallback.
  if (overview.reason) out.reason = overview_reason_from_tunnel(*overview.reason);
  out.resource = overview.resource;
  return out;
}

namespace {

// The tunnel's check looks only at whether a reason is given, so a pipe-only
// reason stands in as any tunnel reason.
tunnel_protocol::OverviewWire as_tunnel_overview(const OverviewWire& overview) {
  tunnel_protocol::OverviewWire t;
  t.contract_id = overview.contract_id;
  t.policy_generation = overview.policy_generation;
  if (overview.reason) {
    auto same = base::code_from_wire<tunnel_protocol::DralvexOverviewReason>(base::code_wire(*overview.reason));
    // Leaving the reason unset here would make the check judge the overview as one without a
    // reason.
    t.reason = same ? *same : tunnel_protocol::DralvexOverviewReason::tolvek_unavailable;
  }
  t.resource = overview.resource;
  return t;
}

}  // namespace

json::ReadResult json_read(const json::Value& v, OverviewWire& out, const json::ReadContext& ctx) {
  auto r = json::detail::read_record(v, out, ctx);
  if (!r) return r;
  // A returned code means refusal, for example "dralvex_overview_port_invalid" for port 0. The
  // converted copy serves only this check, so the record keeps its own pipe reason.
  if (auto code = tunnel_protocol::check_dralvex_overview(as_tunnel_overview(out))) {
    return std::unexpected(json::ReadError(json::ReadErrorKind::InvalidValue, std::string(*code)));
  }
  return {};
}

void json_write(json::Writer& w, const OverviewWire& overview) {
  w.begin_object();
  json::detail::write_fields(w, overview);
  w.end_object();
}

}  // namespace vpntolvek::desktop_protocol
