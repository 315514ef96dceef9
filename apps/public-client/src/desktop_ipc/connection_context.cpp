#include "desktop_ipc/connection_context.hpp"

namespace vpntolvek::desktop_ipc {

auth::AttemptOwner attempt_owner(const DesktopClientIdentity& identity) {
  auth::AttemptOwner owner;
  owner.connection_id = identity.connection_id.bytes;
  owner.pid = identity.process_id;
  owner.session_id = identity.session_id;
  return owner;
}

}  // namespace vpntolvek::desktop_ipc
