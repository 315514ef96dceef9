#pragma once
// Private to libs/net: what a TcpStream holds, for the TLS, HTTP and
// WebSocket modules that take a connected socket over.

#include <boost/asio/ip/tcp.hpp>

#include "detail/readiness.hpp"
#include "detail/strand.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vpntolvek::net {

struct TcpStream::Impl {
  explicit Impl(detail::Strand s) : strand(s), socket(s) {}
  detail::Strand strand;
  asio::ip::tcp::socket socket;
  std::shared_ptr<detail::ReadReadiness> readiness = std::make_shared<detail::ReadReadiness>();
};

namespace detail {
std::optional<SocketAddress> to_address(const asio::ip::tcp::endpoint& ep);
TcpError io_error(const ErrorCode& ec);
}  // namespace detail

}  // namespace vpntolvek::net
