#pragma once
// The release fetcher of the agent and the updater: one GET through the
// libs/net HTTP client per request, a client of its own for each (its one
// setting is the request's total time limit, connecting to the last body
// byte), redirects offered to the request's rule, the body handed to the
// sink piece by piece as it arrives (never held whole).
//
//   update::HttpReleaseFetcher fetcher(async::real_clock());
//   co_await run_update_check(settings, paths, &fetcher);

#include "update/updater.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::update {

class HttpReleaseFetcher final : public ReleaseFetcher {
 public:
  // `clock` must outlive every fetch.
  explicit HttpReleaseFetcher(const async::Clock& clock) : clock_(&clock) {}

  boost::asio::awaitable<std::expected<void, FetchFailure>> get(FetchRequest request, FetchSink* sink) override;

 private:
  const async::Clock* clock_;
};

}  // namespace vpntolvek::update
