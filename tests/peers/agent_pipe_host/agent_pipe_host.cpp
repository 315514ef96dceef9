// agent_pipe_host SOCKET SCRIPT [--control PATH] [--record FILE]
//                 [--systemd-script FILE] [--machine-name NAME]
//
// The agent's real desktop pipe (bind_desktop_pipe and DesktopIpc, with the
// hello, the pushes, the command routing and the peer checks) served over
// scripted components: the sign-in coordinator, the Dralvex observer, the
// shared transport status and the resource management coordinator sit
// behind their real handles, their values taken from SCRIPT.
//
// SCRIPT is one JSON document:
//   {"start": [STEP, ...], "scenes": [{"name": "...", "steps": [STEP, ...]}, ...]}
// "start" is applied before the socket is served; a scene is applied when a
// client of the control socket asks for it. A STEP is an object with a
// "type" and that type's members:
//   auth               "state": ServiceAuthState                 (sign-in state; pushed)
//   dralvex_status     "status": DralvexSnapshot                 (the observer's local status)
//   dralvex_lifecycle  "lifecycle": DralvexLifecycleSnapshot     (pushed as dralvex_state_changed)
//   transport_state    "state": "idle"|"connecting"|"connected"|"reconnecting"|"update_required"
//   dralvex_session    "agent_id": UUID, "contract_id": N        (the remote part begins)
//   dralvex_observation "status": DralvexSnapshot               (the operational snapshot's local part)
//   dralvex_overview   "sequence", "overview": the tunnel's overview, "route_ready", "received_at_unix_seconds"
//   dralvex_session_end                                          (the remote part ends)
//   management         "online", "capable", "projection_generation", "page": the tunnel's
//                      management page or null, "reason", "pending_operations",
//                      "confirmed_at_unix_seconds"
//   mutation_replies   "replies": [{"operation_id": UUID} | {"error": "Offline"|...}, ...]
//                      (the answers of the next mutations; afterwards a fresh id each)
// Each step changes its value in one go, so every connection sees one push.
//
// Control socket: a client writes a scene name and a line feed; the host
// applies the scene and answers "applied NAME", or "unknown NAME".
// --record FILE appends one JSON line per thing the components were asked:
//   {"mutation": <the mutation as the coordinator received it>}
//   {"refresh": true}                       (a management refresh)
//   {"dralvex": "refresh"|"confirm"|"cancel"|"disconnect", "revision": N}
//   {"sign_in": "get_status"|...}
// --systemd-script FILE writes "active PID" for fake_systemd1, so the app
// finds this process as the service's main process.
// Like the service it stands for, the host runs outside any audit session:
// started from inside one (a test runner in a login), it leaves it first
// (root may unset its login uid), so the app's check of the service's
// process accepts it.
// Prints {"ready":true,"pid":PID,"elevated":BOOL,"sessionid":N} once the socket listens. SIGTERM
// or SIGINT ends it after the pipe server: exit 0; a bad command line or
// script: exit 2, the reason on standard error.

#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/coordinator_messages.hpp"
#include "desktop_ipc/desktop_ipc.hpp"
#include "resources/management_coordinator.hpp"
#include "tunnel/transport_status.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/platform/elevation.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/service_notify.hpp"

namespace vt = vpntolvek;
namespace asio = boost::asio;
namespace dp = vt::desktop_protocol;
using namespace std::chrono_literals;

