// What the kernel charges the sending thread of one TCP connection over
// loopback, by the size of its sends: the floor under every relay the relay
// bench compares, since each of them sends every byte it carries once (and
// the relay peer and the agent send it over one connection).
//
// Three cases, each a fresh connection, the sizes taken in turn round after
// round, medians and [lowest-highest]:
//   - paced: a block of 128 KiB every 3.5 ms (300 Mbit/s, as iperf3 -b 300M
//     writes), sent in calls of 16, 32, 64 or 128 KiB; the sender's CPU per
//     block, and a row that only sleeps (the timer's wake is in every row);
//   - full rate: blocks back to back; Gbit/s and the CPU-s per GiB of the
//     sender and of the receiver;
//   - a wake: one send of 16 KiB every 3.5 ms, the sender and the receiver
//     held to one core or to two; what the one send that wakes the reader
//     costs the sender, beside a send that wakes nobody. On a guest, a wake
//     across cores is an interrupt sent through the hypervisor, which the
//     guest's sampling profilers do not see.
// The receiver waits in epoll (edge-triggered) and reads up to 256 KiB a call
// until the socket is drained, as the relays do. `loopback_send_cost [rounds]`
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlock = 128 * 1024;
constexpr long kBlockGapNs = 3'500'000;
constexpr int kPacedBlocks = 600;
constexpr double kFullRateSeconds = 2.0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double seconds_of(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) fail("clock_gettime");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Holds the calling thread to `core`.
void hold_to_core(int core) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  CPU_SET(core, &cores);
  if (sched_setaffinity(0, sizeof cores, &cores) != 0) fail("sched_setaffinity");
}

// One connection over loopback; the accepted end is drained by a thread of
// its own (held to `reader_core` when one is given) until the sender closes,
// or by the sender itself (drain_here).
class Connection {
 public:
  enum class Reader { Thread, Caller };
  explicit Connection(int reader_core = -1, Reader reader = Reader::Thread) : reader_core_(reader_core) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener, 1) != 0) fail("listen");
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    sender_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sender_ < 0) fail("socket");
    if (::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    receiver_ = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (receiver_ < 0) fail("accept4");
    ::close(listener);
    // The agent's tunnel and the relays' connections send without delay.
    const int on = 1;
    if (::setsockopt(sender_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail("setsockopt");
    if (reader == Reader::Caller) return;
    reader_ = std::thread([this] { drain(); });
    if (pthread_getcpuclockid(reader_.native_handle(), &reader_clock_) != 0) fail("pthread_getcpuclockid");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (sender_ >= 0) ::close(sender_);
    if (reader_.joinable()) reader_.join();
    ::close(receiver_);
  }

  void send_all(const std::uint8_t* bytes, std::size_t n) const {
    while (n > 0) {
      const ssize_t sent = ::send(sender_, bytes, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) fail("send");
      bytes += sent;
      n -= static_cast<std::size_t>(sent);
    }
  }
  // Reads what the other end holds, without waiting.
  void drain_here() {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::read(receiver_, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) fail("read");
      return;
    }
  }
  double receiver_cpu() const { return seconds_of(reader_clock_); }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  void drain() {
    if (reader_core_ >= 0) hold_to_core(reader_core_);
    const int poller = ::epoll_create1(0);
    if (poller < 0) fail("epoll_create1");
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, receiver_, &interest) != 0) fail("epoll_ctl");
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      epoll_event ready{};
      if (::epoll_wait(poller, &ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        fail("epoll_wait");
      }
      for (;;) {
        const ssize_t n = ::read(receiver_, buffer.data(), buffer.size());
        if (n == 0) {
          ::close(poller);
          return;
        }
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          fail("read");
        }
        received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
      }
    }
  }

  int reader_core_ = -1;
  int sender_ = -1;
  int receiver_ = -1;
  std::thread reader_;
  clockid_t reader_clock_{};
  std::atomic<std::uint64_t> received_{0};
};

void send_block(const Connection& c, const std::vector<std::uint8_t>& block, std::size_t call) {
  for (std::size_t at = 0; at < block.size(); at += call) c.send_all(block.data() + at, std::min(call, block.size() - at));
}

// The sender's CPU per block at the paced rate; `call` 0 only sleeps.
double paced_us_per_block(const std::vector<std::uint8_t>& block, std::size_t call) {
  Connection c;
  timespec next{};
  if (clock_gettime(CLOCK_MONOTONIC, &next) != 0) fail("clock_gettime");
  const double cpu0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kPacedBlocks; ++i) {
    if (call > 0) send_block(c, block, call);
    next.tv_nsec += kBlockGapNs;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  return (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / kPacedBlocks;
}

// The sender's CPU per send of 16 KiB, one every 3.5 ms, held to
// `sender_core`, the reader held to `reader_core` and asleep in epoll when
// each send comes; `reader_core` -1: no reader waits, and the sender
// empties the other end itself after each send, outside what is counted.
double wake_us_per_send(int sender_core, int reader_core) {
  constexpr int kSends = 400;
  constexpr std::size_t kSend = 16384;
  hold_to_core(sender_core);
  const std::vector<std::uint8_t> bytes(kSend, 0x5a);
  double spent = 0;
  Connection c(reader_core, reader_core >= 0 ? Connection::Reader::Thread : Connection::Reader::Caller);
  for (int i = 0; i < kSends; ++i) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kBlockGapNs));
    const double cpu0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    c.send_all(bytes.data(), bytes.size());
    spent += seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    if (reader_core < 0) c.drain_here();
  }
  return spent * 1e6 / kSends;
}

