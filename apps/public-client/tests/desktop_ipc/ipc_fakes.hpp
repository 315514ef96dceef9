/*
 * Each fake joins channels and watches to the real handle types, so code under test talks to it as
 * to the real component while the test holds the far ends. Only the authorization fake answers by
 * itself: a coroutine on the test's runtime takes requests from the queue, applies the sign-in
 * rules to a state shared with the test, and replies or publishes. For the others, the test reads
 * the queues and sends new values. Fakes must outlive the agent that uses their handles. The
 * helpers at the end build predictable ids and resource pages.
 */
#pragma once
// Fakes of the components a desktop connection reaches, each behind its real
// handle type: the authorization coordinator (its request queue served by a
// small scripted task), the Dralvex observer, the resource management
// coordinator and the resource manager (queues the test answers itself).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_ipc/connection_context.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::desktop_ipc::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop_protocol::CommandErrorCode;
using desktop_protocol::ServiceAuthState;

// The value of a task that must have ended with one.
template <class T>
T take(async::TaskResult<T> result) {
  // EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
  EXPECT_TRUE(result.is_value());
  return std::move(result.value());
}

inline const std::string kAuthorizationUrl = "https://login.example.test/authorize?x=1";

// The sign-in rules the desktop relies on: one browser sign-in at a time,
// owned by the connection that began it, released when that connection goes.
struct FakeAuthorizationState {
  // Guards the owner, the lists and the last caller, which the coroutine changes on a runtime
  // thread. The two atomics are used without it.
  std::mutex mutex;
  std::optional<auth::AttemptOwner> owner;
  // Holds every release received, also from connections that owned no attempt.
  std::vector<auth::AttemptOwner> released;
  // Set by sign-in requests only, including those that are then held.
  std::optional<auth::AttemptOwner> last_caller;
  std::atomic<int> requests{0};
  std::atomic<bool> hold{false};            // keep sign-in requests unanswered
  // Whole requests with their reply senders; the client waits until the test answers one.
  std::vector<auth::request::SignInCommand> held;
  // Points into the FakeAuthorization that owns the watch, and is set before the coroutine starts.
  async::WatchSender<ServiceAuthState>* state = nullptr;

  // Takes the mutex itself, so it must not be called while the caller holds it.
  std::size_t released_count() {
    std::lock_guard lock(mutex);
    return released.size();
  }
};

inline auth::SignInReply rejected(CommandErrorCode code) {
  return auth::sign_in_reply::Rejected{auth::BrowserAuthorizationError::command_rejected(code)};
}

// Handles one request at a time until the queue ends. The state is taken by value so that the
// coroutine keeps it alive.
inline asio::awaitable<void> serve_fake_authorization(std::shared_ptr<FakeAuthorizationState> s,
                                                      async::ChannelReceiver<auth::CoordinatorRequest> rx) {
  namespace r = auth::sign_in_reply;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    // Counts before looking at the kind, so releases and logouts are included.
    ++s->requests;
    if (auto* cmd = std::get_if<auth::request::SignInCommand>(&*next)) {
      // No co_await happens while this is held, so the coroutine can't be suspended with the lock
      // taken.
      std::lock_guard lock(s->mutex);
      s->last_caller = cmd->owner;
      if (s->hold) {
        s->held.push_back(std::move(*cmd));
        continue;
      }
      // The answer for any kind not treated below, get_status among them: the current state with
      // the caller's request id.
      auth::SignInReply reply = r::Status{s->state->borrow(), cmd->request_id};
      if (cmd->kind == "begin_standard_login") {
        // The owner isn't compared, so even the connection that began the attempt can't begin a
        // second one.
        if (s->owner) {
          reply = rejected(CommandErrorCode::LoginAlreadyInProgress);
        } else {
          s->owner = cmd->owner;
          reply = r::LoginStarted{kAuthorizationUrl, cmd->request_id};
        }
      } else if (cmd->kind == "reopen_login" || cmd->kind == "cancel_login") {
        // Checked before ownership: with no attempt running, the caller learns that and not that
        // it isn't the owner.
        if (!s->owner) {
          reply = rejected(CommandErrorCode::LoginNotInProgress);
        } else if (!s->owner->same_connection(cmd->owner)) {
          reply = rejected(CommandErrorCode::NotAttemptOwner);
        } else if (cmd->kind == "reopen_login") {
          reply = r::LoginStarted{kAuthorizationUrl, cmd->request_id};
        } else {
          // Cancelling answers the caller alone; nothing is published on the watch.
          s->owner.reset();
          reply = r::StateChanged{ServiceAuthState{}, cmd->request_id};
        }
      }
      cmd->reply.send(std::move(reply));
    } else if (auto* release = std::get_if<auth::request::ReleaseLoginAttempt>(&*next)) {
      std::lock_guard lock(s->mutex);
      s->released.push_back(release->owner);
      // A release from another connection is recorded but leaves the running attempt alone.
      if (s->owner && s->owner->same_connection(release->owner)) {
        s->owner.reset();
        // Published so that the remaining connections push the change to their clients.
        s->state->send(ServiceAuthState{ServiceAuthState::Unauthenticated{}});
      }
      release->reply.send(std::monostate{});
    } else if (auto* logout = std::get_if<auth::request::LogoutStandard>(&*next)) {
      // Needs no lock, since none of the guarded fields is touched.
      s->state->send(ServiceAuthState{ServiceAuthState::Finalizing{}});
      logout->reply.send(base::Uuid::random_v4());
    }
  }
}