namespace {

// ---- the script ------------------------------------------------------------

struct PendingOperationStep {
  vt::base::Uuid operation_id;
  vt::resources::ResourceOperationPhase phase = vt::resources::ResourceOperationPhase::awaiting_result;
  std::optional<std::string> result_code;
  static constexpr auto fields = std::tuple{vt::base::field("operation_id", &PendingOperationStep::operation_id),
                                            vt::base::field("phase", &PendingOperationStep::phase),
                                            vt::base::field("result_code", &PendingOperationStep::result_code)};
};

struct MutationReplyStep {
  std::optional<vt::base::Uuid> operation_id;
  std::optional<std::string> error;  // a ResourceManagementErrorKind name
  static constexpr auto fields = std::tuple{vt::base::field("operation_id", &MutationReplyStep::operation_id),
                                            vt::base::field("error", &MutationReplyStep::error)};
};

// One step; only the members of its type are read.
struct Step {
  std::string type;
  std::optional<dp::ServiceAuthState> auth_state;
  std::optional<std::string> transport_state;
  std::optional<dp::DralvexSnapshot> status;
  std::optional<dp::DralvexLifecycleSnapshot> lifecycle;
  std::optional<vt::base::Uuid> agent_id;
  std::optional<std::uint64_t> contract_id;
  std::optional<std::uint64_t> sequence;
  std::optional<vt::tunnel_protocol::OverviewWire> overview;
  std::optional<bool> route_ready;
  std::optional<std::uint64_t> received_at_unix_seconds;
  std::optional<bool> online;
  std::optional<bool> capable;
  std::optional<std::uint64_t> projection_generation;
  std::optional<vt::tunnel_protocol::ResourceManagementSnapshotPage> page;
  std::optional<std::string> reason;
  std::optional<std::vector<PendingOperationStep>> pending_operations;
  std::optional<std::uint64_t> confirmed_at_unix_seconds;
  std::optional<std::vector<MutationReplyStep>> replies;
};

template <class T>
bool read_member(const vt::json::Value& step, std::string_view key, std::optional<T>& out, std::string& error) {
  const auto* member = step.find(key);
  if (member == nullptr || member->is_null()) return true;
  auto read = vt::json::read_value<T>(*member);
  if (!read) {
    error = fmt::format("member \"{}\": {}", key, read.error().message());
    return false;
  }
  out = std::move(*read);
  return true;
}

std::expected<Step, std::string> read_step(const vt::json::Value& value) {
  Step step;
  std::string error;
  if (!value.is_object()) return std::unexpected(std::string("a step is not an object"));
  const auto* type = value.find("type");
  if (type == nullptr || !type->is_string()) return std::unexpected(std::string("a step without a \"type\""));
  step.type = std::string(type->text());
  const std::string& t = step.type;
  bool ok = true;
  if (t == "auth") {
    ok = read_member(value, "state", step.auth_state, error) && step.auth_state;
  } else if (t == "dralvex_status" || t == "dralvex_observation") {
    ok = read_member(value, "status", step.status, error) && step.status;
  } else if (t == "dralvex_lifecycle") {
    ok = read_member(value, "lifecycle", step.lifecycle, error) && step.lifecycle;
  } else if (t == "transport_state") {
    ok = read_member(value, "state", step.transport_state, error) && step.transport_state;
  } else if (t == "dralvex_session") {
    ok = read_member(value, "agent_id", step.agent_id, error) && read_member(value, "contract_id", step.contract_id, error) &&
         step.agent_id && step.contract_id;
  } else if (t == "dralvex_overview") {
    ok = read_member(value, "sequence", step.sequence, error) && read_member(value, "overview", step.overview, error) &&
         read_member(value, "route_ready", step.route_ready, error) &&
         read_member(value, "received_at_unix_seconds", step.received_at_unix_seconds, error) && step.sequence &&
         step.overview;
  } else if (t == "dralvex_session_end") {
  } else if (t == "management") {
    ok = read_member(value, "online", step.online, error) && read_member(value, "capable", step.capable, error) &&
         read_member(value, "projection_generation", step.projection_generation, error) &&
         read_member(value, "page", step.page, error) && read_member(value, "reason", step.reason, error) &&
         read_member(value, "pending_operations", step.pending_operations, error) &&
         read_member(value, "confirmed_at_unix_seconds", step.confirmed_at_unix_seconds, error);
  } else if (t == "mutation_replies") {
    ok = read_member(value, "replies", step.replies, error) && step.replies;
  } else {
    return std::unexpected(fmt::format("unknown step type \"{}\"", t));
  }
  if (!ok) return std::unexpected(fmt::format("step \"{}\": {}", t, error.empty() ? "a member is missing" : error));
  return step;
}

struct Script {
  std::vector<Step> start;
  std::map<std::string, std::vector<Step>> scenes;
};

std::expected<std::vector<Step>, std::string> read_steps(const vt::json::Value* list) {
  std::vector<Step> steps;
  if (list == nullptr) return steps;
  if (!list->is_array()) return std::unexpected(std::string("a step list is not an array"));
  for (const auto& item : list->items()) {
    auto step = read_step(item);
    if (!step) return std::unexpected(step.error());
    steps.push_back(std::move(*step));
  }
  return steps;
}

std::expected<Script, std::string> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto tree = vt::json::parse(text.str());
  if (!tree) return std::unexpected(path + ": " + tree.error().message());
  if (!tree->is_object()) return std::unexpected(path + ": not an object");
  Script script;
  auto start = read_steps(tree->find("start"));
  if (!start) return std::unexpected(path + ": " + start.error());
  script.start = std::move(*start);
  if (const auto* scenes = tree->find("scenes")) {
    if (!scenes->is_array()) return std::unexpected(path + ": \"scenes\" is not an array");
    for (const auto& scene : scenes->items()) {
      const auto* name = scene.is_object() ? scene.find("name") : nullptr;
      if (name == nullptr || !name->is_string()) return std::unexpected(path + ": a scene without a name");
      auto steps = read_steps(scene.find("steps"));
      if (!steps) return std::unexpected(path + ": scene " + std::string(name->text()) + ": " + steps.error());
      script.scenes[std::string(name->text())] = std::move(*steps);
    }
  }
  return script;
}

