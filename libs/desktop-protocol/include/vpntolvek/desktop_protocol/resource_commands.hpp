/*
 * Two tagged unions describe the traffic: one holds whichever command the desktop app sends, the
 * other whichever event the agent answers with. Their alternatives are plain records, and each
 * record pairs its text keys with member pointers in a constexpr fields tuple. The variants tuple
 * of each union then ties an alternative to its tag text, so the wire form follows from these
 * tables. The request_id of a command comes back in the page and accepted events, which is how an
 * answer is matched to its request.
 */
#pragma once
// The resource half of the desktop pipe (protocol version 3 on): the desktop
// app's page request and six changes, the resource form of "create" and
// "replace", and the agent's answers and change notice.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/adjacent_tagged.hpp"
#include "vpntolvek/desktop_protocol/command_error_code.hpp"
#include "vpntolvek/desktop_protocol/desktop_commands.hpp"
#include "vpntolvek/desktop_protocol/page_records.hpp"

namespace vpntolvek::desktop_protocol {

namespace variant_types {

struct GetManagementPage {
  base::Uuid request_id;
  bool refresh = false;
  // Neither this nor cursor sets omit_when_absent, unlike description in the create form, so an
  // empty optional is still written with its key, as null.
  std::optional<std::uint64_t> expected_projection_generation;
  std::optional<std::uint32_t> cursor;
  bool operator==(const GetManagementPage&) const = default;
  static constexpr auto fields = std::tuple{
      field("request_id", &GetManagementPage::request_id), field("refresh", &GetManagementPage::refresh),
      field("expected_projection_generation", &GetManagementPage::expected_projection_generation),
      field("cursor", &GetManagementPage::cursor)};
};

// The form of a new resource.
struct ResourceCreate {
  base::Uuid request_id;
  // A new resource has no id or generation of its own yet, so the expectation is stated against
  // the namespace; replace and the lifecycle commands state theirs against the resource.
  std::uint64_t expected_namespace_generation = 0;
  std::string display_name;
  // An empty optional and an empty string are different values here: the first leaves the key out,
  // the second is written as a present but empty text.
  std::optional<std::string> description;
  std::string label;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  std::string origin_host;
  std::uint16_t origin_port = 0;
  bool operator==(const ResourceCreate&) const = default;
  static constexpr auto fields = std::tuple{
      field("request_id", &ResourceCreate::request_id),
      field("expected_namespace_generation", &ResourceCreate::expected_namespace_generation),
      field("display_name", &ResourceCreate::display_name),
      // The desktop app leaves it out when the form has none.
      field("description", &ResourceCreate::description, {.omit_when_absent = true}),
      field("label", &ResourceCreate::label),
      field("origin_scheme", &ResourceCreate::origin_scheme),
      field("origin_host", &ResourceCreate::origin_host),
      field("origin_port", &ResourceCreate::origin_port)};
};

// A new configuration for an existing resource.
struct ResourceReplace {
  base::Uuid request_id;
  base::Uuid resource_id;
  std::uint64_t expected_generation = 0;
  // Replace carries two expectations, this one and expected_generation, whereas the lifecycle
  // commands carry the generation alone.
  std::uint64_t expected_desired_revision_number = 0;
  std::string display_name;
  std::optional<std::string> description;
  std::string label;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  std::string origin_host;
  std::uint16_t origin_port = 0;
  bool operator==(const ResourceReplace&) const = default;
  static constexpr auto fields = std::tuple{
      field("request_id", &ResourceReplace::request_id),
      field("resource_id", &ResourceReplace::resource_id),
      field("expected_generation", &ResourceReplace::expected_generation),
      field("expected_desired_revision_number", &ResourceReplace::expected_desired_revision_number),
      field("display_name", &ResourceReplace::display_name),
      field("description", &ResourceReplace::description, {.omit_when_absent = true}),
      field("label", &ResourceReplace::label),
      field("origin_scheme", &ResourceReplace::origin_scheme),
      field("origin_host", &ResourceReplace::origin_host),
      field("origin_port", &ResourceReplace::origin_port)};
};

// N appears nowhere in the body. It exists to make four types out of one layout, so that the
// variant can tell pause from delete by type. Reusing a number would make two commands the same
// type, and access by type, as in std::get<Pause>, would no longer compile.
template <int N>
struct ResourceLifecycle {
  base::Uuid request_id;
  base::Uuid resource_id;
  std::uint64_t expected_generation = 0;
  bool operator==(const ResourceLifecycle&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &ResourceLifecycle::request_id),
                                            field("resource_id", &ResourceLifecycle::resource_id),
                                            field("expected_generation", &ResourceLifecycle::expected_generation)};
};

struct ManagementPageEvent {
  base::Uuid request_id;
  ResourceManagementPageV3 page;
  bool operator==(const ManagementPageEvent&) const = default;
  static constexpr auto fields =
      std::tuple{field("request_id", &ManagementPageEvent::request_id), field("page", &ManagementPageEvent::page)};
};

struct OperationAcceptedEvent {
  base::Uuid request_id;
  // One accepted command can name several operations, so a reader must not assume exactly one id.
  std::vector<base::Uuid> operation_ids;
  bool operator==(const OperationAcceptedEvent&) const = default;
  static constexpr auto fields = std::tuple{field("request_id", &OperationAcceptedEvent::request_id),
                                            field("operation_ids", &OperationAcceptedEvent::operation_ids)};
};

}  // namespace variant_types

