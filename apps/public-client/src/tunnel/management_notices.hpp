#pragma once
// The notices a session gives the resource management coordinator without
// waiting for an answer: the control plane is unavailable, a refresh is
// wanted. None is lost to a full queue: the latest of each kind is kept and
// goes out, oldest first, as soon as there is room, and before anything else
// the session then sends the coordinator.
//
//   if (notices.post(RefreshRequested{}, requests) == async::TrySend::Closed) { /* coordinator gone */ }
//   select ... when_writable(requests) (while !notices.empty()) -> notices.offer(requests)
//   bool ok = co_await notices.deliver(requests);   // before a message of the session's own

#include <deque>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "resources/management_coordinator.hpp"

namespace vpntolvek::tunnel {

using ManagementNotice =
    std::variant<resources::management_message::ControlPlaneUnavailable, resources::management_message::RefreshRequested>;

class ManagementNotices {
 public:
  // Keeps `notice` behind the kept ones (in place of one of its kind, whose
  // news it carries) and offers them. Closed: the coordinator is gone.
  async::TrySend post(ManagementNotice notice, const resources::ManagementRequestSender& requests);
  // Offers the kept notices, oldest first, without waiting; Full leaves the
  // rest kept.
  async::TrySend offer(const resources::ManagementRequestSender& requests);
  // Sends the kept notices, waiting for room; false: the coordinator is
  // gone. Safe to cancel: a notice is let go only once it is queued.
  boost::asio::awaitable<bool> deliver(const resources::ManagementRequestSender& requests);

  bool empty() const { return kept_.empty(); }
  // The coordinator binding is gone: the notices of its session are moot.
  void clear() { kept_.clear(); }

 private:
  std::deque<ManagementNotice> kept_;
};

}  // namespace vpntolvek::tunnel
