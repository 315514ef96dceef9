/*
 * Sends one GET of "/" to an origin and reports the size of the header block that came back. A
 * single HTTP client is kept under a mutex and handed out as a copy, so the lock covers only
 * choosing or building it and probes can wait on the network side by side.
 */
#include "resources/http_origin_prober.hpp"

#include <fmt/format.h>

#include "resources/health_probes.hpp"

namespace vpntolvek::resources {

std::optional<net::HttpClient> HttpOriginProber::client_for(const async::Clock& clock,
                                                            std::chrono::milliseconds connect_timeout) {
  std::lock_guard lock(mutex_);
  // The clock is compared by address, so an equal clock at another address causes a rebuild.
  if (client_ && client_clock_ == &clock && client_connect_timeout_ == connect_timeout) return client_;
  net::HttpClientOptions options;
  options.timeout = request_timeout_;
  options.connect_timeout = connect_timeout;
  options.header_limit = kProbeHeadLimit;
  auto built = net::HttpClient::create(std::move(options), clock);
  // The members are assigned only after a successful build, so a failure leaves the earlier client
  // and its settings paired.
  if (!built) return std::nullopt;
  client_ = std::move(*built);
  client_clock_ = &clock;
  client_connect_timeout_ = connect_timeout;
  return client_;
}

asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> HttpOriginProber::get(
    const OriginAddress& origin, const async::Clock& clock, std::chrono::milliseconds connect_timeout) {
  // A copy shares the built client; it stays alive for this probe whatever happens to ours.
  const auto client = client_for(clock, connect_timeout);
  if (!client) co_return std::unexpected(ProbeFailure::ClientUnavailable);

  const bool secure = origin.scheme == ResourceOriginScheme::https;
  const std::string authority = fmt::format("{}:{}", origin.ip_text(), origin.port);
  auto url = url::Url::parse(fmt::format("{}://{}/", secure ? "https" : "http", authority));
  // Reported like a missing client, since no request was sent and the origin was not at fault.
  if (!url) co_return std::unexpected(ProbeFailure::ClientUnavailable);
  net::HttpRequest request("GET", std::move(*url));
  // The port is always written, the default one too.
  request.headers.push_back({"Host", base::SecretString(authority)});

  auto response = co_await client->send(std::move(request));
  if (!response) {
    // One byte over the rule, 65,537, makes the caller's size check fail. The item is then
    // deferred as http_unavailable and not as an unreachable origin.
    if (response.error().kind() == net::HttpErrorKind::HeadTooLarge) {
      co_return ProbeResponse{kMaxHeaderBlockBytes + 1};
    }
    co_return std::unexpected(ProbeFailure::RequestFailed);
  }
  // Dropping the response closes the connection with the body unread.
  co_return ProbeResponse{response->head().header_block_bytes};
}

std::shared_ptr<OriginProber> make_http_origin_prober() { return std::make_shared<HttpOriginProber>(); }

}  // namespace vpntolvek::resources