// The coordinator, its sign-in state and the task serving it.
struct FakeAuthorization {
  explicit FakeAuthorization(async::Runtime& runtime)
      : watch(async::Watch<ServiceAuthState>::create(ServiceAuthState{})),
        queue(async::Channel<auth::CoordinatorRequest>::create(auth::kRequestChannelCapacity)),
        state(std::make_shared<FakeAuthorizationState>()) {
    // Has to be set before the spawn below, as the coroutine may use it at once on another thread.
    state->state = &watch.first;
    task = runtime.spawn(serve_fake_authorization(state, std::move(queue.second)));
  }
  // The coroutine would otherwise wait for the next request as long as a sender exists.
  ~FakeAuthorization() { task.abort(); }

  // Hands out the sending end of the queue and the reading end of the state; the queue's receiver
  // has already moved into the coroutine.
  AuthorizationLink link() const { return AuthorizationLink{queue.first, watch.second}; }
  void publish(ServiceAuthState value) { watch.first.send(std::move(value)); }

  std::pair<async::WatchSender<ServiceAuthState>, async::WatchReceiver<ServiceAuthState>> watch;
  std::pair<async::ChannelSender<auth::CoordinatorRequest>, async::ChannelReceiver<auth::CoordinatorRequest>> queue;
  std::shared_ptr<FakeAuthorizationState> state;
  async::JoinHandle<void> task;
};

// A Dralvex observer whose command queue the test serves.
struct FakeObserver {
  FakeObserver()
      : commands(async::Channel<dralvex::DralvexCommand>::create(dralvex::kDralvexCommandQueueCapacity)),
        status(async::Watch<dralvex::DralvexSnapshot>::create(dralvex::DralvexSnapshot{})),
        lifecycle(async::Watch<dralvex::DralvexLifecycleSnapshot>::create(dralvex::DralvexLifecycleSnapshot{})) {}

  // The test keeps the receiver of `commands` and the senders of both watches, and so plays the
  // observer.
  dralvex::DralvexObserverHandle handle() const {
    return dralvex::DralvexObserverHandle(commands.first, status.second, lifecycle.second);
  }

  std::pair<async::ChannelSender<dralvex::DralvexCommand>, async::ChannelReceiver<dralvex::DralvexCommand>> commands;
  std::pair<async::WatchSender<dralvex::DralvexSnapshot>, async::WatchReceiver<dralvex::DralvexSnapshot>> status;
  std::pair<async::WatchSender<dralvex::DralvexLifecycleSnapshot>, async::WatchReceiver<dralvex::DralvexLifecycleSnapshot>>
      lifecycle;
};

