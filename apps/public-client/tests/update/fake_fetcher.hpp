#pragma once
// A release server in memory behind the fetch interface: routes by URL with
// a status, a body sent in fixed pieces, or a redirect; every request is
// logged, so a test can tell that none was made.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "update/updater.hpp"
#include "vpntolvek/async/runtime.hpp"

namespace vpntolvek::update::testing {

struct FakeRoute {
  int status = 200;
  std::string body{};
  std::size_t chunk = 4096;
  std::optional<std::string> redirect{};  // absolute location
  std::function<void()> before_body{};    // runs once the request is answered
};

class FakeFetcher final : public ReleaseFetcher {
 public:
  std::map<std::string, FakeRoute> routes;
  std::vector<std::string> requests;

  boost::asio::awaitable<std::expected<void, FetchFailure>> get(FetchRequest request, FetchSink* sink) override {
    std::string url = request.url.href();
    for (std::size_t hops = 0;; ++hops) {
      requests.push_back(url);
      const auto it = routes.find(url);
      if (it == routes.end()) co_return std::unexpected(FetchFailure{FetchFailureKind::status, base::Error("HTTP status 404")});
      const auto& route = it->second;
      if (route.redirect) {
        if (hops + 1 > request.max_redirects) {
          co_return std::unexpected(FetchFailure{FetchFailureKind::transport, base::Error("too many redirects")});
        }
        if (auto ok = request.accept_redirect(*route.redirect); !ok) {
          co_return std::unexpected(FetchFailure{FetchFailureKind::transport, std::move(ok).error()});
        }
        url = *route.redirect;
        continue;
      }
      if (route.status >= 400) {
        co_return std::unexpected(
            FetchFailure{FetchFailureKind::status, base::Error(fmt::format("HTTP status {}", route.status))});
      }
      if (route.before_body) route.before_body();
      for (std::size_t at = 0; at < route.body.size(); at += route.chunk) {
        const auto piece = std::string_view(route.body).substr(at, route.chunk);
        auto taken = sink->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        if (!taken) co_return std::unexpected(FetchFailure{FetchFailureKind::sink, std::move(taken).error()});
      }
      co_return std::expected<void, FetchFailure>{};
    }
  }
};

// Runs one update coroutine to its end on a runtime of its own.
template <class T>
T run_to_end(boost::asio::awaitable<T> op) {
  async::Runtime runtime;
  auto result = runtime.block_on(std::move(op));
  return std::move(result).value();
}

}  // namespace vpntolvek::update::testing