// The numbers given to ResourceLifecycle equal the zero-based places in the variant: the page
// request, create and replace take 0 to 2, so pause is 3 and restore is 6. A new alternative needs
// an entry in both the variant and the variants tuple.
struct ResourceDesktopCommandV3 {
  using GetManagementPage = variant_types::GetManagementPage;
  using Create = variant_types::ResourceCreate;
  using Replace = variant_types::ResourceReplace;
  using Pause = variant_types::ResourceLifecycle<3>;
  using Resume = variant_types::ResourceLifecycle<4>;
  using Delete = variant_types::ResourceLifecycle<5>;
  using Restore = variant_types::ResourceLifecycle<6>;

  std::variant<GetManagementPage, Create, Replace, Pause, Resume, Delete, Restore> value{GetManagementPage{}};

  // Each alternative has a request_id member, so there is an id to return whichever command is
  // held.
  base::Uuid request_id() const;

  bool operator==(const ResourceDesktopCommandV3&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ResourceDesktopCommandV3"};
  static constexpr auto variants = std::tuple{
      base::variant_case<GetManagementPage>("get_management_page"), base::variant_case<Create>("create"),
      base::variant_case<Replace>("replace"),                       base::variant_case<Pause>("pause"),
      base::variant_case<Resume>("resume"),                         base::variant_case<Delete>("delete"),
      base::variant_case<Restore>("restore")};
};

struct ResourceDesktopEventV3 {
  using ManagementPage = variant_types::ManagementPageEvent;
  using OperationAccepted = variant_types::OperationAcceptedEvent;
  using ManagementChanged = desktop_protocol::ManagementChanged;
  using CommandRejected = variant_types::Rejected<3>;

  // A default-constructed event holds an empty ManagementPage, so code that builds an answer has
  // to assign the intended alternative and cannot treat the default as "no event".
  std::variant<ManagementPage, OperationAccepted, ManagementChanged, CommandRejected> value{ManagementPage{}};

  bool operator==(const ResourceDesktopEventV3&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ResourceDesktopEventV3"};
  static constexpr auto variants = std::tuple{base::variant_case<ManagementPage>("management_page"),
                                              base::variant_case<OperationAccepted>("operation_accepted"),
                                              base::variant_case<ManagementChanged>("management_changed"),
                                              base::variant_case<CommandRejected>("command_rejected")};
};

}  // namespace vpntolvek::desktop_protocol
