/*
 * Sends an HTTP/1.1 request over a new plain or TLS connection and hands back a response whose
 * body is still to be read from that connection. HttpClient::send loops over exchange, which
 * serializes the request, connects, writes it and reads the head; a redirect that is followed goes
 * round the loop on another connection. The socket, the parser and the read buffer then stay
 * together in HttpResponse::Impl, because the start of the body may already be in the buffer. One
 * deadline, set when send begins, also covers redirects and later body reads. Results of on_strand
 * have two layers: the outer failure is reported as a timeout, the inner error code goes through
 * classify.
 */
#include "vpntolvek/net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "detail/tcp_impl.hpp"
#include "detail/tls_impl.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::net {

namespace beast = boost::beast;
namespace http = beast::http;
using detail::ErrorCode;
using tcp = asio::ip::tcp;

namespace {

using WipingBuffer = beast::basic_flat_buffer<base::WipingAllocator<char>>;
// A body's pieces. Each read is a trip through the strand and its deadline,
// so a big download reads in large pieces; a piece is filled before it is
// handed on, so it stays small enough that a trickling body still reaches
// its reader steadily. A body announced smaller gets a buffer of its size.
constexpr std::size_t kChunkBytes = 65536;

// The sizes are compared first because std::equal walks b for the length of a and would run past a
// shorter b. The casts matter since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Spaces, colons and line ends fail this test, so a method or header name that passes cannot end
// its own part of the line early. An empty string fails too.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// CR and LF are among the refused control characters, so a value cannot begin another header line.
// Tab, bytes from 0x80 up and the empty value pass.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

HttpError error_with(HttpErrorKind kind, std::string cause) {
  return HttpError::wrapping(kind, base::Error(std::move(cause)));
}

// The URL as it may appear in a message: no userinfo, no query, no fragment.
std::string shown(const url::Url& u) { return u.scheme() + "://" + u.host() + u.pathname(); }

// The order of the tests matters: the limit errors and end_of_stream share a category with the
// other parser errors, so testing the category first would turn them all into Protocol.
HttpError classify(const ErrorCode& ec) {
  if (ec == http::error::header_limit) return HttpError(HttpErrorKind::HeadTooLarge);
  if (ec == http::error::body_limit) return HttpError(HttpErrorKind::BodyTooLarge);
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return error_with(HttpErrorKind::Io, "the connection closed before the response was complete");
  }
  // Any code of the parser's own would do here; end_of_stream only serves to get at the category
  // object.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return error_with(HttpErrorKind::Protocol, ec.message());
  }
  // TLS failures come in two categories, the library's own errors and those of the stream wrapped
  // around it; testing one alone would report the other as Io.
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return error_with(HttpErrorKind::Tls, ec.message());
  }
  return error_with(HttpErrorKind::Io, ec.message());
}

}  // namespace

// Returns a copy of the first match. When a name is repeated, the later values can be reached only
// through fields.
std::optional<std::string> HttpResponseHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The clock is borrowed: it must outlive the client and the responses made from it, which keep the
// same pointer for their body reads.
struct HttpClient::Impl {
  HttpClientOptions options;
  const async::Clock* clock;
  TlsClientContext tls;
};

// After exchange has filled it, exactly one of plain and tls is set, and the *_any helpers choose
// by looking at tls. It lives on the heap, so the raw pointers held by running operations stay
// good when the HttpResponse that owns it is moved.
struct HttpResponse::Impl {
  explicit Impl(detail::Strand s) : strand(s) {}
  detail::Strand strand;
  std::optional<tcp::socket> plain;
  std::optional<detail::TlsSocket> tls;
  // A share in the TLS context, so that the response does not depend on the client to keep it
  // alive.
  std::shared_ptr<TlsClientContext::Impl> tls_context;
  // Reading the head may pull in bytes that follow it. They wait here, so the body reads must use
  // this same buffer and parser or the start of the body would be lost.
  WipingBuffer buffer;
  http::response_parser<http::buffer_body> parser;
  HttpResponseHead head;
  const async::Clock* clock = nullptr;
  async::SteadyTime deadline{};
  bool finished = false;  // the body was read (or there is none)

