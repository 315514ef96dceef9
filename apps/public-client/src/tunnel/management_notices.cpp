/*
 * Empties one deque of waiting notices from the front, either without waiting or by suspending
 * until the coordinator's queue has room. What a full queue leaves behind stays in the deque, so a
 * later call resumes there.
 */
#include "tunnel/management_notices.hpp"

#include <algorithm>

// g++ 12 takes inlined coroutine frames for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {

namespace {

resources::ResourceManagementMessage message_of(const ManagementNotice& notice) {
  return std::visit([](const auto& n) { return resources::ResourceManagementMessage{n}; }, notice);
}

}  // namespace

async::TrySend ManagementNotices::post(ManagementNotice notice, const resources::ManagementRequestSender& requests) {
  // Matching on the variant index leaves at most one notice per kind. With A, B kept, posting A
  // again gives B, A.
  std::erase_if(kept_, [&](const ManagementNotice& k) { return k.index() == notice.index(); });
  kept_.push_back(std::move(notice));
  return offer(requests);
}

async::TrySend ManagementNotices::offer(const resources::ManagementRequestSender& requests) {
  while (!kept_.empty()) {
    auto permit = requests.try_reserve();
    if (!permit) return requests.is_closed() ? async::TrySend::Closed : async::TrySend::Full;
    permit->send(message_of(kept_.front()));
    kept_.pop_front();
  }
  return async::TrySend::Sent;
}

boost::asio::awaitable<bool> ManagementNotices::deliver(const resources::ManagementRequestSender& requests) {
  while (!kept_.empty()) {
    // The wait comes before the front is read or popped, so cancelling it leaves the deque
    // untouched.
    auto permit = co_await requests.reserve();
    if (!permit) co_return false;
    permit->send(message_of(kept_.front()));
    kept_.pop_front();
  }
  co_return true;
}

}  // namespace vpntolvek::tunnel
