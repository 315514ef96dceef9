/*
 * Builds the owner of a browser sign-in from a client's identity, and routes log lines.
 */
#include "desktop_ipc/connection_context.hpp"

#include <utility>

#include "client_log/client_log.hpp"

namespace vpntolvek::desktop_ipc {

// The connection id keeps two connections of one process apart as owners.
auth::AttemptOwner attempt_owner(const DesktopClientIdentity& identity) {
  auth::AttemptOwner owner;
  owner.connection_id = identity.connection_id.bytes;
  owner.pid = identity.process_id;
  owner.session_id = identity.session_id;
  return owner;
}

void log_line(const DesktopConnectionContext& context, std::string line) {
  if (context.log) {
    context.log(std::move(line));
  } else {
    client_log::log_event_owned(std::move(line));
  }
}

}  // namespace vpntolvek::desktop_ipc
