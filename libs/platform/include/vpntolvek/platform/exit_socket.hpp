#pragma once
// The client end of a desktop process's exit socket: a SOCK_SEQPACKET
// socket in that user's runtime folder on which the process takes one exit
// request and answers with one acknowledgement. The server is checked to be
// exactly the expected process, user and audit session before a byte is
// written; one read of one byte more than the answer tells a whole answer
// from a longer one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

enum class ExitExchangeFailure {
  NotFound,          // no socket there, or nobody listening (ENOENT, ECONNREFUSED)
  ConnectFailed,     // any other connect failure; EAGAIN (backlog full) among them
  ServerQueryFailed, // the server's credentials or session could not be read
  IdentityMismatch,  // the server is another process, user or session
  WriteFailed,
  ReadFailed,
  BadAck,            // anything but the exact answer, an early close included
  DeadlineElapsed,
};

struct ExitExchangeError {
  ExitExchangeFailure kind;
  std::optional<SystemError> reason;
};

struct ExitExchangeRequest {
  std::filesystem::path socket;
  pid_t server_pid = 0;
  std::uint32_t server_session = 0;
  uid_t server_uid = 0;
  std::span<const std::uint8_t> request;
  std::span<const std::uint8_t> answer;
  // The time left before the caller's deadline; the exchange gives up when
  // it reaches zero (looked at between waits of at most 20 ms).
  std::function<std::chrono::nanoseconds()> time_left;
};

std::expected<void, ExitExchangeError> exchange_exit_request(const ExitExchangeRequest& request);

}  // namespace vpntolvek::platform
