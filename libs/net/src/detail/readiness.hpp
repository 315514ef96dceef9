#pragma once
// Private to libs/net: read readiness of a connection as a select branch, so
// that a reader allocates its buffer only once bytes (or the end) are there.
// One readiness wait on the socket at a time serves every branch enlisted.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "vpntolvek/async/branch.hpp"

namespace vpntolvek::net::detail {

namespace asio = boost::asio;

struct ReadReadiness {
  std::mutex mutex;
  bool signalled = false;  // the socket reported readable (bytes, end or error) since the last read
  bool waiting = false;    // a readiness wait is outstanding on the socket
  // Since the last read began, the socket was found empty and a wait armed:
  // bytes that come now come with that wait's signal.
  bool watched = false;
  async::detail::WaitList waiters;
};

// `buffered` tells whether bytes wait above the socket (decrypted or
// undecrypted TLS records); empty for plain TCP. The socket and `buffered`
// must stay valid while the branch is in use.
async::Branch readable_branch(const std::shared_ptr<ReadReadiness>& readiness, asio::ip::tcp::socket* socket,
                              std::function<bool()> buffered);

// Called before each read: what the read consumes must be signalled anew.
void begin_read(ReadReadiness& readiness);

// Called when a read that does not wait left the socket empty (it found
// nothing, or took less than it asked for): that read was the look at the
// socket, so the wait is armed now and the branch asks the socket nothing
// more (no FIONREAD) until the wait completes. Arming re-arms the socket in
// the reactor, so bytes that came since the read are reported at once: a
// read that was short for another reason only costs a wake-up.
void read_drained(const std::shared_ptr<ReadReadiness>& readiness, asio::ip::tcp::socket* socket);

}  // namespace vpntolvek::net::detail
