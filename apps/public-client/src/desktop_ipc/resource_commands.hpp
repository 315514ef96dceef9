#pragma once
// Resource management on a desktop connection (protocol 3 on): the page of
// the managed resources, read from the management coordinator's projection,
// and the six changes, sent to the coordinator or, for pausing or deleting
// a resource that has deployments, to the resource manager as a local
// restriction. Every command gets exactly one resource event naming its
// request id; a refusal is "command_rejected" with its code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop_ipc/connection_context.hpp"
#include "resources/management_projection.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/desktop_protocol/resource_commands.hpp"

namespace vpntolvek::desktop_ipc {

using desktop_protocol::CommandErrorCode;
using desktop_protocol::ResourceDesktopCommandV3;
using desktop_protocol::ResourceDesktopEventV3;
using desktop_protocol::ResourceManagementPageV3;

// One page of the projection from item `cursor` on (at most 32 items; the
// last 32 pending operations, newest first). A cursor beyond the items, or
// other than 0 without a snapshot, is "resource_projection_stale"; an item
// the pipe cannot carry is "resource_operation_unavailable".
std::expected<ResourceManagementPageV3, CommandErrorCode> build_management_page(
    const resources::ManagementProjection& projection, std::uint32_t cursor,
    const std::optional<std::string>& namespace_configuration_url);

// Handles one command to its end for a connection of `version`. Never
// fails. Requests to the coordinator and the manager are not raced against
// the stop signal: they end when the component answers or its queue closes.
// A management page whose frame would be too large is cut to the items that
// fit, its `next_cursor` at the first left out; when not even one item
// fits, the answer is "resource_operation_unavailable". `context` must
// outlive the call.
boost::asio::awaitable<ResourceDesktopEventV3> handle_resource_command(ResourceDesktopCommandV3 command,
                                                                       const DesktopConnectionContext* context,
                                                                       std::uint16_t version);

// The management resource codes of the coordinator's and the manager's refusals.
CommandErrorCode management_error_code(resources::ResourceManagementErrorKind kind);
CommandErrorCode manager_status_code(resources::ManagerStatus status);

}  // namespace vpntolvek::desktop_ipc
