/*
 * Performs a single GET per call and sorts each way it can fail into a kind: setup, transport,
 * status, sink or body. The caller's redirect rule is wrapped for the client, the status is
 * checked before the body is read, and then chunks go to the sink one at a time. Both callbacks
 * can answer the client only with a bool, so each leaves its real error in a slot outside itself,
 * which is read once the client call has returned.
 */
#include "update/http_release_fetcher.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>

#include "vpntolvek/net/http_client.hpp"

namespace vpntolvek::update {
namespace {

std::unexpected<FetchFailure> failure(FetchFailureKind kind, base::Error error) {
  return std::unexpected(FetchFailure{kind, std::move(error)});
}

}  // namespace

boost::asio::awaitable<std::expected<void, FetchFailure>> HttpReleaseFetcher::get(FetchRequest request,
                                                                                  FetchSink* sink) {
  // The rule's own refusal is the cause the caller shows, not the client's
  // generic "refused location".
  auto refusal = std::make_shared<std::optional<base::Error>>();
  std::function<base::Result<>(std::string_view)> rule = std::move(request.accept_redirect);
  net::RedirectPolicy policy{.max_hops = request.max_redirects,
                             .accept = [refusal, rule = std::move(rule)](const url::Url& next) {
                               // With no rule in the request this callback accepts each hop, which
                               // leaves `max_hops` as the policy's limit.
                               if (!rule) return true;
                               auto accepted = rule(next.href());
                               if (accepted) return true;
                               *refusal = std::move(accepted).error();
                               return false;
                             }};
  net::HttpClientOptions options;
  options.timeout = request.total_timeout;
  options.redirects = std::move(policy);
  auto client = net::HttpClient::create(std::move(options), *clock_);
  if (!client) co_return failure(FetchFailureKind::setup, base::Error(client.error()));

  net::HttpRequest get_request("GET", std::move(request.url));
  auto response = co_await client->send(std::move(get_request));
  if (!response) {
    if (response.error().kind() == net::HttpErrorKind::RedirectRefused && refusal->has_value()) {
      co_return failure(FetchFailureKind::transport, std::move(**refusal));
    }
    co_return failure(FetchFailureKind::transport, base::Error(response.error()));
  }
  const auto status = response->head().status;
  // A 404 ends here before a chunk reaches the sink; a status outside 400 to 599, such as 204,
  // goes on to the body read.
  if (status >= 400 && status <= 599) {
    co_return failure(FetchFailureKind::status, base::Error(fmt::format("HTTP status {}", status)));
  }

  // Named locals, not temporaries in the co_await, and no capture of the
  // coroutine's parameters: both broke g++ 12 coroutine frames.
  std::optional<base::Error> refused;
  FetchSink* const out = sink;
  // `refused` is captured by reference; it lives in the coroutine frame, so it outlasts the read
  // awaited below.
  std::function<bool(std::span<const std::uint8_t>)> deliver = [out, &refused](std::span<const std::uint8_t> chunk) {
    auto taken = out->on_chunk(chunk);
    if (taken) return true;
    refused = std::move(taken).error();
    return false;
  };
  auto read = co_await response->read_body_chunks(std::move(deliver));
  // The sink's own error is looked at before `read`, so it is reported whatever the client returns
  // for a read that the callback stopped.
  if (refused) co_return failure(FetchFailureKind::sink, std::move(*refused));
  if (!read) co_return failure(FetchFailureKind::body, base::Error(read.error()));
  co_return std::expected<void, FetchFailure>{};
}

}  // namespace vpntolvek::update
