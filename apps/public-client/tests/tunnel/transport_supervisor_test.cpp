/*
 * Runs the transport supervisor against scripted token replies and connection outcomes on a manual
 * clock, so that long waits pass quickly. One task answers access requests from a script; the
 * supervisor, in a second task, takes the tokens to a connector that either fails or hands over a
 * session, as its own script says. Meanwhile the test thread moves the clock from timer to timer
 * until a condition holds, then checks attempt times, status and log. Both scripts are filled
 * before the tasks start, and each fake has a mutex for what the threads share.
 */
#include "tunnel/transport_supervisor.hpp"

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace reply = auth::access_token_reply;

const base::Uuid kSupervisedAgent{{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Differs from the id that scripted tokens carry by default, for the case where the agent changes
// between two tokens.
const base::Uuid kOtherAgent{{0x99}};

// What the fake coordinator answers, in order; the last entry repeats.
struct SupervisorAnswer {
  // Stall sends no reply; the other three are answered as soon as the request is taken from the
  // queue.
  enum Kind { Token, Pending, NotAuthenticated, Stall };
  SupervisorAnswer(Kind k = Token, base::Uuid a = kSupervisedAgent) : kind(k), agent(a) {}
  Kind kind;
  base::Uuid agent;
};

// The authorization coordinator's queue, served by a task that answers from
// a script and records what it was asked.
struct FakeCoordinator {
  // Guards the fields below once the serving task runs, since that task changes them on the
  // runtime while the test thread reads them.
  std::mutex mutex;
  std::deque<SupervisorAnswer> script;
  std::vector<bool> forced;
  int reauth_reports = 0;
  // Reply senders of stalled requests, kept alive so that the request stays open and unanswered
  // instead of losing its sender.
  std::vector<async::OneshotSender<auth::AccessTokenReply>> stalled;

  // Needs a script of at least one entry, since front() on an empty deque is undefined. A script
  // of Token, Pending gives Token, Pending, Pending and so on, because the last entry is not
  // popped.
  SupervisorAnswer next() {
    std::lock_guard lock(mutex);
    SupervisorAnswer a = script.front();
    if (script.size() > 1) script.pop_front();
    return a;
  }
};

// Ends when recv() yields nothing. Requests are handled one at a time, so `forced` lists them in
// the order they were taken from the queue. The task keeps a bare pointer, so `fake` has to
// outlive it.
awaitable<void> serve(async::ChannelReceiver<auth::CoordinatorRequest> rx, FakeCoordinator* fake) {
  for (;;) {
    auto req = co_await rx.recv();
    if (!req) break;
    if (auto* token = std::get_if<auth::request::RequestAccessToken>(&*req)) {
      {
        // The lock has its own block because next() takes the same mutex, which is not recursive;
        // still holding it there would deadlock.
        std::lock_guard lock(fake->mutex);
        fake->forced.push_back(token->force);
      }
      SupervisorAnswer a = fake->next();
      switch (a.kind) {
        case SupervisorAnswer::Token:
          token->reply.send(reply::Token{base::SecretString("token-a"), credentials::StandardSubject{base::Uuid{{1}}},
                                         a.agent, 0, credentials::AuthSource::Standard});
          break;
        case SupervisorAnswer::Pending: token->reply.send(reply::Pending{}); break;
        case SupervisorAnswer::NotAuthenticated: token->reply.send(reply::NotAuthenticated{}); break;
        case SupervisorAnswer::Stall: {
          std::lock_guard lock(fake->mutex);
          fake->stalled.push_back(std::move(token->reply));
          break;
        }
      }
    } else if (auto* reauth = std::get_if<auth::request::ReportReauthRequired>(&*req)) {
      {
        std::lock_guard lock(fake->mutex);
        ++fake->reauth_reports;
      }
      reauth->reply.send(auth::CoordinatorResult());
    }
  }
}

// A session that lives for a while on the manual clock, then ends; a stop
// ends it at once, as a real one.
class FakeSession final : public RunningSession {
 public:
  FakeSession(const async::Clock& clock, async::Duration life, SessionEnd end, ShutdownReceiver shutdown)
      : clock_(clock), life_(life), end_(end), shutdown_(std::move(shutdown)) {}
  awaitable<SessionEnd> run() override {
    // The life counts from the start of run(), not from construction.
    auto until = clock_.steady_now() + life_;
    for (;;) {
      // Tested before each wait, so a stop sent before run() began is seen too. A vanished sender
      // counts as a stop, and either one replaces the scripted end with Shutdown and 0 heartbeats.
      if (shutdown_.borrow() || shutdown_.sender_gone()) co_return SessionEnd{outcome::Shutdown{}, 0};
      // Yields 0 when the stop flag changed and 1 when the life is over.
      std::size_t which = co_await async::select_biased(when_changed(shutdown_), async::when_due(clock_, until));
      if (which == 1) co_return end_;
      // Marks the change as seen. Without it, a change that left the flag false would wake the
      // next wait at once and the loop would spin.
      shutdown_.borrow_and_update();
    }
  }

 private:
  const async::Clock& clock_;
  async::Duration life_;
  SessionEnd end_;
  ShutdownReceiver shutdown_;
};

// One scripted result of connect(). An outcome alone is a failed attempt; {Transient, 60s, 2} is a
// session that runs for 60 s and then ends as Transient with 2 heartbeats.
struct Step {
  Step() = default;
  Step(TunnelSessionOutcome o, std::optional<async::Duration> life = std::nullopt, std::uint64_t beats = 0)
      : outcome(o), session_life(life), heartbeats(beats) {}
  TunnelSessionOutcome outcome = outcome::Transient{TransportErrorCategory::Network};
  std::optional<async::Duration> session_life;  // a session instead of a failed attempt
  std::uint64_t heartbeats = 0;
};

class FakeConnector final : public TunnelConnector {
 public:
  explicit FakeConnector(const async::Clock& clock) : clock_(clock) {}
  // These are mutable because connect() is const, yet has to note the attempt and move the script
  // on.
  mutable std::mutex mutex;
  mutable std::deque<Step> script;
  mutable std::vector<async::SteadyTime> attempts;

  // Notes the virtual start time before it picks the result, so failed attempts count as well. The
  // script must not be empty, and its last step repeats for further attempts.
  awaitable<ConnectResult> connect(AccessGrant grant, ShutdownReceiver shutdown) const override {
    Step step;
    {
      std::lock_guard lock(mutex);
      attempts.push_back(clock_.steady_now());
      step = script.front();
      if (script.size() > 1) script.pop_front();
    }
    (void)grant;
    if (step.session_life) {
      // The session takes over the stop receiver and so reacts to a stop by itself; a failed
      // attempt returns without looking at it.
      co_return ConnectResult(std::make_unique<FakeSession>(clock_, *step.session_life, SessionEnd{step.outcome, step.heartbeats},
                                                         std::move(shutdown)));
    }
    co_return std::unexpected(step.outcome);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return attempts.size();
  }

 private:
  const async::Clock& clock_;
};

struct SupervisorHarness {
  async::Runtime runtime;
  // Members are initialised in this order: the connector and the status below use the clock, and
  // the status also uses the directory, so both must come first.
  async::ManualClock clock;
  platform::testing::TempDir dir;
  FakeCoordinator coordinator;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(clock);
  TransportStatus status = TransportStatus::create(dir.path(), clock, "h");
  std::optional<async::WatchSender<bool>> stop_tx;
  std::optional<async::JoinHandle<std::expected<void, EssentialTransportError>>> task;
  std::optional<async::JoinHandle<void>> server;

  // Must run before drive() and stop(), which use the task and the stop sender created here. The
  // scripts are stored without a lock because no task is running yet.
  void start(std::deque<SupervisorAnswer> answers, std::deque<Step> steps, std::chrono::nanoseconds token_wait = 1h) {
    coordinator.script = std::move(answers);
    connector->script = std::move(steps);
    auto [tx, rx] = async::Channel<auth::CoordinatorRequest>::create(auth::kRequestChannelCapacity);
    auto [stx, srx] = async::Watch<bool>::create(false);
    stop_tx.emplace(std::move(stx));
    server.emplace(runtime.spawn(serve(std::move(rx), &coordinator)));
    TransportSupervisorOptions options = TransportSupervisorOptions::built_in();
    // A fixed seed of 0 to 15 makes the jitter repeatable, which lets a test expect an exact first
    // backoff.
    for (std::uint8_t i = 0; i < 16; ++i) options.jitter_seed[i] = i;
    // The default of 1 h lies beyond drive()'s usual horizon of 30 min, so the clock is not pushed
    // past this limit while a reply is on its way.
    options.token_wait = token_wait;
    auto supervisor = TransportSupervisor::create(options, auth::StandardTransportAuthorization(tx, srx), connector,
                                                  status, clock, dir.path());
    task.emplace(runtime.spawn(TransportSupervisor::run(std::move(*supervisor), srx)));
  }

  // Moves virtual time to each next timer while the supervisor waits on one,
  // until `done` holds. Timers further than `horizon` away (the access
  // request's own limit) are left alone: the reply is on its way. At most
  // `max_advances` moves of the clock; polls in between are bounded by real
  // time, not counted, since a loaded machine may need many of them before
  // the supervisor makes its next move.
  template <class F>
  bool drive(F done, int max_advances = 400, async::Duration horizon = 30min) {
    // Real time, so a supervisor that never reaches the condition fails the test after about 30 s
    // instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    int advances = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done()) return true;
      // Nothing more will happen once the task has ended, but its last act may have met the
      // condition, so that is asked once more.
      if (task->is_finished()) return done();
      auto next = clock.next_deadline();
      // With no timer, or only a distant one, the supervisor is still busy on its own thread; the
      // short sleep lets it go on and does not count as an advance.
      if (!next || *next - clock.steady_now() > horizon) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (++advances > max_advances) break;
      // The deadline may already have passed, which would make the difference negative; the lower
      // bound of zero keeps the clock from being moved backwards.
      clock.advance(std::max<async::Duration>(*next - clock.steady_now(), 0ns));
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  // A test may end with the supervisor still running: its tasks are ended
  // while the clock, the connector and the status they use still exist.
  ~SupervisorHarness() { runtime.shutdown(); }

  // Sends the stop and waits for the supervisor without moving the clock, so it returns only if
  // the stop itself ends whatever wait is under way. The two value() calls unwrap the runtime's
  // and the join's results; what is left is the supervisor's own.
  std::expected<void, EssentialTransportError> stop() {
    stop_tx->send(true);
    auto r = runtime.block_on(task->join()).value();
    return r.value();
  }

  std::string log() const {
    std::ifstream in(dir.path() / "logs" / "client.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(TransportSupervisor, PacesTransientFailuresByTheBackoffAndTheBudget) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}}, {{outcome::Transient{TransportErrorCategory::Network}}});
  auto t0 = h.clock.steady_now();
  ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 8; }, 2000));
  ASSERT_TRUE(h.stop().has_value());
  // Read without the lock: stop() has joined the supervisor, so no further attempt can be added.
  const auto& at = h.connector->attempts;
  EXPECT_EQ(at[0], t0);
  EXPECT_EQ(at[1] - at[0], 743ms);  // the oracle's first draw
  // The second attempt came after 743 ms, but the third has to wait for the budget, although the
  // second backoff's cap is only 2000 ms.
  EXPECT_GE(at[2] - t0, 10s);       // the budget's refill, whatever the backoff says
  std::string log = h.log();
  // The cap doubles with each failure and is held at 60000 where doubling would give 64000. Eight
  // attempts mean seven completed failures before the last one, enough for all seven values.
  for (int cap : {1000, 2000, 4000, 8000, 16000, 32000, 60000}) {
    EXPECT_NE(log.find("transport_transition component=public_client agent_id=[REDACTED] transport_status=reconnecting "
                       "error_category=network cap_ms=" + std::to_string(cap)),
              std::string::npos)
        << cap;
  }
  EXPECT_EQ(h.status.record().state, TransportState::Idle);
}

// A reset takes both 60 s of life and 2 heartbeats. The first failure uses cap 1000; when the
// session then ends, a reset counter gives 1000 again, while one that was kept moves on to 2000.
// The third step lives for 1 h, so no later failure overwrites the recorded cap.
TEST(TransportSupervisor, AStableSessionResetsTheAttemptCounterAndAShorterOneDoesNot) {
  struct Case {
    async::Duration life;
    std::uint64_t heartbeats;
    std::uint64_t expected_cap;
  };
  for (const Case& c : {Case{60s, 2, 1000}, Case{59s, 2, 2000}, Case{60s, 1, 2000}}) {
    SupervisorHarness h;
    h.start({{SupervisorAnswer::Token}},
            {{outcome::Transient{TransportErrorCategory::Network}},
             {outcome::Transient{TransportErrorCategory::Network}, c.life, c.heartbeats},
             {outcome::Transient{TransportErrorCategory::Network}, 1h, 0}});
    ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 3; }));
    EXPECT_EQ(h.status.record().last_backoff_ms, c.expected_cap) << c.life.count();
    (void)h.stop();
  }
}