struct FullRate {
  double gbits = 0, sender_per_gib = 0, receiver_per_gib = 0;
};

FullRate full_rate(const std::vector<std::uint8_t>& block, std::size_t call) {
  Connection c;
  const double wall0 = seconds_of(CLOCK_MONOTONIC);
  const double cpu0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  const double reader0 = c.receiver_cpu();
  std::uint64_t sent = 0;
  while (seconds_of(CLOCK_MONOTONIC) - wall0 < kFullRateSeconds) {
    send_block(c, block, call);
    sent += block.size();
  }
  const double sender_cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  // The rate and the receiver's CPU are taken once it has read everything sent.
  while (c.received() < sent) {
    if (seconds_of(CLOCK_MONOTONIC) - wall0 > kFullRateSeconds + 10) {
      std::fprintf(stderr, "the receiver did not read what was sent within 10 s\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const double wall = seconds_of(CLOCK_MONOTONIC) - wall0;
  const double gib = static_cast<double>(sent) / (1U << 30);
  return {static_cast<double>(sent) * 8 / wall / 1e9, sender_cpu / gib, (c.receiver_cpu() - reader0) / gib};
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}
std::string text(const Spread& s, const char* format) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.low);
  std::snprintf(c, sizeof c, format, s.high);
  return std::string(a) + " [" + b + "-" + c + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 3);
  const std::vector<std::uint8_t> block(kBlock, 0x5a);
  const std::size_t paced_calls[] = {0, 16384, 32768, 65536, 131072};
  const std::size_t full_calls[] = {16384, 65536, 131072};

  std::vector<std::vector<double>> paced(std::size(paced_calls));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(paced_calls); ++k) paced[k].push_back(paced_us_per_block(block, paced_calls[k]));
  }
  std::printf("one connection over loopback, %d rounds; medians [lowest-highest]\n", rounds);
  std::printf("paced, a block of 128 KiB every 3.5 ms (300 Mbit/s), the sender's CPU per block:\n");
  for (std::size_t k = 0; k < std::size(paced_calls); ++k) {
    if (paced_calls[k] == 0) {
      std::printf("  the timer's wake alone: ");
    } else {
      std::printf("  sends of %zu KiB: ", paced_calls[k] / 1024);
    }
    std::printf("%s us\n", text(spread(paced[k]), "%.1f").c_str());
  }

  std::vector<std::vector<FullRate>> full(std::size(full_calls));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(full_calls); ++k) full[k].push_back(full_rate(block, full_calls[k]));
  }
  std::printf("full rate, blocks of 128 KiB back to back:\n");
  for (std::size_t k = 0; k < std::size(full_calls); ++k) {
    const auto of = [&](auto field) {
      std::vector<double> v;
      for (const auto& r : full[k]) v.push_back(field(r));
      return spread(std::move(v));
    };
    std::printf("  sends of %zu KiB: %s Gbit/s, sender %s CPU-s/GiB, receiver %s CPU-s/GiB\n", full_calls[k] / 1024,
                text(of([](const FullRate& r) { return r.gbits; }), "%.2f").c_str(),
                text(of([](const FullRate& r) { return r.sender_per_gib; }), "%.2f").c_str(),
                text(of([](const FullRate& r) { return r.receiver_per_gib; }), "%.2f").c_str());
  }

  // Two cores this process may run on: the first is the sender's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE && cores.size() < 2; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  if (cores.size() < 2) {
    std::printf("one core only: no figures for a wake across cores\n");
    return 0;
  }
  const int wake_readers[] = {-1, cores[0], cores[1]};
  std::vector<std::vector<double>> wakes(std::size(wake_readers));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(wake_readers); ++k) wakes[k].push_back(wake_us_per_send(cores[0], wake_readers[k]));
  }
  std::printf("a send every 3.5 ms, the sender's CPU per send:\n");
  std::printf("  16 KiB that wakes nobody: %s us\n", text(spread(wakes[0]), "%.1f").c_str());
  std::printf("  16 KiB that wakes the reader on the sender's core: %s us\n", text(spread(wakes[1]), "%.1f").c_str());
  std::printf("  16 KiB that wakes the reader on another core: %s us\n", text(spread(wakes[2]), "%.1f").c_str());
  return 0;
}