  // Closes the socket under the TLS layer directly, without a closing TLS exchange. The error-code
  // overloads are used so that a failed close does not throw from a destructor.
  ~Impl() {
    ErrorCode ignored;
    if (tls) tls->lowest_layer().close(ignored);
    if (plain) plain->close(ignored);
  }
};

namespace {

// The bytes are taken by pointer and not copied, so they must outlive the operation; exchange
// keeps them in its own frame until the send has ended.
template <class Stream>
asio::awaitable<ErrorCode> write_op(Stream* stream, const base::SecretBytes* bytes) {
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(bytes->data(), bytes->size()), detail::kTuple);
  (void)n;
  detail::throw_if_aborted(ec);
  co_return ec;
}

template <class Stream>
asio::awaitable<ErrorCode> read_head_op(Stream* stream, HttpResponse::Impl* impl) {
  auto [ec, n] = co_await http::async_read_header(*stream, impl->buffer, impl->parser, detail::kTuple);
  (void)n;
  detail::throw_if_aborted(ec);
  co_return ec;
}

// Reads body bytes into `into`; `got` is how many arrived.
template <class Stream>
asio::awaitable<ErrorCode> read_body_op(Stream* stream, HttpResponse::Impl* impl, std::span<std::uint8_t> into,
                                        std::size_t* got) {
  // The parser writes at data and lowers size by what it stored, so what remains in size is the
  // unused room. With 65536 bytes offered and 1000 left over, got becomes 64536.
  auto& body = impl->parser.get().body();
  body.data = into.data();
  body.size = into.size();
  auto [ec, n] = co_await http::async_read(*stream, impl->buffer, impl->parser, detail::kTuple);
  (void)n;
  detail::throw_if_aborted(ec);
  *got = into.size() - body.size;
  // need_buffer says only that the piece is full while the body goes on. It is cleared so that the
  // caller sees a good read and comes back with room for the next piece.
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

asio::awaitable<ErrorCode> write_any(HttpResponse::Impl* impl, const base::SecretBytes* bytes) {
  if (impl->tls) {
    auto ec = co_await write_op(&*impl->tls, bytes);
    if (ec) co_return ec;
    // The request is sent once its records are all with the kernel.
    co_return co_await detail::flush_records(*impl->tls);
  }
  co_return co_await write_op(&*impl->plain, bytes);
}
asio::awaitable<ErrorCode> read_head_any(HttpResponse::Impl* impl) {
  if (impl->tls) co_return co_await read_head_op(&*impl->tls, impl);
  co_return co_await read_head_op(&*impl->plain, impl);
}
asio::awaitable<ErrorCode> read_body_any(HttpResponse::Impl* impl, std::span<std::uint8_t> into, std::size_t* got) {
  if (impl->tls) co_return co_await read_body_op(&*impl->tls, impl, into, got);
  co_return co_await read_body_op(&*impl->plain, impl, into, got);
}

// Builds head and body as one block, checking every part that could break the framing. A GET with
// pathname /a, search ?b=1 and no headers becomes the request line "GET /a?b=1 HTTP/1.1", a Host
// line taken from the URL and a blank line.
std::expected<base::SecretBytes, HttpError> serialize(const HttpRequest& request) {
  if (!is_token(request.method)) return std::unexpected(error_with(HttpErrorKind::InvalidRequest, "invalid method"));
  std::string head_text = request.method + " " + request.url.pathname() + request.url.search() + " HTTP/1.1\r\n";
  base::SecretBytes out(head_text);
  auto append = [&out](std::string_view s) {
    out.append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // A Host header given by the caller replaces the one from the URL; adding both would send the
  // field twice.
  bool has_host = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const HttpHeader& h) { return iequals(h.name, "host"); });
  if (!has_host) {
    append("Host: ");
    append(request.url.host());
    append("\r\n");
  }
  for (const auto& h : request.headers) {
    // Content-Length is refused from callers because it is worked out below from the real body; a
    // second one could disagree with it and leave the end of the request unclear.
    if (!is_token(h.name) || !is_field_value(h.value.view()) || iequals(h.name, "content-length")) {
      // The name is ours to show; the value never is.
      return std::unexpected(error_with(HttpErrorKind::InvalidRequest, "invalid header " + h.name));
    }
    append(h.name);
    append(": ");
    append(h.value.view());
    append("\r\n");
  }
  // These methods announce a length even with no body: an empty POST sends "Content-Length: 0",
  // while a GET without a body sends no such line.
  bool wants_length = request.body.has_value() || request.method == "POST" || request.method == "PUT" ||
                      request.method == "PATCH";
  if (wants_length) {
    append("Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n");
  }
  append("\r\n");
  if (request.body) out.append(request.body->bytes());
  return out;
}