TEST(TransportSupervisor, RefreshAccessRetriesAtOnceForcedUntilAToken) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}, {SupervisorAnswer::Pending}, {SupervisorAnswer::Pending}, {SupervisorAnswer::Token}},
          {{outcome::RefreshAccess{}}, {outcome::Shutdown{}, 1h}});
  // The connector counts an attempt when it starts; the supervisor marks the
  // session connected only once the attempt has handed it over.
  ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 2 && h.status.record().state == TransportState::Connected; }));
  EXPECT_EQ(h.connector->attempts[1] - h.connector->attempts[0], 500ms);  // two idle pauses, no backoff
  {
    std::lock_guard lock(h.coordinator.mutex);
    // The first request is ordinary. After the refusal the force flag stays set through both
    // Pending replies until a token arrives, which gives three forced requests.
    EXPECT_EQ(h.coordinator.forced, (std::vector<bool>{false, true, true, true}));
  }
  EXPECT_EQ(h.status.record().state, TransportState::Connected);
  EXPECT_EQ(h.status.record().attempts, 2u);
  ASSERT_TRUE(h.stop().has_value());
}

// The first refusal leads to a forced request at once. When that token is refused too, the
// supervisor backs off with a cap of 5000 ms, and the request after the wait is unforced again.
TEST(TransportSupervisor, ASecondRefusedTokenIsRetriedLaterAsServerUnavailable) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}}, {{outcome::RefreshAccess{}}, {outcome::RefreshAccess{}},
                              {outcome::Shutdown{}, 1h}});
  ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 3; }));
  EXPECT_EQ(h.status.record().last_error_category, "server_unavailable");
  EXPECT_EQ(h.status.record().last_backoff_ms, 5000u);
  // Declared after the harness, so it is released before the harness ends the tasks that use the
  // same mutex.
  std::lock_guard lock(h.coordinator.mutex);
  EXPECT_FALSE(h.coordinator.forced.back());  // the force flag was cleared
}

