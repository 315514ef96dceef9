#pragma once
// HTTP/1.1 client: one object per configuration, safe for concurrent requests
// (each request has a connection of its own, closed after it).
//
//   auto client = net::HttpClient::create({.timeout = 10s}, clock);   // loads the TLS roots
//   net::HttpRequest request("POST", url);
//   request.headers.push_back({"content-type", base::SecretString("application/json")});
//   request.body = base::SecretBytes(json);
//   auto reply = co_await client->fetch(std::move(request), 16384);   // head and whole body
//
//   auto response = co_await client->send(std::move(request));        // the head first
//   response->head().status; co_await response->read_body(limit);     // or read_body_chunks, or drop it
//
// - One deadline (options.timeout from the start of send()) covers connect,
//   sending, the head and the body; connect_timeout may bound the connect.
// - Only the caller's headers go out, in its order, plus Content-Length
//   (when there is a body, or for POST, PUT and PATCH) and Host (first,
//   unless the caller gives its own "Host").
// - Redirects: none unless options.redirects is set; a 3xx then comes back
//   as it is. With a policy, each Location is resolved against the request
//   URL and judged by it; Authorization is not sent to another origin.
// - No error text holds a header value, a body, userinfo or a query.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/kind_error.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::net {

namespace asio = boost::asio;

enum class HttpErrorKind : std::uint8_t {
  TimedOut,         // the request's deadline (or the connect limit) passed
  Connect,          // no TCP connection
  Tls,              // TLS roots, handshake or verification
  Protocol,         // the peer broke HTTP/1.1 (status line, chunks, lengths, ...)
  HeadTooLarge,     // the header block is over options.header_limit
  BodyTooLarge,     // the body is over the caller's limit
  RedirectRefused,  // too many hops, or a Location the policy refused
  InvalidRequest,   // our request cannot be sent (scheme, header syntax)
  Io,               // the connection failed or closed during the exchange
};

inline constexpr std::array<base::KindText<HttpErrorKind>, 9> kHttpErrorTexts{{
    {HttpErrorKind::TimedOut, "TimedOut", "the HTTP request timed out"},
    {HttpErrorKind::Connect, "Connect", "could not connect to the HTTP server"},
    {HttpErrorKind::Tls, "Tls", "the TLS connection to the HTTP server failed"},
    {HttpErrorKind::Protocol, "Protocol", "the HTTP server broke the protocol"},
    {HttpErrorKind::HeadTooLarge, "HeadTooLarge", "the HTTP response head is too large"},
    {HttpErrorKind::BodyTooLarge, "BodyTooLarge", "the HTTP response body is too large"},
    {HttpErrorKind::RedirectRefused, "RedirectRefused", "the HTTP redirect was refused"},
    {HttpErrorKind::InvalidRequest, "InvalidRequest", "the HTTP request is invalid"},
    {HttpErrorKind::Io, "Io", "the HTTP connection failed"},
}};

using HttpError = base::KindError<HttpErrorKind, kHttpErrorTexts>;

struct HttpHeader {
  std::string name;
  base::SecretString value;
};

struct HttpRequest {
  HttpRequest(std::string m, url::Url u) : method(std::move(m)), url(std::move(u)) {}
  std::string method;
  url::Url url;  // http or https; the fragment is never sent
  std::vector<HttpHeader> headers;
  std::optional<base::SecretBytes> body;
};

struct RedirectPolicy {
  std::size_t max_hops = 10;
  // Judges each resolved Location; false refuses the redirect.
  std::function<bool(const url::Url&)> accept;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{10000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole header block (status line and fields) may not exceed this.
  std::size_t header_limit = 65536;
  std::optional<RedirectPolicy> redirects;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // as received, in order
  std::optional<std::uint64_t> content_length;              // announced, if any
  // The sum over the fields of name length + value length + 4.
  std::size_t header_block_bytes = 0;
  // The first value of `name` (case-insensitive).
  std::optional<std::string> field(std::string_view name) const;
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  // Closes the connection (the body, if any, is not read).
  ~HttpResponse();

  const HttpResponseHead& head() const;
  // The whole body; more than `limit` bytes (announced or read) is BodyTooLarge.
  asio::awaitable<std::expected<base::SecretBytes, HttpError>> read_body(std::size_t limit);
  // The body in pieces; `sink` returning false stops the reading early.
  asio::awaitable<std::expected<void, HttpError>> read_body_chunks(
      std::function<bool(std::span<const std::uint8_t>)> sink);

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  HttpResponseHead head;
  base::SecretBytes body;
};

class HttpClient {
 public:
  // Loads the TLS roots (see TlsClientContext); Tls when none can be loaded.
  // `clock` must outlive the client and its responses.
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options, const async::Clock& clock);

  // Sends the request and reads the head, following redirects by the policy.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;
  // send(), then read_body(body_limit).
  asio::awaitable<std::expected<HttpReply, HttpError>> fetch(HttpRequest request, std::size_t body_limit) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vpntolvek::net
