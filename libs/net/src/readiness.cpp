#include "detail/readiness.hpp"

#include <boost/system/error_code.hpp>

namespace vpntolvek::net::detail {

namespace {

bool socket_has_bytes(asio::ip::tcp::socket* socket) {
  boost::system::error_code ec;
  auto n = socket->available(ec);
  return !ec && n > 0;
}

// Under the readiness mutex.
void arm(const std::shared_ptr<ReadReadiness>& r, asio::ip::tcp::socket* socket) {
  if (r->waiting) return;
  r->waiting = true;
  socket->async_wait(asio::ip::tcp::socket::wait_read, [r](const boost::system::error_code&) {
    async::detail::Wakeups wake;
    std::lock_guard lock(r->mutex);
    r->waiting = false;
    r->watched = false;
    r->signalled = true;  // an error or a close is "readable" too: the read reports it
    r->waiters.wake_all(wake);
  });
}

struct Probe {
  std::shared_ptr<ReadReadiness> r;
  asio::ip::tcp::socket* socket;
  std::function<bool()> buffered;
  // Under the readiness mutex. Arming a wait re-arms the socket in the
  // reactor, which then reports bytes already there as well as later ones;
  // so once a wait is armed on an empty look, the socket needs no second
  // look until that wait completes or a read begins. A pump looks on each of
  // its turns: this makes it one look per read, not one per turn.
  bool ready() const {
    if (r->signalled || (buffered && buffered())) return true;
    if (r->watched) return false;
    if (socket_has_bytes(socket)) return true;
    arm(r, socket);
    r->watched = true;
    return false;
  }
};

asio::awaitable<void> wait_readable(std::shared_ptr<Probe> p) {
  for (;;) {
    async::detail::Ticket ticket;
    {
      std::lock_guard lock(p->r->mutex);
      if (p->ready()) co_return;
      ticket = p->r->waiters.enlist(p->r->mutex, p->r);
    }
    co_await async::detail::suspend(ticket);
  }
}

}  // namespace

async::Branch readable_branch(const std::shared_ptr<ReadReadiness>& readiness, asio::ip::tcp::socket* socket,
                              std::function<bool()> buffered) {
  auto p = std::make_shared<Probe>(Probe{readiness, socket, std::move(buffered)});
  return async::Branch{[p] {
                         std::lock_guard lock(p->r->mutex);
                         return p->ready();
                       },
                       [p] { return wait_readable(p); },
                       [p](const std::shared_ptr<async::detail::SelectCore>& core) {
                         std::lock_guard lock(p->r->mutex);
                         if (p->ready()) return async::detail::Ticket{};
                         return p->r->waiters.enlist_select(p->r->mutex, p->r, core);
                       }};
}

void read_drained(const std::shared_ptr<ReadReadiness>& readiness, asio::ip::tcp::socket* socket) {
  std::lock_guard lock(readiness->mutex);
  if (readiness->signalled || readiness->watched) return;
  arm(readiness, socket);
  readiness->watched = true;
}

void begin_read(ReadReadiness& readiness) {
  std::lock_guard lock(readiness.mutex);
  readiness.signalled = false;
  readiness.watched = false;
}

}  // namespace vpntolvek::net::detail
