#pragma once
// The origin prober of the agent: one GET of "/" over the network
// foundation's HTTP client (connect limit as given, no proxy, no redirects),
// one connection per probe. TLS is verified against the system roots with
// the origin's IP as the name (no SNI); the header block is read up to just
// above the 65,536-byte rule and the body never, and the connection is
// closed once the head is in.
//
// The client is built at the first probe and kept: loading the system roots
// costs about a tenth of a second, which per probe would make a pass of 256
// origins take most of a minute. A client that cannot be built is tried
// again at the next probe.
//
//   ResourceManagerOptions options{.prober = make_http_origin_prober()};

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "resources/manager_state.hpp"
#include "vpntolvek/net/http_client.hpp"

namespace vpntolvek::resources {

// The probe client's limit on the raw head (status line, fields, line ends):
// room for a 65,536-byte header block and its status line, so a block over
// the rule is still measured, and anything much larger stops the read early.
inline constexpr std::size_t kProbeHeadLimit = 65'536 + 4'096;

class HttpOriginProber final : public OriginProber {
 public:
  // The whole request; the manager's own bound is the same 5 s.
  explicit HttpOriginProber(std::chrono::milliseconds request_timeout = std::chrono::milliseconds(5'000))
      : request_timeout_(request_timeout) {}

  // A head over kProbeHeadLimit comes back as a response whose block is
  // over 65,536 bytes: it arrived, it is just too large.
  asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> get(const OriginAddress& origin,
                                                                  const async::Clock& clock,
                                                                  std::chrono::milliseconds connect_timeout) override;

 private:
  // The kept client, rebuilt when a probe asks for another clock or connect limit.
  std::optional<net::HttpClient> client_for(const async::Clock& clock, std::chrono::milliseconds connect_timeout);

  std::chrono::milliseconds request_timeout_;
  std::mutex mutex_;
  std::optional<net::HttpClient> client_;
  const async::Clock* client_clock_ = nullptr;
  std::chrono::milliseconds client_connect_timeout_{0};
};

std::shared_ptr<OriginProber> make_http_origin_prober();

}  // namespace vpntolvek::resources