async::SteadyTime earlier(async::SteadyTime a, async::SteadyTime b) { return a < b ? a : b; }

// One exchange: connect, send, read the head.
asio::awaitable<std::expected<std::unique_ptr<HttpResponse::Impl>, HttpError>> exchange(
    const HttpClient::Impl& client, const HttpRequest& request, async::SteadyTime deadline) {
  const auto& clock = *client.clock;
  bool secure = request.url.scheme() == "https";
  if (!secure && request.url.scheme() != "http") {
    co_return std::unexpected(error_with(HttpErrorKind::InvalidRequest, "not an http or https URL"));
  }
  // Done before connecting, so an invalid request costs no connection. The result must live until
  // the write below has finished, since the write only points at it.
  auto bytes = serialize(request);
  CO_RETURN_IF_ERROR(bytes);

  std::string host = request.url.hostname();
  // An IPv6 host stands in brackets in a URL, but the address parser and the handshake take it
  // bare. For a bracketed text of 5 characters, substr(1, 3) leaves the 3 inside.
  if (request.url.host_record().kind == url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  auto connect_deadline = deadline;
  // The connect timeout can only shorten the time allowed, and the TCP connect and TLS handshake
  // share it. With 30 s left overall and a connect timeout of 10 s, both must be done within 10 s.
  if (client.options.connect_timeout) {
    connect_deadline = earlier(deadline, clock.steady_now() + *client.options.connect_timeout);
  }
  auto tcp_stream = co_await connect_tcp(host, request.url.port_or_default(), {}, clock, connect_deadline);
  if (!tcp_stream) {
    // A timeout keeps its own kind instead of being wrapped as Connect, so callers can test for
    // TimedOut whichever stage ran out of time. The handshake below does the same.
    if (tcp_stream.error().kind() == TcpErrorKind::TimedOut) co_return std::unexpected(HttpError(HttpErrorKind::TimedOut));
    co_return std::unexpected(HttpError::wrapping(HttpErrorKind::Connect, tcp_stream.error()));
  }
  std::unique_ptr<HttpResponse::Impl> impl;
  if (secure) {
    auto tls = co_await tls_handshake(std::move(*tcp_stream), client.tls, host, clock, connect_deadline);
    if (!tls) {
      if (tls.error().kind() == TlsErrorKind::TimedOut) co_return std::unexpected(HttpError(HttpErrorKind::TimedOut));
      co_return std::unexpected(HttpError::wrapping(HttpErrorKind::Tls, tls.error()));
    }
    auto& t = tls->impl();
    // The strand is taken over along with the stream, because later operations on the stream must
    // run on the strand it was made for.
    impl = std::make_unique<HttpResponse::Impl>(t.strand);
    impl->tls.emplace(std::move(t.stream));
    impl->tls_context = t.context;
  } else {
    auto& t = tcp_stream->impl();
    impl = std::make_unique<HttpResponse::Impl>(t.strand);
    impl->plain.emplace(std::move(t.socket));
  }
  impl->clock = &clock;
  impl->deadline = deadline;
  // The parser takes a 32-bit limit. Without the min, a larger setting would wrap: 4294967296
  // would become 0.
  impl->parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(client.options.header_limit, UINT32_MAX)));
  impl->parser.body_limit(boost::none);  // the caller's limit is checked as bytes arrive
  // The answer to HEAD may announce a length though no body follows. Without skip the parser would
  // wait for bytes that do not come.
  if (request.method == "HEAD") impl->parser.skip(true);

  auto sent = co_await detail::on_strand(impl->strand, clock, deadline, write_any(impl.get(), &*bytes));
  CO_RETURN_IF_ERROR(sent, HttpError(HttpErrorKind::TimedOut));
  // A server may answer and close before it has read all we sent: the
  // answer counts, so a failed send is reported only if no head follows.
  auto head = co_await detail::on_strand(impl->strand, clock, deadline, read_head_any(impl.get()));
  CO_RETURN_IF_ERROR(head, HttpError(HttpErrorKind::TimedOut));
  // When both steps failed, the send error is reported since it came first; the failed read is
  // often just its consequence.
  if (*head) co_return std::unexpected(classify(*sent ? *sent : *head));

  const auto& message = impl->parser.get();
  impl->head.status = static_cast<std::uint16_t>(message.result_int());
  impl->head.reason = std::string(message.reason());
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::string value(field.value());
    // The 4 stands for the colon, the space and the line end: a field with a 3-byte name and a
    // 1-byte value counts as 8.
    impl->head.header_block_bytes += name.size() + value.size() + 4;
    impl->head.fields.emplace_back(std::move(name), std::move(value));
  }
  if (auto length = impl->parser.content_length()) impl->head.content_length = *length;
  // Already true when no body follows, as after HEAD, a 204 or a length of 0; body reads then
  // return at once without touching the socket.
  impl->finished = impl->parser.is_done();
  co_return impl;
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Default ports are filled in before comparing, so an https URL without a port equals the same one
// with :443. A change from http to https on one host is a different origin.
bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpResponse::~HttpResponse() = default;

