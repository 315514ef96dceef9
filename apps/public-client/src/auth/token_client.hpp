#pragma once
// The service's token and lifecycle endpoints over HTTP(S): the code
// exchange, both refreshes and both disconnects.
//
//   auto api = std::make_shared<StandardTokenClient>(settings, async::real_clock());
//   auto grant = co_await api->refresh(std::move(refresh_token), operation_id);
//
// - Every request has its own HTTP client and connection; redirects are
//   never followed; one deadline (settings.request_timeout) covers connect,
//   sending, the reply head and its body. Real time: pass real_clock() in
//   production.
// - Local inputs are checked before anything is sent; every failure is one
//   TokenApiError kind; nothing is logged, retried or stored.
// - Reply bodies are bounded at 16,384 bytes and wiped when released.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/token_api.hpp"
#include "credentials/service_reply.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::auth {

inline constexpr std::size_t kMaxTokenReplyBytes = credentials::kMaxServiceReplyBytes;

struct TokenClientSettings {
  url::Url authorize_url;  // CLIENT_STANDARD_AUTHORIZE_URL
  url::Url token_url;      // CLIENT_STANDARD_TOKEN_URL
  std::chrono::milliseconds request_timeout{10000};
  std::string client_version;
  std::string update_channel;
  // Where "active-release.json" is looked for; empty: the product data
  // directory (ClientPaths::resolve()).
  std::filesystem::path data_dir;
};

// The identification headers of the exchange and the refreshes: version and
// channel when both are well formed, and the active release id when the
// active release record names the same version and channel.
std::vector<net::HttpHeader> client_identification_headers(const TokenClientSettings& settings);

// "application/json" before the first ";", any case, only visible ASCII.
bool is_json_content_type(std::string_view value);

class StandardTokenClient final : public StandardTokenApi {
 public:
  // `clock` must outlive the client and its operations.
  StandardTokenClient(TokenClientSettings settings, const async::Clock& clock);

  boost::asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>> begin_browser_authorization(
      base::Uuid endpoint_id, std::string machine_display_name) override;
  boost::asio::awaitable<TokenResult<TokenGrant>> exchange_code(PendingBrowserAuthorization pending,
                                                                base::SecretString code) override;
  boost::asio::awaitable<TokenResult<TokenGrant>> refresh(base::SecretString refresh_token,
                                                          base::Uuid operation_id) override;
  boost::asio::awaitable<TokenResult<void>> disconnect(StandardDisconnectRequest request) override;

 private:
  std::shared_ptr<const TokenClientSettings> settings_;
  const async::Clock* clock_;
};

class DralvexTokenClient final : public DralvexTokenApi {
 public:
  DralvexTokenClient(TokenClientSettings settings, const async::Clock& clock);

  boost::asio::awaitable<TokenResult<TokenGrant>> refresh(base::SecretString refresh_token,
                                                          base::Uuid operation_id) override;
  boost::asio::awaitable<TokenResult<void>> disconnect(DralvexDisconnectRequest request) override;

 private:
  std::shared_ptr<const TokenClientSettings> settings_;
  const async::Clock* clock_;
};

}  // namespace vpntolvek::auth
