/*
 * Observes a local installation through its directory on disk, its activation endpoint and its
 * site's answers over HTTP. `create` checks the limit and the URL and derives the site address
 * that later probes use. `poll_activation_and_probe` looks at the directory first and sends no
 * request without it, then runs the activation query and the site probe side by side and joins
 * both results in one observation.
 */
#include "dralvex/site_probe.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::dralvex {

namespace {

using Kind = LocalActivationErrorKind;

// Header bytes a Location may hold: tab and printable ASCII.
bool is_clean_header_value(std::string_view v) {
  // The cast matters where char is signed: byte 0xE9 would be negative there, but as 233 it is
  // compared, and refused, as a value above 0x7E.
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The address `location` names relative to `base`, when it is exactly
// `base` with `path`, no query and no fragment.
bool location_names(const net::HttpResponseHead& head, const url::Url& base, std::string_view path) {
  const auto location = head.field("location");
  if (!location || !is_clean_header_value(*location)) return false;
  auto resolved = base.join(*location);
  if (!resolved) return false;
  // Starting from a copy of `base` keeps its scheme, host and port in the comparison. With path
  // "/sis/", a Location of "/sis/" matches, while "/sis/?a=1" or the same path on another port
  // does not.
  url::Url expected = base;
  expected.set_pathname(path);
  expected.clear_query();
  expected.clear_fragment();
  return resolved->href() == expected.href();
}

bool installation_present(const std::filesystem::path& dir) {
  // The entry itself: a symbolic link, even to a directory, does not count.
  std::error_code ec;
  // The error_code overload reports a failed lookup without throwing, so a missing or unreadable
  // path counts as not present.
  const auto status = std::filesystem::symlink_status(dir, ec);
  return !ec && status.type() == std::filesystem::file_type::directory;
}

asio::awaitable<ActivationResult<LocalActivation>> query(const async::Clock* clock, std::string url,
                                                         std::chrono::milliseconds limit) {
  co_return co_await query_local_activation(*clock, std::move(url), limit);
}

}  // namespace

ActivationResult<std::shared_ptr<DralvexSiteProbe>> DralvexSiteProbe::create(std::filesystem::path installation_dir,
                                                                              std::string activation_url,
                                                                              std::chrono::milliseconds limit,
                                                                              const async::Clock& clock) {
  // Zero and negative limits stop here, so the deadline later computed from the limit is positive.
  if (limit <= std::chrono::milliseconds::zero()) return std::unexpected(LocalActivationError(Kind::InvalidEndpoint));
  auto parsed = check_activation_url(activation_url);
  if (!parsed) return std::unexpected(parsed.error());
  url::Url site = std::move(*parsed);
  // Path and query are replaced in the parsed activation URL, so the probe goes to the same
  // scheme, host and port.
  site.set_pathname("/sis");
  site.clear_query();
  auto client = net::HttpClient::create(local_client_options(limit), clock);
  if (!client) return std::unexpected(LocalActivationError(Kind::InvalidEndpoint));
  return std::shared_ptr<DralvexSiteProbe>(new DralvexSiteProbe(std::move(installation_dir), std::move(activation_url),
                                                                std::move(site), limit, std::move(*client), clock));
}

// Sends at most two requests. A typical path: "/sis" answers 301 to "/sis/", which answers 302 to
// the login page, and the site counts as reachable. No answer at all gives unreachable; an answer
// outside the accepted ones gives unexpected_response.
asio::awaitable<ResourceHealth> DralvexSiteProbe::probe() const {
  auto first = co_await client_.send(net::HttpRequest("GET", site_url_));
  if (!first) co_return ResourceHealth::unreachable;
  const auto status = first->head().status;
  if (status >= 200 && status <= 299) co_return ResourceHealth::reachable;
  // Of the redirects, the first step accepts just the permanent ones, 301 and 308; a 302 is
  // accepted at the second step alone.
  if (status != 301 && status != 308) co_return ResourceHealth::unexpected_response;
  if (!location_names(first->head(), site_url_, "/sis/")) co_return ResourceHealth::unexpected_response;
  url::Url target = site_url_;
  target.set_pathname("/sis/");
  // The first reply's connection is closed before the second request.
  { auto done = std::move(*first); }
  auto second = co_await client_.send(net::HttpRequest("GET", target));
  if (!second) co_return ResourceHealth::unreachable;
  const auto second_status = second->head().status;
  if (second_status >= 200 && second_status <= 299) co_return ResourceHealth::reachable;
  // The redirect to the login page is proof enough, so that page itself is not requested.
  if (second_status == 302 && location_names(second->head(), target, "/sis/DRALVEX_Login.asp")) {
    co_return ResourceHealth::reachable;
  }
  co_return ResourceHealth::unexpected_response;
}

asio::awaitable<DralvexObservation> DralvexSiteProbe::poll_activation_and_probe() const {
  // The health is unknown here, not unreachable, because the site was never asked.
  if (!installation_present(dir_)) {
    co_return DralvexObservation{std::unexpected(LocalActivationError(Kind::InstallationMissing)),
                                 ResourceHealth::unknown};
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // `self` is a parameter and not a capture because a coroutine frame copies its parameters, while
  // captures stay in the lambda object.
  auto both = [](const DralvexSiteProbe* self) -> asio::awaitable<DralvexObservation> {
    // The && waits for both sides. A failure returned as a value leaves the other side running; an
    // exception would cancel it.
    auto [activation, health] = co_await (query(self->clock_, self->activation_url_, self->limit_) && self->probe());
    co_return DralvexObservation{std::move(activation), health};
  };
  const auto max = std::chrono::milliseconds::max();
  // Above half the maximum, doubling the limit would overflow, so the pair then runs without the
  // common deadline.
  if (limit_ > max / 2) {
    co_return co_await both(this);
  }
  // The deadline covers the pair as a whole: a limit of 3 s gives 6 s, room for the probe's two
  // requests in a row.
  auto observed = co_await async::timeout(*clock_, 2 * limit_, both(this));
  // On a timeout both parts are reported as unreachable, even if one of them had already finished.
  if (!observed) {
    co_return DralvexObservation{std::unexpected(LocalActivationError(Kind::EndpointUnreachable)),
                                 ResourceHealth::unreachable};
  }
  co_return std::move(*observed);
}

}  // namespace vpntolvek::dralvex
