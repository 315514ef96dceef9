#pragma once
// One observation of the local Dralvex installation: its directory, its
// activation (activation.hpp) and whether its web site under /sis answers.
// The query and the probe run together; twice the time limit bounds both.
//
//   auto probe = DralvexSiteProbe::create(install_dir, activation_url, 5s, clock);
//   auto [activation, health] = co_await (*probe)->poll_activation_and_probe();

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dralvex/activation.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::dralvex {

using desktop_protocol::ResourceHealth;

struct DralvexObservation {
  ActivationResult<LocalActivation> activation;
  ResourceHealth health = ResourceHealth::unknown;
};

// What the observer knows of the local installation: a source of
// observations. The site probe is the product's one source; tests give others.
class DralvexLocalSource {
 public:
  virtual ~DralvexLocalSource() = default;
  // Never fails as a whole: every problem is inside the observation.
  virtual asio::awaitable<DralvexObservation> poll_activation_and_probe() const = 0;
};

class DralvexSiteProbe final : public DralvexLocalSource {
 public:
  // InvalidEndpoint for a zero limit, an activation URL that fails
  // check_activation_url, or a client that cannot be built. `clock` must
  // outlive the probe.
  static ActivationResult<std::shared_ptr<DralvexSiteProbe>> create(std::filesystem::path installation_dir,
                                                                    std::string activation_url,
                                                                    std::chrono::milliseconds limit,
                                                                    const async::Clock& clock);

  asio::awaitable<DralvexObservation> poll_activation_and_probe() const override;
  // reachable, unreachable or unexpected_response.
  asio::awaitable<ResourceHealth> probe() const;

  const url::Url& site_url() const { return site_url_; }

 private:
  DralvexSiteProbe(std::filesystem::path dir, std::string activation_url, url::Url site_url,
                   std::chrono::milliseconds limit, net::HttpClient client, const async::Clock& clock)
      : dir_(std::move(dir)),
        activation_url_(std::move(activation_url)),
        site_url_(std::move(site_url)),
        limit_(limit),
        client_(std::move(client)),
        clock_(&clock) {}

  std::filesystem::path dir_;
  std::string activation_url_;
  url::Url site_url_;
  std::chrono::milliseconds limit_;
  net::HttpClient client_;
  const async::Clock* clock_;
};

}  // namespace vpntolvek::dralvex