std::optional<vt::tunnel_types::TransportState> transport_state(std::string_view text) {
  using S = vt::tunnel_types::TransportState;
  for (auto [name, state] : {std::pair{"idle", S::Idle}, std::pair{"connecting", S::Connecting},
                             std::pair{"connected", S::Connected}, std::pair{"reconnecting", S::Reconnecting},
                             std::pair{"update_required", S::UpdateRequired}}) {
    if (text == name) return state;
  }
  return std::nullopt;
}

std::optional<vt::resources::ResourceManagementErrorKind> error_kind(std::string_view name) {
  for (const auto& entry : vt::resources::kResourceManagementErrorTexts) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

// ---- the components --------------------------------------------------------

std::string json_text(std::string_view text) {
  std::string out;
  vt::json::append_quoted(out, text);
  return out;
}

struct Recorder {
  std::mutex mutex;
  std::optional<std::ofstream> out;
  void line(const std::string& text) {
    std::lock_guard lock(mutex);
    if (out) *out << text << '\n' << std::flush;
  }
};

struct Components {
  explicit Components(const vt::async::Clock& clock, std::string machine_name)
      : auth(vt::async::Watch<dp::ServiceAuthState>::create(dp::ServiceAuthState{})),
        auth_queue(vt::async::Channel<vt::auth::CoordinatorRequest>::create(vt::auth::kRequestChannelCapacity)),
        dralvex_queue(vt::async::Channel<vt::dralvex::DralvexCommand>::create(vt::dralvex::kDralvexCommandQueueCapacity)),
        dralvex_status(vt::async::Watch<dp::DralvexSnapshot>::create(dp::DralvexSnapshot{})),
        dralvex_lifecycle(vt::async::Watch<dp::DralvexLifecycleSnapshot>::create(dp::DralvexLifecycleSnapshot{})),
        management_queue(vt::async::Channel<vt::resources::ResourceManagementMessage>::create(
            vt::resources::kManagementQueueCapacity)),
        management_closed(vt::async::Watch<std::optional<vt::base::Uuid>>::create(std::nullopt)),
        projection(vt::async::Watch<vt::resources::ManagementProjection>::create(vt::resources::ManagementProjection{})),
        transport(vt::tunnel::TransportStatus::create(std::nullopt, clock, std::move(machine_name))) {}

  vt::desktop_ipc::DesktopConnectionContext context() const {
    vt::desktop_ipc::DesktopConnectionContext c{
        vt::desktop_ipc::AuthorizationLink{auth_queue.first, auth.second},
        vt::dralvex::DralvexObserverHandle(dralvex_queue.first, dralvex_status.second, dralvex_lifecycle.second),
        transport,
        std::nullopt,
        vt::resources::ResourceManagementCoordinator(management_queue.first, management_closed.first, projection.second),
        std::string("https://console.tolvek.test/namespace"),
        [this](std::string line) { recorder.line(R"({"log":)" + json_text(line) + "}"); }};
    return c;
  }

  // Applies one step; the error text of a step that cannot be applied.
  // The script's start and every scene: the steps in order, up to the first
  // that fails (its reason is returned).
  std::optional<std::string> apply_all(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      if (auto failed = apply(step)) return failed;
    }
    return std::nullopt;
  }

  std::optional<std::string> apply(const Step& step) {
    const std::string& t = step.type;
    if (t == "auth") {
      auth.first.send(*step.auth_state);
    } else if (t == "dralvex_status") {
      dralvex_status.first.send(*step.status);
    } else if (t == "dralvex_lifecycle") {
      dralvex_lifecycle.first.send(*step.lifecycle);
    } else if (t == "transport_state") {
      auto state = transport_state(*step.transport_state);
      if (!state) return "unknown transport state " + *step.transport_state;
      transport.set_state(*state);
    } else if (t == "dralvex_session") {
      transport.begin_dralvex_session(session_connection, *step.agent_id, *step.contract_id);
    } else if (t == "dralvex_observation") {
      transport.record_dralvex_observation(*step.status);
    } else if (t == "dralvex_overview") {
      if (!transport.record_dralvex_overview(session_connection, *step.sequence, *step.overview,
                                             step.route_ready.value_or(true),
                                             step.received_at_unix_seconds.value_or(1'767'225'600))) {
        return std::string("the overview was not taken (no session, or an older sequence)");
      }
    } else if (t == "dralvex_session_end") {
      transport.end_dralvex_connection(session_connection);
    } else if (t == "management") {
      vt::resources::ManagementProjection p;
      p.online = step.online.value_or(true);
      p.capable = step.capable.value_or(true);
      p.reason = step.reason;
      p.projection_generation = step.projection_generation.value_or(1);
      p.confirmed_at_unix_seconds = step.confirmed_at_unix_seconds;
      if (step.page) {
        p.subject = vt::resources::ResourceManagementIdentity{};
        p.page = std::make_shared<const vt::tunnel_protocol::ResourceManagementSnapshotPage>(*step.page);
      }
      for (const auto& op : step.pending_operations.value_or(std::vector<PendingOperationStep>{})) {
        p.pending_operations.push_back(vt::resources::PendingOperation{op.operation_id, op.phase, op.result_code});
      }
      projection.first.send(std::move(p));
    } else if (t == "mutation_replies") {
      std::lock_guard lock(replies_mutex);
      for (const auto& reply : *step.replies) {
        if (reply.error && !error_kind(*reply.error)) return "unknown management error " + *reply.error;
        replies.push_back(reply);
      }
    }
    return std::nullopt;
  }

  vt::resources::Reply<vt::base::Uuid> next_mutation_reply() {
    std::lock_guard lock(replies_mutex);
    if (replies.empty()) return vt::base::Uuid::random_v4();
    auto reply = std::move(replies.front());
    replies.pop_front();
    if (reply.error) return std::unexpected(vt::resources::ResourceManagementError(*error_kind(*reply.error)));
    return reply.operation_id.value_or(vt::base::Uuid::random_v4());
  }

  mutable Recorder recorder;
  std::pair<vt::async::WatchSender<dp::ServiceAuthState>, vt::async::WatchReceiver<dp::ServiceAuthState>> auth;
  std::pair<vt::async::ChannelSender<vt::auth::CoordinatorRequest>, vt::async::ChannelReceiver<vt::auth::CoordinatorRequest>>
      auth_queue;
  std::pair<vt::async::ChannelSender<vt::dralvex::DralvexCommand>, vt::async::ChannelReceiver<vt::dralvex::DralvexCommand>>
      dralvex_queue;
  std::pair<vt::async::WatchSender<dp::DralvexSnapshot>, vt::async::WatchReceiver<dp::DralvexSnapshot>> dralvex_status;
  std::pair<vt::async::WatchSender<dp::DralvexLifecycleSnapshot>, vt::async::WatchReceiver<dp::DralvexLifecycleSnapshot>>
      dralvex_lifecycle;
  std::pair<vt::async::ChannelSender<vt::resources::ResourceManagementMessage>,
            vt::async::ChannelReceiver<vt::resources::ResourceManagementMessage>>
      management_queue;
  std::pair<vt::async::WatchSender<std::optional<vt::base::Uuid>>, vt::async::WatchReceiver<std::optional<vt::base::Uuid>>>
      management_closed;
  std::pair<vt::async::WatchSender<vt::resources::ManagementProjection>,
            vt::async::WatchReceiver<vt::resources::ManagementProjection>>
      projection;
  vt::tunnel::TransportStatus transport;
  vt::base::Uuid session_connection = vt::base::Uuid::random_v4();
  std::mutex replies_mutex;
  std::deque<MutationReplyStep> replies;
};

bool stopping(const vt::async::WatchReceiver<bool>& stop) { return stop.borrow() || stop.sender_gone(); }

// Hands each request of a component's queue to `answer` until the host stops
// or every sender is gone.
template <class Request, class Answer>
asio::awaitable<void> serve_queue(vt::async::ChannelReceiver<Request>& rx, vt::async::WatchReceiver<bool>& stop,
                                  Answer answer) {
  for (;;) {
    if (stopping(stop)) co_return;
    const std::size_t woke = co_await vt::async::select(when_changed(stop), when_readable(rx));
    if (woke == 0) {
      (void)stop.borrow_and_update();
      continue;
    }
    auto next = rx.try_recv();
    if (!next) {
      if (rx.is_closed()) co_return;
      continue;
    }
    answer(*next);
  }
}

// The sign-in coordinator: answers with the scripted state; one browser
// sign-in is never started (the desktop's tests of sign-in use their own fakes).
asio::awaitable<void> serve_authorization(Components* c, vt::async::WatchReceiver<bool> stop) {
  namespace r = vt::auth::sign_in_reply;
  co_await serve_queue(c->auth_queue.second, stop, [c](vt::auth::CoordinatorRequest& next) {
    if (auto* cmd = std::get_if<vt::auth::request::SignInCommand>(&next)) {
      c->recorder.line(R"({"sign_in":)" + json_text(cmd->kind) + "}");
      cmd->reply.send(r::Status{c->auth.second.borrow(), cmd->request_id});
    } else if (auto* release = std::get_if<vt::auth::request::ReleaseLoginAttempt>(&next)) {
      release->reply.send(std::monostate{});
    } else if (auto* logout = std::get_if<vt::auth::request::LogoutStandard>(&next)) {
      logout->reply.send(vt::base::Uuid::random_v4());
    }
  });
}

// The Dralvex observer: a refresh answers the scripted status; confirm,
// cancel and disconnect are recorded and succeed.
asio::awaitable<void> serve_dralvex(Components* c, vt::async::WatchReceiver<bool> stop) {
  namespace cmd = vt::dralvex::command;
  co_await serve_queue(c->dralvex_queue.second, stop, [c](vt::dralvex::DralvexCommand& next) {
    if (auto* refresh = std::get_if<cmd::Refresh>(&next)) {
      c->recorder.line(R"({"dralvex":"refresh"})");
      refresh->reply.send(vt::dralvex::RefreshReply{c->dralvex_status.second.borrow()});
    } else if (auto* confirm = std::get_if<cmd::Confirm>(&next)) {
      c->recorder.line(fmt::format(R"({{"dralvex":"confirm","revision":{}}})", confirm->expected_revision));
      confirm->reply.send(vt::dralvex::ConfirmReply{vt::base::Uuid::random_v4()});
    } else if (auto* cancel = std::get_if<cmd::Cancel>(&next)) {
      c->recorder.line(fmt::format(R"({{"dralvex":"cancel","revision":{}}})", cancel->expected_revision));
      cancel->reply.send(vt::dralvex::CommandReply{});
    } else if (auto* disconnect = std::get_if<cmd::Disconnect>(&next)) {
      c->recorder.line(fmt::format(R"({{"dralvex":"disconnect","revision":{}}})",
                                   disconnect->expected_revision.value_or(0)));
      disconnect->reply.send(vt::dralvex::CommandReply{});
    }
  });
}

// The management coordinator: mutations are recorded and answered from the
// scripted replies; refreshes are recorded.
asio::awaitable<void> serve_management(Components* c, vt::async::WatchReceiver<bool> stop) {
  namespace m = vt::resources::management_message;
  co_await serve_queue(c->management_queue.second, stop, [c](vt::resources::ResourceManagementMessage& next) {
    if (auto* mutation = std::get_if<m::DesktopMutation>(&next)) {
      c->recorder.line(R"({"mutation":)" + vt::json::to_json(mutation->mutation) + "}");
      mutation->reply.send(c->next_mutation_reply());
    } else if (std::holds_alternative<m::RefreshRequested>(next)) {
      c->recorder.line(R"({"refresh":true})");
    }
  });
}

// The control socket: one scene name per connection.
asio::awaitable<void> serve_control(Components* c, const Script* script, vt::platform::LocalListener listener,
                                    vt::async::WatchReceiver<bool> stop) {
  const auto& clock = vt::async::real_clock();
  for (;;) {
    if (stopping(stop)) co_return;
    const std::size_t woke = co_await vt::async::select(when_changed(stop), listener.when_acceptable());
    if (woke == 0) {
      (void)stop.borrow_and_update();
      continue;
    }
    auto accepted = listener.try_accept();
    if (!accepted) continue;
    auto connection = std::move(*accepted);
    std::string line;
    std::array<char, 256> buffer{};
    const auto deadline = vt::async::deadline_after(clock, 5s);
    bool complete = false;
    while (!complete && line.size() < 4096) {
      const std::size_t ready =
          co_await vt::async::select(when_changed(stop), vt::async::when_due(clock, deadline), connection.when_readable());
      if (ready != 2) break;
      auto read = co_await connection.read_some(std::span<char>(buffer.data(), buffer.size()));
      if (!read || *read == 0) break;
      line.append(buffer.data(), *read);
      complete = line.find('\n') != std::string::npos;
    }
    if (complete) {
      const std::string name = line.substr(0, line.find('\n'));
      std::string answer = "unknown " + name + "\n";
      if (auto scene = script->scenes.find(name); scene != script->scenes.end()) {
        const auto failed = c->apply_all(scene->second);
        answer = failed ? "failed " + name + ": " + *failed + "\n" : "applied " + name + "\n";
      }
      auto written = co_await connection.write_all(answer);
      (void)written;
    }
    connection.close();
  }
}

struct Options {
  std::string socket, script, control, record, systemd_script;
  std::string machine_name = "desk-01";
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Options o;
  o.socket = argv[1];
  o.script = argv[2];
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--control") o.control = value;
    else if (flag == "--record") o.record = value;
    else if (flag == "--systemd-script") o.systemd_script = value;
    else if (flag == "--machine-name") o.machine_name = value;
    else return std::nullopt;
  }
  return o;
}

constexpr std::string_view kUnsetAuditValue = "4294967295";

std::string read_proc_line(const char* path) {
  std::ifstream in(path);
  std::string value;
  std::getline(in, value);
  return value;
}

// Leaves the audit session this process inherited, if any.
bool leave_audit_session() {
  if (read_proc_line("/proc/self/sessionid") == kUnsetAuditValue) return true;
  {
    std::ofstream out("/proc/self/loginuid");
    out << kUnsetAuditValue;
  }
  return read_proc_line("/proc/self/sessionid") == kUnsetAuditValue;
}

asio::awaitable<int> run(vt::async::Runtime& runtime, Options options, const Script& script, Components& c,
                         vt::async::WatchReceiver<bool> stop) {
  // The clients' logins are asked of the login manager on the system bus
  // the environment names, as the agent asks it: the tests' fake login1.
  vt::desktop_ipc::DesktopPipeSettings settings{options.socket, false, &vt::platform::system_login_sessions()};
  auto bound = vt::desktop_ipc::bind_desktop_pipe(runtime.executor(), settings);
  if (!bound) {
    std::cerr << "agent_pipe_host: " << bound.error().message() << '\n';
    co_return 2;
  }
  std::optional<vt::async::JoinHandle<void>> control;
  if (!options.control.empty()) {
    auto listener = vt::platform::LocalListener::bind(runtime.executor(), options.control);
    if (!listener) {
      std::cerr << "agent_pipe_host: control socket: " << listener.error().message() << '\n';
      co_return 2;
    }
    control.emplace(runtime.spawn(serve_control(&c, &script, std::move(*listener), stop)));
  }
  auto authorization = runtime.spawn(serve_authorization(&c, stop));
  auto dralvex = runtime.spawn(serve_dralvex(&c, stop));
  auto management = runtime.spawn(serve_management(&c, stop));

  auto server = vt::desktop_ipc::DesktopIpc::start(runtime, std::move(*bound), c.context(), stop,
                                                    vt::async::real_clock());
  if (!options.systemd_script.empty()) {
    std::ofstream(options.systemd_script) << "active " << ::vt::platform::current_process_id() << '\n';
  }
  std::cout << fmt::format(R"({{"ready":true,"pid":{},"elevated":{},"sessionid":{}}})",
                           vt::platform::current_process_id(), vt::platform::process_is_elevated(),
                           read_proc_line("/proc/self/sessionid"))
            << std::endl;
  auto ended = co_await server.join();
  for (auto* task : {&authorization, &dralvex, &management}) (void)co_await task->join();
  if (control) (void)co_await control->join();
  if (!ended.is_value() || !ended.value()) {
    std::cerr << "agent_pipe_host: the pipe server failed\n";
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: agent_pipe_host SOCKET SCRIPT [--control PATH] [--record FILE] [--systemd-script FILE] "
                 "[--machine-name NAME]\n";
    return 2;
  }
  if (!leave_audit_session()) {
    std::cerr << "agent_pipe_host: cannot leave the audit session (not root?)\n";
    return 2;
  }
  auto script = read_script(options->script);
  if (!script) {
    std::cerr << "agent_pipe_host: " << script.error() << '\n';
    return 2;
  }
  vt::async::Runtime runtime{vt::async::RuntimeOptions{.worker_threads = 2}};
  Components components(vt::async::real_clock(), options->machine_name);
  if (!options->record.empty()) {
    components.recorder.out.emplace(options->record, std::ios::app);
    if (!*components.recorder.out) {
      std::cerr << "agent_pipe_host: cannot write " << options->record << '\n';
      return 2;
    }
  }
  if (auto failed = components.apply_all(script->start)) {
    std::cerr << "agent_pipe_host: start: " << *failed << '\n';
    return 2;
  }
  auto stop = vt::async::Watch<bool>::create(false);
  std::mutex stop_mutex;
  auto signals = vt::platform::StopSignals::install([&] {
    std::lock_guard lock(stop_mutex);
    stop.first.send(true);
  });
  if (!signals) {
    std::cerr << "agent_pipe_host: cannot watch SIGTERM\n";
    return 2;
  }
  auto code = runtime.block_on(run(runtime, std::move(*options), *script, components, stop.second));
  if (!code.is_value()) return 1;
  return code.value();
}
