// The enrolment API replies, fed arbitrary bytes: no crash, and what the
// readers accept meets the rules the workflow relies on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/token.hpp"
#include "dralvex/dralvex_enrollment.hpp"

using namespace vpntolvek;
using namespace vpntolvek::dralvex;

// Reads one input as an enrolment, an exchange, a cancel and a retry-after reply, each
// independently of the others. The first two are read against one fixed request and time, and what
// they accept is checked. The last two only have to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1'767'225'600;
  static const auto request =
      EnrollmentRequest::create(*base::parse_canonical_uuid("11111111-1111-4111-8111-111111111111"),
                                *base::parse_canonical_uuid("22222222-2222-4222-8222-222222222222"), 123, -45, "pc")
          .value();
  if (auto outcome = read_enrollment_reply(text, request, now)) {
    // Stays null for an outcome other than Authorized or Pending, which skips the token and expiry
    // check below.
    const PollCredential* poll = nullptr;
    if (auto* a = std::get_if<outcome::Authorized>(&*outcome)) poll = &a->poll;
    if (auto* p = std::get_if<outcome::Pending>(&*outcome)) {
      poll = &p->poll;
      if (p->retry_after < std::chrono::seconds(1) || p->retry_after > std::chrono::seconds(3600)) std::abort();
    }
    // An expiry equal to now already counts as past: 1767225600 aborts, 1767225601 passes. The
    // cast is exact because now is positive.
    if (poll && (!credentials::is_canonical_token(poll->token.view()) ||
                 poll->expires_at_unix_seconds <= static_cast<std::uint64_t>(now))) {
      std::abort();
    }
  }
  if (auto issued = read_exchange_reply(text, request, now, std::chrono::steady_clock::time_point{})) {
    if (issued->credential.check() || issued->access_token.view().empty()) std::abort();
  }
  (void)read_cancel_reply(text);
  (void)read_retry_after(text);
  return 0;
}