const HttpResponseHead& HttpResponse::head() const { return impl_->head; }

// Each piece is valid only during its call to sink, since the next read overwrites it. When sink
// returns false the call stops and still succeeds; the parser keeps its place, so another call
// goes on with the bytes after that piece.
asio::awaitable<std::expected<void, HttpError>> HttpResponse::read_body_chunks(
    std::function<bool(std::span<const std::uint8_t>)> sink) {
  base::SecretBytes chunk;
  const auto announced = impl_->head.content_length;
  // A length of 10 gives 10 bytes and a length of 1000000 gives 65536. The lower bound of 1 keeps
  // the buffer from being empty when 0 is announced.
  chunk.resize(announced ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*announced, 1, kChunkBytes))
                         : kChunkBytes);
  while (!impl_->finished) {
    std::size_t got = 0;
    auto r = co_await detail::on_strand(impl_->strand, *impl_->clock, impl_->deadline,
                                        read_body_any(impl_.get(), {chunk.data(), chunk.size()}, &got));
    if (!r) co_return std::unexpected(HttpError(HttpErrorKind::TimedOut));
    if (*r) co_return std::unexpected(classify(*r));
    // Recorded before sink runs, so a sink that stops on the last piece still leaves the response
    // marked as finished.
    impl_->finished = impl_->parser.is_done();
    // A read can end the body without adding bytes, for instance at the closing marker of a
    // chunked body; sink is not called for it.
    if (got > 0 && !sink({chunk.data(), got})) break;
  }
  co_return std::expected<void, HttpError>();
}

