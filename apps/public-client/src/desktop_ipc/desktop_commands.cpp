/*
 * Turns one desktop command into one event. Sign-in commands and the logout go as messages to the
 * authorization coordinator, each carrying a oneshot sender for its reply, while the Dralvex
 * commands call the observer held in the context. Both paths watch the stop signal:
 * ask_coordinator does so at each of its waits, and the Dralvex work is raced against it as a
 * whole. Refusals, missing handles and lost replies all become a rejected event, so the caller has
 * no separate error path.
 */
#include "desktop_ipc/desktop_commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "auth/coordinator.hpp"
#include "vpntolvek/async/race.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/select.hpp"

namespace vpntolvek::desktop_ipc {

namespace asio = boost::asio;
using desktop_protocol::CommandErrorCode;

namespace {

DesktopEvent rejected(const base::Uuid& request_id, CommandErrorCode code) {
  return DesktopEvent{DesktopEvent::CommandRejected{request_id, code}};
}

// Stale means that the revision the client sent no longer applies, so it gets a code of its own.
// The return after the switch covers a value outside the enum's listed kinds.
CommandErrorCode dralvex_error_code(const dralvex::DralvexCommandError& error) {
  switch (error.kind()) {
    case dralvex::DralvexCommandErrorKind::Stale: return CommandErrorCode::StaleDralvexSnapshot;
    case dralvex::DralvexCommandErrorKind::Rejected: return CommandErrorCode::DralvexNotCancellable;
    case dralvex::DralvexCommandErrorKind::Unavailable: return CommandErrorCode::LifecycleUnavailable;
  }
  return CommandErrorCode::LifecycleUnavailable;
}

// The coordinator answers with the event to send; the command's request id
// names it whatever the coordinator put there.
DesktopEvent sign_in_event(const base::Uuid& request_id, auth::SignInReply reply) {
  namespace r = auth::sign_in_reply;
  // The error is translated to a protocol code here, so the coordinator's own error type does not
  // reach the client.
  if (auto* x = std::get_if<r::Rejected>(&reply)) return rejected(request_id, authorization_error_code(x->error));
  if (auto* x = std::get_if<r::Status>(&reply)) {
    return DesktopEvent{DesktopEvent::StateSnapshot{request_id, std::move(x->state)}};
  }
  if (auto* x = std::get_if<r::LoginStarted>(&reply)) {
    return DesktopEvent{DesktopEvent::LoginStarted{request_id, std::move(x->authorization_url)}};
  }
  // std::get relies on StateChanged being the only alternative left. A new kind of reply needs a
  // branch above, or this throws.
  auto& changed = std::get<r::StateChanged>(reply);
  return DesktopEvent{DesktopEvent::StateChanged{request_id, std::move(changed.state)}};
}

// Sends `request` to the coordinator and waits for the reply on `reply_rx`,
// either wait given up when the stop signal changes: nullopt then, or when
// the coordinator is gone.
template <class Reply>
asio::awaitable<std::optional<Reply>> ask_coordinator(const DesktopConnectionContext* context,
                                                      auth::CoordinatorRequest request,
                                                      async::OneshotReceiver<Reply> reply_rx,
                                                      async::WatchReceiver<bool>* stop) {
  const auth::RequestSender& requests = context->authorization.requests;
  // A place in the queue first, so that nothing is lost while waiting for room.
  auto permit = co_await auth::reserve_request(requests, *stop);
  // Without a permit nothing was sent. A failed send ends the same way, because no reply could
  // then arrive.
  if (!permit || !permit->send(std::move(request))) co_return std::nullopt;
  // Index 0 is the stop signal and index 1 the reply. When stop wins, the request has already been
  // sent, so the coordinator may still act on it; only the answer is given up.
  const std::size_t woke = co_await async::select(when_changed(*stop), when_ready(reply_rx));
  if (woke == 0) co_return std::nullopt;
  // The receiver is ready, so this does not wait for long. It can still yield nullopt if the
  // coordinator dropped its sender without answering.
  auto reply = co_await reply_rx.recv();
  co_return reply;
}

asio::awaitable<DesktopEvent> sign_in(const DesktopConnectionContext* context, std::string kind,
                                      base::Uuid request_id, DesktopClientIdentity identity,
                                      async::WatchReceiver<bool>* stop) {
  auto slot = async::Oneshot<auth::SignInReply>::create();
  auto reply_rx = std::move(slot.second);
  // The sender half of the oneshot travels inside the request and the receiver half stays here.
  // The owner recorded with the command is what later ties the sign-in to this connection.
  auth::CoordinatorRequest request{
      auth::request::SignInCommand{std::move(kind), request_id, attempt_owner(identity), std::move(slot.first)}};
  auto reply = co_await ask_coordinator(context, std::move(request), std::move(reply_rx), stop);
  if (!reply) co_return rejected(request_id, CommandErrorCode::ServiceUnavailable);
  co_return sign_in_event(request_id, std::move(*reply));
}

asio::awaitable<DesktopEvent> logout(const DesktopConnectionContext* context, base::Uuid request_id,
                                     async::WatchReceiver<bool>* stop) {
  auto slot = async::Oneshot<auth::RevocationReply>::create();
  auto reply_rx = std::move(slot.second);
  auth::CoordinatorRequest request{auth::request::LogoutStandard{std::move(slot.first)}};
  auto reply = co_await ask_coordinator(context, std::move(request), std::move(reply_rx), stop);
  if (!reply) co_return rejected(request_id, CommandErrorCode::ServiceUnavailable);
  // There are two layers to check: the outer optional says whether an answer came at all, the
  // inner result whether the coordinator agreed to the logout.
  if (!*reply) co_return rejected(request_id, authorization_error_code(reply->error()));
  // The state right after the logout was taken in hand ("finalizing").
  co_return DesktopEvent{DesktopEvent::StateSnapshot{request_id, context->authorization.state.borrow()}};
}

asio::awaitable<DesktopEvent> dralvex_status(const DesktopConnectionContext* context, base::Uuid request_id,
                                             bool refresh) {
  const auto& observer = context->dralvex;
  // A missing observer is answered with InvalidCommand here, while the lifecycle commands below
  // answer LifecycleUnavailable.
  if (!observer) co_return rejected(request_id, CommandErrorCode::InvalidCommand);
  // Without refresh the observer's present status is returned with no wait.
  if (!refresh) co_return DesktopEvent{DesktopEvent::DralvexSnapshot{request_id, observer->status()}};
  auto snapshot = co_await observer->refresh_status();
  if (!snapshot) co_return rejected(request_id, CommandErrorCode::ServiceUnavailable);
  co_return DesktopEvent{DesktopEvent::DralvexSnapshot{request_id, std::move(*snapshot)}};
}

asio::awaitable<DesktopEvent> inspect(const DesktopConnectionContext* context, base::Uuid request_id) {
  const auto& observer = context->dralvex;
  if (!observer) co_return rejected(request_id, CommandErrorCode::LifecycleUnavailable);
  // The refreshed snapshot itself is not used. It only has to succeed, so that the lifecycle read
  // afterwards is not reported when the refresh failed.
  auto snapshot = co_await observer->refresh_status();
  if (!snapshot) co_return rejected(request_id, CommandErrorCode::ServiceUnavailable);
  co_return DesktopEvent{DesktopEvent::DralvexLifecycleSnapshot{request_id, observer->lifecycle()}};
}

enum class LifecycleStep { Confirm, Cancel, Disconnect };

// The expected revision is the one the client last saw. It is handed to the observer, which can
// refuse the step as stale.
asio::awaitable<DesktopEvent> lifecycle_step(const DesktopConnectionContext* context, base::Uuid request_id,
                                             LifecycleStep step, std::uint64_t expected_revision) {
  const auto& observer = context->dralvex;
  if (!observer) co_return rejected(request_id, CommandErrorCode::LifecycleUnavailable);
  // Each step's error is copied out of its own reply, so that the three branches share one ending:
  // a rejection, or the lifecycle as it stands after the step.
  std::optional<dralvex::DralvexCommandError> failure;
  if (step == LifecycleStep::Confirm) {
    auto reply = co_await observer->confirm(expected_revision);
    if (!reply) failure = reply.error();
  } else if (step == LifecycleStep::Cancel) {
    auto reply = co_await observer->cancel(expected_revision);
    if (!reply) failure = reply.error();
  } else {
    std::optional<std::uint64_t> revision = expected_revision;
    auto reply = co_await observer->disconnect(revision);
    if (!reply) failure = reply.error();
  }
  if (failure) co_return rejected(request_id, dralvex_error_code(*failure));
  co_return DesktopEvent{DesktopEvent::DralvexLifecycleSnapshot{request_id, observer->lifecycle()}};
}

// The Dralvex commands; the observer's handle waits inside, so the whole
// of it is raced against the stop signal.
asio::awaitable<DesktopEvent> work(DesktopCommand command, const DesktopConnectionContext* context) {
  using C = DesktopCommand;
  const base::Uuid id = command.request_id();
  // The case numbers are positions in the command's variant and must follow its order. If the
  // order changed, std::get would throw for a mismatched type. The sign-in kinds and the logout
  // are handled before this function is called.
  switch (command.value.index()) {
    case 1: co_return co_await dralvex_status(context, id, std::get<C::GetDralvexStatus>(command.value).refresh);
    case 5: co_return co_await inspect(context, id);
    case 6:
      co_return co_await lifecycle_step(context, id, LifecycleStep::Confirm,
                                        std::get<C::ConfirmDralvex>(command.value).expected_revision);
    case 7:
      co_return co_await lifecycle_step(context, id, LifecycleStep::Cancel,
                                        std::get<C::CancelDralvex>(command.value).expected_revision);
    case 8:
      co_return co_await lifecycle_step(context, id, LifecycleStep::Disconnect,
                                        std::get<C::DisconnectDralvex>(command.value).expected_revision);
  }
  co_return rejected(id, CommandErrorCode::InvalidCommand);
}

}  // namespace

CommandErrorCode authorization_error_code(const auth::BrowserAuthorizationError& error) {
  // Only a CommandRejected error carries a code meant for the client; every other kind is reported
  // as ServiceUnavailable.
  if (error.kind() == auth::BrowserAuthorizationError::Kind::CommandRejected) return error.code();
  return CommandErrorCode::ServiceUnavailable;
}

asio::awaitable<DesktopEvent> handle_desktop_command(DesktopCommand command, const DesktopConnectionContext* context,
                                                     DesktopClientIdentity identity, async::WatchReceiver<bool>* stop) {
  // Copied now because the command is moved into the work below, and the rejection after the race
  // still needs the id.
  const base::Uuid id = command.request_id();
  // The waits below react to a change of the signal, so a stop that was already seen would not
  // wake them. It has to be read here first.
  if (stop->borrow() || stop->sender_gone()) co_return rejected(id, CommandErrorCode::ServiceUnavailable);
  // Indexed by the variant position: index 2 gives "begin_standard_login" and goes to sign_in,
  // while index 5 gives an empty text and falls through. The array must have an entry for every
  // alternative, in the same order.
  static constexpr std::array<std::string_view, 10> kSignInKinds{
      "get_status", "", "begin_standard_login", "reopen_login", "cancel_login", "", "", "", "", ""};
  const std::size_t index = command.value.index();
  if (!kSignInKinds[index].empty()) {
    std::string kind(kSignInKinds[index]);
    co_return co_await sign_in(context, std::move(kind), id, identity, stop);
  }
  if (std::holds_alternative<DesktopCommand::LogoutStandardAccount>(command.value)) {
    co_return co_await logout(context, id, stop);
  }
  // The observer calls take no stop signal, so the race supplies one. Index 0 of the result is the
  // finished work and index 1 the stop signal.
  auto branches = async::just(when_changed(*stop));
  auto op = work(std::move(command), context);
  auto raced = co_await async::race(std::move(op), std::move(branches), async::RaceTie::Random);
  if (raced.index() == 1) co_return rejected(id, CommandErrorCode::ServiceUnavailable);
  co_return std::move(std::get<0>(raced));
}

}  // namespace vpntolvek::desktop_ipc
