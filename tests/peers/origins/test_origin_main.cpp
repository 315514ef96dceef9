// test_origin KIND [PORT] [CERT KEY]: one origin on 127.0.0.1 (KIND: echo,
// sink, source, never-reader, half-closer, rst; TLS when a certificate and
// key are given). Prints the port, then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "test_origin.hpp"
#include "vpntolvek/async/async.hpp"

int main(int argc, char** argv) {
  namespace vt = vpntolvek;
  if (argc < 2 || !vt::testing::origin_kind_from_name(argv[1])) {
    std::fprintf(stderr, "usage: test_origin echo|sink|source|never-reader|half-closer|rst [PORT] [CERT KEY]\n");
    return 2;
  }
  vt::testing::OriginOptions options{.kind = *vt::testing::origin_kind_from_name(argv[1])};
  if (argc > 2) options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  if (argc > 4) options.tls = vt::testing::IssuedCertificate{argv[3], argv[4]};
  // Blocked before the runtime's threads start, so only sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  vt::async::Runtime runtime(vt::async::RuntimeOptions{.worker_threads = 2});
  auto started = runtime.block_on(vt::testing::TestOrigin::start(runtime, options));
  if (!started.is_value() || !started.value()) {
    std::fprintf(stderr, "test_origin: %s\n", started.is_value() ? started.value().error().c_str() : "did not start");
    return 1;
  }
  auto origin = std::move(*started.value());
  std::printf("%u\n", static_cast<unsigned>(origin.port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