// The resource management coordinator: its queue and projection, held by the test.
struct FakeManagement {
  FakeManagement()
      : queue(async::Channel<resources::ResourceManagementMessage>::create(resources::kManagementQueueCapacity)),
        closed(async::Watch<std::optional<base::Uuid>>::create(std::nullopt)),
        projection(async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{})) {}

  // The queue's receiver stays here, so a command is answered only if the test takes it out and
  // replies.
  resources::ResourceManagementCoordinator handle() const {
    return resources::ResourceManagementCoordinator(queue.first, closed.first, projection.second);
  }
  // Connections see this as a change. It stays the current value for those that come later.
  void set(resources::ManagementProjection p) { projection.first.send(std::move(p)); }

  std::pair<async::ChannelSender<resources::ResourceManagementMessage>,
            async::ChannelReceiver<resources::ResourceManagementMessage>>
      queue;
  std::pair<async::WatchSender<std::optional<base::Uuid>>, async::WatchReceiver<std::optional<base::Uuid>>> closed;
  std::pair<async::WatchSender<resources::ManagementProjection>, async::WatchReceiver<resources::ManagementProjection>>
      projection;
};

// The resource manager: its command queue, held by the test.
struct FakeManager {
  FakeManager()
      : queue(async::Channel<resources::ResourceManagerCommand>::create(64)),
        ended(async::Watch<std::optional<base::Uuid>>::create(std::nullopt)) {}
  resources::ResourceManagerHandle handle() const { return resources::ResourceManagerHandle(queue.first, ended.first); }

  std::pair<resources::CommandSender, resources::CommandReceiver> queue;
  std::pair<async::WatchSender<std::optional<base::Uuid>>, async::WatchReceiver<std::optional<base::Uuid>>> ended;
};

// Builds a repeatable id: `kind` separates families and `n` counts within one. The fixed bytes set
// UUID version 4 and its variant, so nth_id(1, 2) reads 01000000-0000-4000-8000-000000000002.
inline base::Uuid nth_id(std::uint8_t kind, std::uint32_t n) {
  base::Uuid u;
  u.bytes[0] = kind;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  // Written with the highest byte first, so the printed id ends in n as hexadecimal: 258 gives 01
  // 02 in the last two bytes.
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// Every text derives from `n`, so an item can be recognised in any output. The resource and
// revision ids use different kinds and can't collide.
inline tunnel_protocol::ResourceManagementItem managed_item(std::uint32_t n, std::uint64_t generation = 3) {
  tunnel_protocol::ResourceManagementItem item;
  item.resource_id = nth_id(0x30, n).canonical();
  item.display_name = "Resource " + std::to_string(n);
  item.intent = "active";
  item.generation = generation;
  item.desired_revision_number = 1;
  item.public_host = "r" + std::to_string(n) + ".example.test";
  item.desired_configuration.revision_id = nth_id(0x50, n).canonical();
  // Kept equal to desired_revision_number above, so the item is consistent in itself.
  item.desired_configuration.revision_number = 1;
  item.desired_configuration.label = "r" + std::to_string(n);
  item.desired_configuration.origin_host = "127.0.0.1";
  item.desired_configuration.origin_port = 8080;
  item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
  item.description = "described " + std::to_string(n);
  return item;
}

// A ready projection with one page of items numbered from 0. With zero items the page is still
// there, only empty.
inline resources::ManagementProjection projection_with(std::uint32_t items, bool online = true, bool capable = true) {
  resources::ManagementProjection p;
  p.online = online;
  p.capable = capable;
  // Different from the items' default generation of 3, so a mix-up of the two would show in a
  // test.
  p.projection_generation = 8;
  p.subject = resources::ResourceManagementIdentity{};
  auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>();
  page->snapshot_token = "token";
  page->subject.subject_id = nth_id(0x10, 1).canonical();
  page->subject.agent_id = nth_id(0x11, 1).canonical();
  page->subject.endpoint_id = nth_id(0x12, 1).canonical();
  page->create_action.allowed = true;
  page->generated_at = "2026-01-01T00:00:00Z";
  for (std::uint32_t i = 0; i < items; ++i) page->items.push_back(managed_item(i));
  p.page = std::move(page);
  return p;
}

}  // namespace vpntolvek::desktop_ipc::testing
