/*
 * Defines the two messages that pass between the app and the agent, each a std::variant of small
 * payload records with a tuple of wire names beside it. On reading, json_read in
 * adjacent_tagged.hpp turns the tag into a position, fills a fresh record of that position's type
 * and stores it in the std::variant at the same position, so both lists must keep one order. Most
 * commands share two record templates and differ as types only by a number.
 */
#pragma once
// The desktop app's commands about status, the standard sign-in and the
// Dralvex enrolment, and the agent's events. Both are adjacently tagged
// ("type", then "payload"); payloads are closed records read from objects
// only, every listed field required and none null except the optional
// `request_id` of the two pushed events.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/adjacent_tagged.hpp"
#include "vpntolvek/desktop_protocol/command_error_code.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"

namespace vpntolvek::desktop_protocol {

namespace variant_types {

// N has no part in the layout; it gives commands with the same single field different types. With
// one shared type, swapping the entries of begin_standard_login and reopen_login in
// DesktopCommand::variants would still compile, and a reader would store one command as the other.
// The number used is the command's position in the std::variant.
template <int N>
struct RequestOnly {
  base::Uuid request_id;
  bool operator==(const RequestOnly&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &RequestOnly::request_id)};
};

struct GetDralvexStatus {
  base::Uuid request_id;
  // The default serves values built in code; in JSON the key must be there even when it is false.
  bool refresh = false;
  bool operator==(const GetDralvexStatus&) const = default;
  static constexpr auto fields =
      std::tuple{field("request_id", &GetDralvexStatus::request_id), field("refresh", &GetDralvexStatus::refresh)};
};

// N separates confirm, cancel and disconnect as in RequestOnly, here with 6, 7 and 8.
template <int N>
struct RevisionCommand {
  base::Uuid request_id;
  // Not optional, so 0 reads as an ordinary revision and not as "none given"; whoever builds the
  // command has to set it.
  std::uint64_t expected_revision = 0;
  bool operator==(const RevisionCommand&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &RevisionCommand::request_id),
                                            field("expected_revision", &RevisionCommand::expected_revision)};
};

// StateChanged is the one use here, with 5 for its position in DesktopEvent. Only the optional id
// sets its fields apart from those of StateSnapshotEvent.
template <int N>
struct StateEvent {
  // Absent (written null) on a pushed event.
  std::optional<base::Uuid> request_id;
  ServiceAuthState state;
  bool operator==(const StateEvent&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &StateEvent::request_id), field("state", &StateEvent::state)};
};

// The id is a plain Uuid and cannot be null, so a state sent without a request has to go out as
// StateChanged.
struct StateSnapshotEvent {
  base::Uuid request_id;
  ServiceAuthState state;
  bool operator==(const StateSnapshotEvent&) const = default;
  static constexpr auto fields =
      std::tuple{field("request_id", &StateSnapshotEvent::request_id), field("state", &StateSnapshotEvent::state)};
};

struct DralvexSnapshotEvent {
  base::Uuid request_id;
  DralvexSnapshot snapshot;
  bool operator==(const DralvexSnapshotEvent&) const = default;
  static constexpr auto fields =
      std::tuple{field("request_id", &DralvexSnapshotEvent::request_id), field("snapshot", &DralvexSnapshotEvent::snapshot)};
};

struct LifecycleSnapshotEvent {
  base::Uuid request_id;
  DralvexLifecycleSnapshot snapshot;
  bool operator==(const LifecycleSnapshotEvent&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &LifecycleSnapshotEvent::request_id),
                                            field("snapshot", &LifecycleSnapshotEvent::snapshot)};
};

// Has the fields of LifecycleSnapshotEvent but a nullable id. The null is written out, because the
// field is listed without an omit option.
struct LifecycleChangedEvent {
  std::optional<base::Uuid> request_id;
  DralvexLifecycleSnapshot snapshot;
  bool operator==(const LifecycleChangedEvent&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &LifecycleChangedEvent::request_id),
                                            field("snapshot", &LifecycleChangedEvent::snapshot)};
};

struct LoginStartedEvent {
  base::Uuid request_id;
  // An absolute URL of any scheme; a reader refuses anything else.
  std::string authorization_url;
  bool operator==(const LoginStartedEvent&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &LoginStartedEvent::request_id),
                                            field("authorization_url", &LoginStartedEvent::authorization_url)};
};
// The event has its own hooks because a std::string member by itself accepts any text, while the
// URL rule needs a check. They stand in the event's namespace, where argument-dependent lookup can
// find them.
json::ReadResult json_read(const json::Value& v, LoginStartedEvent& out, const json::ReadContext& ctx);
void json_write(json::Writer& w, const LoginStartedEvent& event);