TEST(TransportSupervisor, ReauthRequiredReportsOnceAndPollsSignedOut) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}, {SupervisorAnswer::NotAuthenticated}}, {{outcome::ReauthRequired{}}});
  ASSERT_TRUE(h.drive([&] {
    std::lock_guard lock(h.coordinator.mutex);
    // One request led to the single attempt; the other five or more were answered as signed out,
    // so the polling goes on without connecting or reporting again.
    return h.coordinator.forced.size() >= 6;
  }));
  EXPECT_EQ(h.connector->count(), 1u);
  EXPECT_EQ(h.status.record().state, TransportState::Idle);
  {
    std::lock_guard lock(h.coordinator.mutex);
    EXPECT_EQ(h.coordinator.reauth_reports, 1);
  }
  ASSERT_TRUE(h.stop().has_value());
}

TEST(TransportSupervisor, UpdateRequiredParksUntilTheStop) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}}, {{outcome::UpdateRequired{}}});
  ASSERT_TRUE(h.drive([&] { return h.status.record().state == TransportState::UpdateRequired; }));
  // An hour is far beyond the 60 s backoff cap, so a supervisor that was merely waiting to retry
  // would have a timer due by now.
  h.clock.advance(1h);
  EXPECT_EQ(h.connector->count(), 1u);
  EXPECT_EQ(h.status.record().state, TransportState::UpdateRequired);
  ASSERT_TRUE(h.stop().has_value());
  EXPECT_EQ(h.status.record().state, TransportState::Idle);
}

