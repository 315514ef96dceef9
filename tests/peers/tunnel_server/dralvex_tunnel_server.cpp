// The tunnel server of a Dralvex session, as a program of its own, for runs
// of the whole agent:
//
//   dralvex_tunnel_server SCRIPT --record FILE [--endpoint-file FILE]
//
// SCRIPT is JSON: {"token": the access token to accept, "overview": the
// session's overview (its wire record), "pages": [PAGE, ...]}, each PAGE a
// management snapshot page record whose subject's endpoint id is replaced by
// the agent's, read from --endpoint-file when a page is asked for (the
// enrolment peer writes it there). Page i is served once i mutations were
// applied (the last one from then on).
//
// Prints one JSON line {"url", "port", "ca", "cert", "key"} (the CA the agent
// must trust, and the certificate another server of the run may present),
// then serves every agent that connects, one session each, until SIGTERM:
//   - a hello with another token gets server_reject auth_failed;
//   - the welcome accepts every capability offered, heartbeat 10 s, and the
//     peer pings every 3 s;
//   - each dralvex_observation is acknowledged; the first is followed by a
//     policy status "allow" and the overview, route ready;
//   - desired-state page requests get an empty page, acks "recorded";
//   - snapshot requests get the current page; each mutation is applied (its
//     operation id echoed, the resource the next page adds named) and moves
//     the pages on; receipts answer "not_found".
// The record file gets one JSON line per event: {"event": "received",
// "kind"} for every message of the agent, {"event": "hello",
// "token_matched"}, "welcome", "observation", "overview", "page" (index),
// {"event": "mutation", "mutation": ...} (the mutation as it arrived),
// "receipt", "end".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tunnel_server.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/platform/service_notify.hpp"

namespace {

namespace vt = vpntolvek;
namespace tp = vt::tunnel_protocol;
namespace msg = tp::messages;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using vt::testing::PeerRead;
using vt::testing::TunnelMessage;
using vt::testing::TunnelPeerConnection;

constexpr std::string_view kDesiredStateToken = "d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3";
constexpr auto kPingEvery = 3000ms;
// The resource a mutation names when the pages hold none.
constexpr std::string_view kNoResource = "00000000-0000-4000-8000-0000000000c0";

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Script {
  std::string token;
  tp::OverviewWire overview;
  std::vector<tp::ResourceManagementSnapshotPage> pages;
};

std::expected<Script, std::string> read_script(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected("cannot read " + path);
  auto tree = vt::json::parse(*text);
  if (!tree || !tree->is_object()) return std::unexpected(path + ": not a JSON object");
  Script script;
  const auto* token = tree->find("token");
  if (token == nullptr || !token->is_string()) return std::unexpected(path + ": no \"token\"");
  script.token = std::string(token->text());
  const auto* overview = tree->find("overview");
  if (overview == nullptr) return std::unexpected(path + ": no \"overview\"");
  auto read = vt::json::read_value<tp::OverviewWire>(*overview);
  if (!read) return std::unexpected(path + ": \"overview\": " + read.error().message());
  script.overview = std::move(*read);
  const auto* pages = tree->find("pages");
  if (pages == nullptr || !pages->is_array() || pages->items().empty()) {
    return std::unexpected(path + ": no \"pages\"");
  }
  for (const auto& page : pages->items()) {
    auto read_page = vt::json::read_value<tp::ResourceManagementSnapshotPage>(page);
    if (!read_page) return std::unexpected(path + ": a page: " + read_page.error().message());
    // A page the codec would not send is refused here, with its reason.
    const TunnelMessage sample{msg::ResourceManagementSnapshotPageMessage{1, "00000000-0000-4000-8000-000000000000", tp::Box(*read_page)}};
    if (auto encoded = tp::encode_tunnel_message(sample, 1U << 20); !encoded) {
      return std::unexpected(path + ": a page: " + encoded.error().message());
    }
    script.pages.push_back(std::move(*read_page));
  }
  return script;
}

// Everything the sessions share: the script, the record and the count of
// mutations applied (which page is served).
struct Server {
  Script script;
  std::string endpoint_file;
  std::mutex mutex;
  std::ofstream record;
  std::size_t applied = 0;

  void line(std::string text) {
    std::lock_guard lock(mutex);
    record << text << '\n';
    record.flush();
  }
  void event(std::string_view name, std::string_view more = {}) {
    line(fmt::format(R"({{"event":"{}"{}}})", name, more));
  }

