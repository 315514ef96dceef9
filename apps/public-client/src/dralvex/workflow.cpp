/*
 * Runs single enrolment API calls and builds the next version of an intent. Each task awaits one
 * API call and returns its result, errors included, under the operation id it was given, so an
 * answer can be matched to the operation that started it. The functions that change an intent
 * leave their input untouched: they edit a clone, raise its revision by one and stamp it with the
 * given time, or return nothing when that step is not allowed. Storing the new version is left to
 * the caller.
 */
#include "dralvex/workflow.hpp"

#include <limits>

#include "dralvex/intent_store.hpp"

namespace vpntolvek::dralvex {

namespace {

DralvexWorkflowOutcome enrollment_outcome(base::Uuid operation_id, EnrollmentResult<EnrollmentOutcome> result) {
  return DralvexWorkflowOutcome{operation_id, workflow_reply::Enrollment{std::move(result)}};
}

// Gate for each new intent version: time may stand still but not run backwards, and the revision
// must have room to grow. With a last update at 100, a `now` of 100 passes and 99 fails. The sign
// is tested before the cast, which would otherwise turn -1 into a huge value that passes the
// comparison.
bool can_advance(const credentials::DralvexIntent& intent, std::int64_t now) {
  return now >= 0 && static_cast<std::uint64_t>(now) >= intent.updated_at_unix_seconds &&
         intent.revision < std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

asio::awaitable<DralvexWorkflowOutcome> run_create_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request) {
  auto result = co_await api->create_enrollment(std::move(request));
  co_return enrollment_outcome(operation_id, std::move(result));
}

asio::awaitable<DralvexWorkflowOutcome> run_status_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request,
                                                        std::optional<credentials::WirePollMetadata> poll,
                                                        std::int64_t now) {
  // The expiry second itself no longer counts as current: with an expiry of 1000, a `now` of 999
  // still polls and 1000 reactivates. A missing credential or a negative clock also leads to
  // reactivation.
  const bool current = poll && now >= 0 && static_cast<std::uint64_t>(now) < poll->expires_at_unix_seconds;
  if (current) {
    auto token = poll->token.clone();
    // Dropped before the await, since the parameter would otherwise keep a second copy of the
    // token in the coroutine frame for as long as the request is in flight.
    poll.reset();
    auto result = co_await api->enrollment_status(std::move(request), std::move(token));
    co_return enrollment_outcome(operation_id, std::move(result));
  }
  poll.reset();
  auto result = co_await api->reactivate_enrollment(std::move(request));
  co_return enrollment_outcome(operation_id, std::move(result));
}

asio::awaitable<DralvexWorkflowOutcome> run_exchange_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                          EnrollmentRequest request, base::SecretString poll_token) {
  auto result = co_await api->exchange_enrollment(std::move(request), std::move(poll_token));
  co_return DralvexWorkflowOutcome{operation_id, workflow_reply::Exchange{std::move(result)}};
}

asio::awaitable<DralvexWorkflowOutcome> run_cancel_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request, base::SecretString poll_token) {
  auto result = co_await api->cancel_enrollment(std::move(request), std::move(poll_token));
  co_return DralvexWorkflowOutcome{operation_id, workflow_reply::Cancel{std::move(result)}};
}

EnrollmentResult<EnrollmentRequest> enrollment_request(const credentials::DralvexIntent& intent,
                                                       const std::string& display_name) {
  return EnrollmentRequest::create(intent.intent_id, intent.endpoint_id, intent.contract_id, intent.installation_code,
                                   display_name);
}

std::optional<credentials::DralvexIntent> with_poll_credential(const credentials::DralvexIntent& intent,
                                                               const base::Uuid& enrollment_id,
                                                               const PollCredential& poll, std::int64_t now) {
  if (enrollment_id.is_nil() || poll.expires_at_unix_seconds == 0 || !can_advance(intent, now)) return std::nullopt;
  auto next = intent.clone();
  // The old token's storage is wiped as the new one replaces it.
  next.poll.reset();
  next.poll = credentials::WirePollMetadata{credentials::CanonicalId{enrollment_id}, poll.token.clone(),
                                            poll.expires_at_unix_seconds};
  next.revision += 1;
  next.updated_at_unix_seconds = static_cast<std::uint64_t>(now);
  if (!check_dralvex_intent(next, intent.endpoint_id)) return std::nullopt;
  return next;
}

std::optional<TakenPollCredential> take_poll_credential(const credentials::DralvexIntent& intent, std::int64_t now) {
  if (!intent.poll || !can_advance(intent, now)) return std::nullopt;
  // Cloned before the reset below: the caller gets the token, while the intent to be stored no
  // longer holds it.
  TakenPollCredential taken{intent.clone(), intent.poll->clone()};
  taken.intent.poll.reset();
  // A cancellation owed to the server needs the credential; without it the
  // mark would make the record invalid.
  taken.intent.pending_action.reset();
  taken.intent.revision += 1;
  taken.intent.updated_at_unix_seconds = static_cast<std::uint64_t>(now);
  return taken;
}

std::optional<credentials::DralvexIntent> marked_for_cancellation(const credentials::DralvexIntent& intent,
                                                                  std::int64_t now) {
  if (!can_advance(intent, now)) return std::nullopt;
  auto next = intent.clone();
  // The poll credential stays in the record, because run_cancel_task needs its token.
  next.pending_action = credentials::IntentPendingAction::CancelEnrollment;
  next.revision += 1;
  next.updated_at_unix_seconds = static_cast<std::uint64_t>(now);
  if (!check_dralvex_intent(next, intent.endpoint_id)) return std::nullopt;
  return next;
}

}  // namespace vpntolvek::dralvex