asio::awaitable<std::expected<base::SecretBytes, HttpError>> HttpResponse::read_body(std::size_t limit) {
  // An announced length over the limit is refused before any body is read. Bodies without a length
  // are caught by the running check below.
  if (impl_->head.content_length && *impl_->head.content_length > limit) {
    co_return std::unexpected(HttpError(HttpErrorKind::BodyTooLarge));
  }
  base::SecretBytes body;
  bool over = false;
  auto r = co_await read_body_chunks([&](std::span<const std::uint8_t> piece) {
    // The limit itself is allowed: with a limit of 10 and 8 bytes held, a piece of 2 is kept and a
    // piece of 3 is refused.
    if (body.size() + piece.size() > limit) {
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // Must be asked before r, because a stop by the sink counts as success and the cut-off body
  // would otherwise be returned as whole.
  if (over) co_return std::unexpected(HttpError(HttpErrorKind::BodyTooLarge));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return body;
}

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options, const async::Clock& clock) {
  auto tls = TlsClientContext::create();
  if (!tls) return std::unexpected(HttpError::wrapping(HttpErrorKind::Tls, tls.error()));
  return HttpClient(std::make_shared<const Impl>(Impl{std::move(options), &clock, std::move(*tls)}));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  const auto& clock = *impl_->clock;
  // Set once, outside the loop, so a chain of redirects shares one time budget and cannot renew it
  // with each hop.
  auto deadline = clock.steady_now() + impl_->options.timeout;
  for (std::size_t hop = 0;; ++hop) {
    auto impl = co_await exchange(*impl_, request, deadline);
    CO_RETURN_IF_ERROR(impl);
    const auto& policy = impl_->options.redirects;
    auto status = (*impl)->head.status;
    if (!policy || !is_redirect(status)) co_return HttpResponse(std::move(*impl));
    auto location = (*impl)->head.field("location");
    if (!location) co_return HttpResponse(std::move(*impl));
    // hop counts the redirects already followed. With max_hops at 2, hops 0 and 1 pass and the
    // third redirect is refused; with 0 the first one is.
    if (hop >= policy->max_hops) {
      co_return std::unexpected(error_with(HttpErrorKind::RedirectRefused,
                                           "more than " + std::to_string(policy->max_hops) + " redirects"));
    }
    auto next = request.url.join(*location);
    CO_RETURN_IF_ERROR(next, error_with(HttpErrorKind::RedirectRefused, "the location is not a URL"));
    // A policy without an accept function refuses every redirect. The location is joined first, so
    // accept judges the full URL even when the server sent a relative one.
    if (!policy->accept || !policy->accept(*next)) {
      co_return std::unexpected(error_with(HttpErrorKind::RedirectRefused, "refused location " + shown(*next)));
    }
    // A 303 turns into a GET and drops the body further down; the other redirect codes repeat the
    // method and the body.
    HttpRequest following(status == 303 ? std::string("GET") : request.method, *next);
    // Compared with the URL just asked, before request is replaced. Credentials dropped at one hop
    // are gone from the request, so a later hop back to the first origin does not regain them.
    bool keep_credentials = same_origin(request.url, *next);
    for (auto& h : request.headers) {
      if (iequals(h.name, "host")) continue;  // the new URL names its own host
      if (!keep_credentials && (iequals(h.name, "authorization") || iequals(h.name, "cookie"))) continue;
      following.headers.push_back({h.name, std::move(h.value)});
    }
    if (status != 303) following.body = std::move(request.body);
    request = std::move(following);
  }
}

asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::fetch(HttpRequest request,
                                                                       std::size_t body_limit) const {
  auto response = co_await send(std::move(request));
  CO_RETURN_IF_ERROR(response);
  // The response lives only in this coroutine, so its connection is closed once the body has been
  // collected or refused.
  auto body = co_await response->read_body(body_limit);
  CO_RETURN_IF_ERROR(body);
  co_return HttpReply{response->head(), std::move(*body)};
}

}  // namespace vpntolvek::net
