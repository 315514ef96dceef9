#pragma once
// The local activation query: the Dralvex installation on this machine
// answers a GET on its loopback activation endpoint with a small XML document
// naming its contract and installation code. This module checks the address,
// makes the request, bounds and decodes the reply, screens the XML and reads
// the two numbers; the reply itself never leaves the module and its buffers
// are wiped.
//
//   auto activation = co_await query_local_activation(clock, config.activation_url, 5s);
//   if (!activation) { /* a LocalActivationError kind */ }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dralvex/dralvex_errors.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::dralvex {

namespace asio = boost::asio;

struct LocalActivation {
  std::uint64_t contract_id = 0;  // 2 or more
  std::int64_t installation_code = 0;
  bool operator==(const LocalActivation&) const = default;
};

template <class T>
using ActivationResult = std::expected<T, LocalActivationError>;

// The single bound of the announced length, the body and the decoded text.
inline constexpr std::size_t kActivationPayloadLimit = 65536;
// Elements may nest this deep, no deeper.
inline constexpr std::size_t kActivationMaxDepth = 32;

// http, a loopback IP literal (127.x.x.x or [::1]), no user information and
// no fragment; anything else (host names such as "localhost" too) is
// InvalidEndpoint.
ActivationResult<url::Url> check_activation_url(std::string_view text);

// Each byte becomes the code point of the same value.
base::SecretBytes decode_latin1(std::span<const std::uint8_t> bytes);

// The text by the charset of `content_type` (UTF-8 or ISO-8859-1); without
// one, UTF-8 when the bytes are valid UTF-8, else ISO-8859-1.
ActivationResult<base::SecretBytes> decode_activation_text(std::span<const std::uint8_t> body,
                                                           std::optional<std::string_view> content_type);

// Screens and reads the decoded text.
ActivationResult<LocalActivation> parse_local_activation(std::string_view text);

// The fallback reader: the raw content of the one non-empty element `name`
// (matched in any case), a slice of `text`.
ActivationResult<std::string_view> find_single_element_text(std::string_view text, std::string_view name);

// The HTTP client of the local activation service and of the site probe: one
// whole-request limit and no redirects of the client's own.
net::HttpClientOptions local_client_options(std::chrono::milliseconds limit);

// One whole query bounded by `limit` (connect, send, head and body).
asio::awaitable<ActivationResult<LocalActivation>> query_local_activation(const async::Clock& clock,
                                                                          std::string url,
                                                                          std::chrono::milliseconds limit);

}  // namespace vpntolvek::dralvex