// Shutdown is an error here because no stop was sent. In the last case the refusal forces a second
// token, and that one names another agent, which ends the task before a second attempt.
TEST(TransportSupervisor, EndingsThatStopTheTask) {
  struct Case {
    const char* name;
    std::deque<SupervisorAnswer> answers;
    TunnelSessionOutcome outcome;
    std::string line;
  };
  const Case cases[] = {
      {"fatal", {{SupervisorAnswer::Token}}, outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant},
       "transport supervisor failed: fatal tunnel protocol error: ProtocolInvariant"},
      {"local", {{SupervisorAnswer::Token}}, outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload},
       "transport supervisor failed: fatal tunnel protocol error: InvalidLocalPayload"},
      {"shutdown without a stop", {{SupervisorAnswer::Token}}, outcome::Shutdown{},
       "transport supervisor failed: an essential transport channel closed unexpectedly"},
      {"agent changed across a refresh", {{SupervisorAnswer::Token}, {SupervisorAnswer::Token, kOtherAgent}}, outcome::RefreshAccess{},
       "transport supervisor failed: fatal tunnel protocol error: ProtocolInvariant"},
  };
  for (const auto& c : cases) {
    // A fresh harness has its own directory, so the log searched below holds lines of this case
    // only.
    SupervisorHarness h;
    h.start(c.answers, {{c.outcome}});
    ASSERT_TRUE(h.drive([&] { return h.task->is_finished(); })) << c.name;
    auto r = h.runtime.block_on(h.task->join()).value().value();
    EXPECT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(h.log().find(c.line), std::string::npos) << c.name << "\n" << h.log();
  }
}