  // One more mutation applied: the resource it names is the first item of
  // the page now served that the page before did not hold (the last item
  // when none is new), with its generation.
  std::pair<std::string, std::uint64_t> apply() {
    std::lock_guard lock(mutex);
    const auto& before = script.pages[std::min(applied, script.pages.size() - 1)];
    ++applied;
    const auto& after = script.pages[std::min(applied, script.pages.size() - 1)];
    for (const auto& item : after.items) {
      const bool known = std::ranges::any_of(before.items, [&](const auto& b) { return b.resource_id == item.resource_id; });
      if (!known) return {item.resource_id, item.generation};
    }
    if (after.items.empty()) return {std::string(kNoResource), 1};
    return {after.items.back().resource_id, after.items.back().generation};
  }

  std::expected<tp::ResourceManagementSnapshotPage, std::string> page(std::size_t* index) {
    {
      std::lock_guard lock(mutex);
      *index = std::min(applied, script.pages.size() - 1);
    }
    auto page = script.pages[*index];
    if (!endpoint_file.empty()) {
      auto endpoint = read_text(endpoint_file);
      if (!endpoint || endpoint->empty()) return std::unexpected("no endpoint id in " + endpoint_file);
      while (!endpoint->empty() && (endpoint->back() == '\n' || endpoint->back() == ' ')) endpoint->pop_back();
      page.subject.endpoint_id = std::move(*endpoint);
    }
    return page;
  }
};

// The answers to one message of the agent, in order.
std::vector<TunnelMessage> answer(Server& server, TunnelMessage message, bool& first_observation,
                                  std::uint64_t& overview_sequence) {
  std::vector<TunnelMessage> out;
  server.event("received", fmt::format(R"(,"kind":"{}")", message.kind_name()));
  if (auto* seen = std::get_if<msg::DralvexObservation>(&message.value)) {
    server.event("observation", fmt::format(R"(,"sequence":{})", seen->sequence));
    out.push_back(TunnelMessage{msg::DralvexObservationAck{1, seen->sequence}});
    if (first_observation) {
      first_observation = false;
      out.push_back(TunnelMessage{msg::DralvexPolicyStatus{1, server.script.overview.policy_generation,
                                                           tp::DralvexPolicyDisposition::allow, std::nullopt}});
      out.push_back(TunnelMessage{msg::DralvexOverviewStatus{1, ++overview_sequence, server.script.overview, true}});
      server.event("overview", fmt::format(R"(,"sequence":{})", overview_sequence));
    }
  } else if (std::holds_alternative<msg::ResourceDesiredStatePageRequest>(message.value)) {
    out.push_back(TunnelMessage{msg::ResourceDesiredStatePage{1, std::string(kDesiredStateToken), {}, std::nullopt}});
  } else if (auto* ack = std::get_if<msg::ResourceAgentAck>(&message.value)) {
    out.push_back(TunnelMessage{
        msg::ResourceAgentAckResult{1, ack->resource_id, ack->deployment_id, tp::ResourceAckResultOutcome::recorded}});
  } else if (auto* request = std::get_if<msg::ResourceManagementSnapshotRequest>(&message.value)) {
    std::size_t index = 0;
    auto page = server.page(&index);
    if (!page) {
      server.event("page_failed", fmt::format(R"(,"error":{})", vt::json::to_json(page.error())));
      out.push_back(TunnelMessage{msg::ResourceManagementRequestError{1, request->request_id, "unavailable"}});
    } else {
      server.event("page", fmt::format(R"(,"index":{})", index));
      out.push_back(TunnelMessage{
          msg::ResourceManagementSnapshotPageMessage{1, request->request_id, tp::Box(std::move(*page))}});
    }
  } else if (auto* mutation = std::get_if<msg::ResourceManagementMutationRequest>(&message.value)) {
    server.line(fmt::format(R"({{"event":"mutation","mutation":{}}})", vt::json::to_json(mutation->mutation)));
    const auto [id, generation] = server.apply();
    msg::ResourceManagementMutationResult result;
    result.request_id = mutation->request_id;
    result.operation_id = mutation->mutation.operation_id();
    result.outcome = tp::ResourceManagementMutationOutcome::applied;
    result.code = "applied";
    result.resource_id = id;
    result.resource_generation = generation;
    out.push_back(TunnelMessage{std::move(result)});
  } else if (auto* receipt = std::get_if<msg::ResourceManagementReceiptRequest>(&message.value)) {
    server.event("receipt");
    msg::ResourceManagementReceiptResult result;
    result.request_id = receipt->request_id;
    result.operation_id = receipt->operation_id;
    result.outcome = tp::ResourceManagementReceiptOutcome::not_found;
    out.push_back(TunnelMessage{std::move(result)});
  }
  return out;
}

awaitable<void> session(Server* server, TunnelPeerConnection conn) {
  const bool upgraded = co_await conn.upgrade();
  if (!upgraded) co_return;
  auto hello = co_await conn.read_hello();
  if (!hello) co_return;
  const bool matched = hello->token.view() == server->script.token;
  server->event("hello", fmt::format(R"(,"token_matched":{})", matched));
  if (!matched) {
    (void)co_await conn.send(vt::testing::reject(tp::ServerRejectCode::auth_failed, "access token not accepted"));
    (void)co_await conn.close(1008, "auth_failed");
    co_await conn.finish();
    co_return;
  }
  const bool welcomed = co_await conn.send(
      vt::testing::welcome("c0ffee00-0000-4000-8000-00000000d1a1", 10000, hello->capabilities));
  if (!welcomed) co_return;
  server->event("welcome");
  bool first_observation = true;
  std::uint64_t overview_sequence = 0;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    PeerRead r = co_await conn.read(kPingEvery);
    if (r.kind == PeerRead::End) {
      // A read that waited its whole time is a quiet agent: ping it. One that
      // ended early is the end of the connection.
      if (std::chrono::steady_clock::now() - began < kPingEvery - 100ms) break;
      const bool pinged = co_await conn.ping("heartbt!");
      if (!pinged) break;
      continue;
    }
    if (r.kind == PeerRead::Close) {
      (void)co_await conn.close(r.close_code, "");
      co_await conn.finish();
      break;
    }
    if (r.kind != PeerRead::Message || !r.message) continue;
    bool sent = true;
    for (auto& reply : answer(*server, std::move(*r.message), first_observation, overview_sequence)) {
      if (auto encoded = tp::encode_tunnel_message(reply, 1U << 20); !encoded) {
        // The codec refused it: the agent would get an empty frame. Say why.
        server->event("unsendable", fmt::format(R"(,"kind":"{}","error":{})", reply.kind_name(),
                                                vt::json::to_json(encoded.error().message())));
        continue;
      }
      sent = co_await conn.send(reply);
      if (!sent) break;
    }
    if (!sent) break;
  }
  server->event("end");
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, record_path, endpoint_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record_path = argv[++i];
    } else if (arg == "--endpoint-file" && i + 1 < argc) {
      endpoint_file = argv[++i];
    } else if (script_path.empty() && !arg.starts_with("--")) {
      script_path = arg;
    } else {
      script_path.clear();
      break;
    }
  }
  if (script_path.empty() || record_path.empty()) {
    std::cerr << "usage: dralvex_tunnel_server SCRIPT --record FILE [--endpoint-file FILE]\n";
    return 2;
  }
  auto script = read_script(script_path);
  if (!script) {
    std::cerr << "dralvex_tunnel_server: " << script.error() << '\n';
    return 2;
  }
  Server server;
  server.script = std::move(*script);
  server.endpoint_file = endpoint_file;
  server.record.open(record_path, std::ios::app);
  if (!server.record) {
    std::cerr << "dralvex_tunnel_server: cannot write " << record_path << '\n';
    return 2;
  }
  std::atomic<bool> stopping = false;
  auto signals = vt::platform::StopSignals::install([&] { stopping = true; });
  if (!signals) {
    std::cerr << "dralvex_tunnel_server: cannot watch SIGTERM\n";
    return 2;
  }

  vt::async::Runtime runtime{vt::async::RuntimeOptions{.worker_threads = 2}};
  auto log = std::make_shared<vt::testing::TunnelEventLog>();
  auto bound = runtime.block_on(vt::testing::TunnelTestServer::bind(log));
  if (!bound.is_value() || !bound.value()) {
    std::cerr << "dralvex_tunnel_server: cannot bind\n";
    return 1;
  }
  auto& tunnel = *bound.value();
  const auto cert = vt::testing::TunnelTestServer::certificate();
  const char* ca = std::getenv("SSL_CERT_FILE");
  std::cout << fmt::format(R"({{"url":{},"port":{},"ca":{},"cert":{},"key":{}}})", vt::json::to_json(tunnel.url()),
                           tunnel.port(), vt::json::to_json(std::string(ca ? ca : "")),
                           vt::json::to_json(cert->cert.string()), vt::json::to_json(cert->key.string()))
            << std::endl;

  std::vector<vt::async::JoinHandle<void>> sessions;
  while (!stopping) {
    auto accepted = runtime.block_on(tunnel.accept(500ms));
    if (!accepted.is_value()) break;
    if (auto& conn = accepted.value()) sessions.push_back(runtime.spawn(session(&server, std::move(*conn))));
  }
  for (auto& s : sessions) s.abort();
  for (auto& s : sessions) (void)s.join_blocking();
  return 0;
}
