#pragma once
// A child starts with standard input, output and error and no other
// descriptor of ours. Sockets are opened without close-on-exec (asio's are),
// and a copy left in a child keeps a connection or a listening port alive
// after we closed it: a tunnel we ended would not end, a port we let go
// would still take connections, and a program started as a user would hold
// what a root process opened.

#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include <linux/close_range.h>

namespace vpntolvek::platform::posix {

inline constexpr int kFirstInheritedDescriptor = 3;

// For posix_spawn: after the actions that set up 0, 1 and 2. 0 or an errno value.
inline int close_inherited_descriptors(posix_spawn_file_actions_t* actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, kFirstInheritedDescriptor);
}

// In a forked child before exec (async-signal-safe): every descriptor above 2
// is closed by the exec, so that one the child still writes to until then
// (a status pipe) keeps working. 0 or an errno value.
inline int close_inherited_descriptors_on_exec() {
  return ::close_range(kFirstInheritedDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? 0 : errno;
}

}  // namespace vpntolvek::platform::posix
