#pragma once
// Private to libs/net: what a TcpStream holds, for the TLS, HTTP and
// WebSocket modules that take a connected socket over.

#include <boost/asio/ip/tcp.hpp>

#include "detail/strand.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vpntolvek::net {

struct TcpStream::Impl {
  explicit Impl(detail::Strand s) : strand(s), socket(s) {}
  detail::Strand strand;
  asio::ip::tcp::socket socket;
};

namespace detail {
std::optional<SocketAddress> to_address(const asio::ip::tcp::endpoint& ep);
TcpError io_error(const ErrorCode& ec);
}  // namespace detail

}  // namespace vpntolvek::net
