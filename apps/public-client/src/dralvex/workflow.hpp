#pragma once
// The enrolment workflow's pieces that stand apart from the observer: the
// four enrolment tasks (each one call to the enrolment API, ending with its
// outcome) and the intent changes the observer writes before acting on an
// answer. The decisions themselves run on the observer's task.
//
//   auto task = runtime.spawn(run_create_task(api, operation_id, request));
//   auto stored = with_poll_credential(intent, enrollment_id, poll, now);   // then store.update(*stored)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "credentials/dralvex_intent.hpp"
#include "dralvex/dralvex_enrollment.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::dralvex {

// The wait before the next attempt after a failure that names no delay.
inline constexpr std::chrono::seconds kWorkflowRetryDelay{15};

namespace workflow_reply {
struct Enrollment {
  EnrollmentResult<EnrollmentOutcome> result;
};
struct Cancel {
  EnrollmentResult<void> result;
};
struct Exchange {
  EnrollmentResult<IssuedDralvexCredential> result;
};
}  // namespace workflow_reply

// What a workflow task ends with, tagged with the operation it was started for.
struct DralvexWorkflowOutcome {
  base::Uuid operation_id;
  std::variant<workflow_reply::Enrollment, workflow_reply::Cancel, workflow_reply::Exchange> reply;
};

using EnrollmentApiRef = std::shared_ptr<const DralvexEnrollmentApi>;

// The four tasks. Each owns its request and its copy of the poll token.
asio::awaitable<DralvexWorkflowOutcome> run_create_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request);
// The status call while the poll credential lasts (`now` before its expiry),
// else a reactivation.
asio::awaitable<DralvexWorkflowOutcome> run_status_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request,
                                                        std::optional<credentials::WirePollMetadata> poll,
                                                        std::int64_t now);
asio::awaitable<DralvexWorkflowOutcome> run_exchange_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                          EnrollmentRequest request, base::SecretString poll_token);
asio::awaitable<DralvexWorkflowOutcome> run_cancel_task(EnrollmentApiRef api, base::Uuid operation_id,
                                                        EnrollmentRequest request, base::SecretString poll_token);

// The request of an intent, under the machine's display name.
EnrollmentResult<EnrollmentRequest> enrollment_request(const credentials::DralvexIntent& intent,
                                                       const std::string& display_name);

// The intent with `poll` as its poll credential (the old one wiped), revision
// + 1, updated now, checked; nullopt when the credential, the clock or the
// result is not acceptable.
std::optional<credentials::DralvexIntent> with_poll_credential(const credentials::DralvexIntent& intent,
                                                               const base::Uuid& enrollment_id,
                                                               const PollCredential& poll, std::int64_t now);

// The intent without its poll credential (revision + 1, updated now) and the
// credential taken out; nullopt when the clock reads before 1970 or before
// the intent's last update, or the revision cannot grow.
struct TakenPollCredential {
  credentials::DralvexIntent intent;
  credentials::WirePollMetadata poll;
};
std::optional<TakenPollCredential> take_poll_credential(const credentials::DralvexIntent& intent, std::int64_t now);

// The intent marked for cancellation at the server (revision + 1, updated now);
// nullopt when the revision cannot grow or the result is not valid.
std::optional<credentials::DralvexIntent> marked_for_cancellation(const credentials::DralvexIntent& intent,
                                                                  std::int64_t now);

}  // namespace vpntolvek::dralvex
