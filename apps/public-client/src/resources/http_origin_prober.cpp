#include "resources/http_origin_prober.hpp"

#include <fmt/format.h>

#include "resources/health_probes.hpp"
#include "vpntolvek/net/http_client.hpp"

namespace vpntolvek::resources {

asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> HttpOriginProber::get(
    const OriginAddress& origin, const async::Clock& clock, std::chrono::milliseconds connect_timeout) {
  net::HttpClientOptions options;
  options.timeout = request_timeout_;
  options.connect_timeout = connect_timeout;
  options.header_limit = kProbeHeadLimit;
  auto client = net::HttpClient::create(std::move(options), clock);
  if (!client) co_return std::unexpected(ProbeFailure::ClientUnavailable);

  const bool secure = origin.scheme == ResourceOriginScheme::https;
  const std::string authority = fmt::format("{}:{}", origin.ip_text(), origin.port);
  auto url = url::Url::parse(fmt::format("{}://{}/", secure ? "https" : "http", authority));
  if (!url) co_return std::unexpected(ProbeFailure::ClientUnavailable);
  net::HttpRequest request("GET", std::move(*url));
  // The port is always written, the default one too.
  request.headers.push_back({"Host", base::SecretString(authority)});

  auto response = co_await client->send(std::move(request));
  if (!response) {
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