// The first request is never answered, so the 90 s limit ends the wait and a later request gets
// the token. The first attempt therefore cannot start before 90 s of virtual time.
TEST(TransportSupervisor, AStalledCoordinatorCountsAsDeferredAfterTheTokenWait) {
  SupervisorHarness h;
  auto t0 = h.clock.steady_now();
  h.start({{SupervisorAnswer::Stall}, {SupervisorAnswer::Token}}, {{outcome::Shutdown{}, 1h}}, 90s);
  ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 1; }, 400, 2h));
  EXPECT_GE(h.connector->attempts[0] - t0, 90s);
  ASSERT_TRUE(h.stop().has_value());
}

// Nobody advances the clock after drive() returns, so a backoff that ignored the stop would leave
// the join inside stop() waiting.
TEST(TransportSupervisor, AStopDuringTheBackoffEndsAtOnceIdle) {
  SupervisorHarness h;
  h.start({{SupervisorAnswer::Token}}, {{outcome::Transient{TransportErrorCategory::ServerUnavailable}}});
  ASSERT_TRUE(h.drive([&] { return h.connector->count() >= 2; }));
  ASSERT_TRUE(h.stop().has_value());
  EXPECT_EQ(h.status.record().state, TransportState::Idle);
}

}  // namespace
}  // namespace vpntolvek::tunnel