template <int N>
struct Rejected {
  base::Uuid request_id;
  // A rejection built without a code says "service_unavailable", the enumerator with value 4, not
  // the first one.
  CommandErrorCode code = CommandErrorCode::ServiceUnavailable;
  bool operator==(const Rejected&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &Rejected::request_id), field("code", &Rejected::code)};
};

}  // namespace variant_types

// Every alternative has fields, so the reader's branch for variants without fields never applies:
// {"type":"get_status"} alone fails for want of "payload".
struct DesktopCommand {
  using GetStatus = variant_types::RequestOnly<0>;
  using GetDralvexStatus = variant_types::GetDralvexStatus;
  using BeginStandardLogin = variant_types::RequestOnly<2>;
  using ReopenLogin = variant_types::RequestOnly<3>;
  using CancelLogin = variant_types::RequestOnly<4>;
  using InspectDralvex = variant_types::RequestOnly<5>;
  using ConfirmDralvex = variant_types::RevisionCommand<6>;
  using CancelDralvex = variant_types::RevisionCommand<7>;
  using DisconnectDralvex = variant_types::RevisionCommand<8>;
  using LogoutStandardAccount = variant_types::RequestOnly<9>;

  // The default is a GetStatus whose id nobody has set, so the id must be filled in before the
  // command is sent.
  std::variant<GetStatus, GetDralvexStatus, BeginStandardLogin, ReopenLogin, CancelLogin, InspectDralvex,
               ConfirmDralvex, CancelDralvex, DisconnectDralvex, LogoutStandardAccount>
      value{GetStatus{}};

  // The request id every variant carries.
  base::Uuid request_id() const;

  // Equal only when the same alternative is active and its fields match: a ConfirmDralvex and a
  // CancelDralvex with the same id and revision differ.
  bool operator==(const DesktopCommand&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "DesktopCommand"};
  // Entry K must name the type at position K of the std::variant, because the reader takes the
  // record type and the wire name from here and then emplaces at K. For example, "confirm_dralvex"
  // is found at 6, so a RevisionCommand<6> is read and stored at 6.
  static constexpr auto variants = std::tuple{base::variant_case<GetStatus>("get_status"),
                                              base::variant_case<GetDralvexStatus>("get_dralvex_status"),
                                              base::variant_case<BeginStandardLogin>("begin_standard_login"),
                                              base::variant_case<ReopenLogin>("reopen_login"),
                                              base::variant_case<CancelLogin>("cancel_login"),
                                              base::variant_case<InspectDralvex>("inspect_dralvex"),
                                              base::variant_case<ConfirmDralvex>("confirm_dralvex"),
                                              base::variant_case<CancelDralvex>("cancel_dralvex"),
                                              base::variant_case<DisconnectDralvex>("disconnect_dralvex"),
                                              base::variant_case<LogoutStandardAccount>("logout_standard_account")};
};

// Inside this struct the aliases DralvexSnapshot and DralvexLifecycleSnapshot hide the records of
// the same names and mean the events that carry them. Code here that wants a record must qualify
// its name.
struct DesktopEvent {
  using StateSnapshot = variant_types::StateSnapshotEvent;
  using DralvexSnapshot = variant_types::DralvexSnapshotEvent;
  using DralvexLifecycleSnapshot = variant_types::LifecycleSnapshotEvent;
  using DralvexStateChanged = variant_types::LifecycleChangedEvent;
  using LoginStarted = variant_types::LoginStartedEvent;
  using StateChanged = variant_types::StateEvent<5>;
  using CommandRejected = variant_types::Rejected<6>;

  std::variant<StateSnapshot, DralvexSnapshot, DralvexLifecycleSnapshot, DralvexStateChanged, LoginStarted,
               StateChanged, CommandRejected>
      value{StateSnapshot{}};

  bool operator==(const DesktopEvent&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "DesktopEvent"};
  // The position rule of DesktopCommand holds here too: "command_rejected" gives index 6 and so
  // Rejected<6>. A new event goes at the same place in both lists.
  static constexpr auto variants = std::tuple{
      base::variant_case<StateSnapshot>("state_snapshot"),
      base::variant_case<DralvexSnapshot>("dralvex_snapshot"),
      base::variant_case<DralvexLifecycleSnapshot>("dralvex_lifecycle_snapshot"),
      base::variant_case<DralvexStateChanged>("dralvex_state_changed"),
      base::variant_case<LoginStarted>("login_started"),
      base::variant_case<StateChanged>("state_changed"),
      base::variant_case<CommandRejected>("command_rejected")};
};

}  // namespace vpntolvek::desktop_protocol
