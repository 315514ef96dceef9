/*
 * Drives StandardAuthorizationCoordinator through its request queue and watches the state, log
 * lines, files and service calls that result. Most tests use real stores in a temporary root, a
 * manual clock and a fake token service whose calls wait until the test scripts an answer. A test
 * seeds files and collaborators first, since start reads them, then sends requests and moves the
 * clock once the expected timers sleep. The last group swaps the fake's standard side for a real
 * client that talks to a service peer over HTTPS.
 */
#include "auth/coordinator.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "../credentials/fixtures.hpp"
#include "../credentials/test_root.hpp"
#include "../../../../libs/net/tests/net_support.hpp"
#include "auth/token_client.hpp"
#include "http_peer.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "build_paths.hpp"

namespace vpntolvek::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using credentials::AgentCredential;
using credentials::AuthSource;
using credentials::CredentialRevocationRecord;
using credentials::PendingRemoteRevocation;
using credentials::RemoteRevokedRevocation;
namespace ct = credentials::test;
using S = ServiceAuthState;

// Every token a test hands out; none may reach a log line.
const std::string kAccessToken = "access-token-under-test";

// Polls in real time, up to 5000 sleeps of 1 ms and one last look, so a false result takes at
// least 5 s. The manual clock does not move meanwhile. The predicate runs on the test's thread and
// must lock whatever the coordinator's threads also write.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The receiver is taken by value so that it lives in the coroutine's frame while it waits. An
// empty result means the sender was dropped without an answer.
template <class T>
awaitable<std::optional<T>> receive(async::OneshotReceiver<T> rx) {
  co_return co_await rx.recv();
}

// One scripted answer queue: calls wait for the next answer the test gives.
template <class T>
class Script {
 public:
  // Up to 64 answers can wait unread. The receiver is held by shared_ptr so that a call in
  // progress can keep its own reference.
  Script() {
    auto pair = async::Channel<T>::create(64);
    tx_ = std::make_unique<async::ChannelSender<T>>(std::move(pair.first));
    rx_ = std::make_shared<async::ChannelReceiver<T>>(std::move(pair.second));
  }
  // An answer may be queued before the call that takes it; answers are handed out in the order
  // given.
  void answer(T value) { ASSERT_EQ(tx_->try_send(std::move(value)), async::TrySend::Sent); }
  // Takes its copy of the receiver before it suspends and does not touch the Script afterwards. If
  // the sender goes away while a call waits, the call ends with if_closed instead of hanging.
  awaitable<T> next(T if_closed) {
    auto rx = rx_;
    auto v = co_await rx->recv();
    if (!v) co_return if_closed;
    co_return std::move(*v);
  }

 private:
  std::unique_ptr<async::ChannelSender<T>> tx_;
  std::shared_ptr<async::ChannelReceiver<T>> rx_;
};

// Stands in for the browser's side of the callback and records whether it was told of a failure
// (true) or a success (false). The record sits in a shared Log because the responder itself is
// handed over to the coordinator.
class FakeResponder final : public CallbackResponder {
 public:
  struct Log {
    std::mutex m;
    std::vector<bool> answers;
    bool stall = false;
  };
  FakeResponder(std::shared_ptr<Log> log, const async::Clock* clock) : log_(std::move(log)), clock_(clock) {}
  awaitable<std::expected<void, BrowserAuthorizationError>> respond(bool failed) override {
    // The flag is copied under the lock and the lock released before the sleep, because a mutex
    // must not be held across a suspension: the coroutine may resume on another thread.
    bool stall;
    {
      std::lock_guard lock(log_->m);
      stall = log_->stall;
    }
    // The sleep is on the manual clock, so a stalled responder records nothing until a test moves
    // the time by a full day.
    if (stall) co_await async::sleep(*clock_, 24h);
    std::lock_guard lock(log_->m);
    log_->answers.push_back(failed);
    co_return std::expected<void, BrowserAuthorizationError>{};
  }

 private:
  std::shared_ptr<Log> log_;
  const async::Clock* clock_;
};

// One recorded service call, used for disconnects as well as refreshes.
struct RefreshCall {
  std::string token;
  base::Uuid operation_id;
};

// Serves as both the standard and the Dralvex service. Each call is noted under the mutex first
// and then waits for a scripted answer, so a count that has risen means a request is in flight,
// not that it is finished. Both disconnect overloads share one call list and one answer queue.
class FakeApi final : public StandardTokenApi, public DralvexTokenApi {
 public:
  explicit FakeApi(const async::Clock& clock) : clock_(&clock) {}

  awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>> begin_browser_authorization(
      base::Uuid endpoint_id, std::string name) override {
    {
      std::lock_guard lock(m_);
      ++begins_;
      begin_endpoint_ = endpoint_id;
      begin_name_ = name;
      // The flag stays set once fail_begin has run, so later attempts on the same fake fail too.
      if (fail_begin_) {
        co_return std::unexpected(BrowserAuthorizationError(BrowserAuthorizationError::Kind::BrowserUnavailable));
      }
    }
    // The expiry is given in Unix seconds from the system time, while the wait below uses the
    // steady time; both lie 900 s ahead.
    const auto expires = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count() + 900);
    co_return BrowserAuthorization{"https://auth.test/authorize?x", expires,
                                   wait_callback(callbacks_rx_, clock_, clock_->steady_now() + 900s)};
  }
  awaitable<TokenResult<TokenGrant>> exchange_code(PendingBrowserAuthorization, base::SecretString code) override {
    {
      std::lock_guard lock(m_);
      exchanged_codes_.emplace_back(code.view());
    }
    co_return co_await exchanges.next(std::unexpected(TokenApiError(TokenApiError::Kind::Transport)));
  }
  awaitable<TokenResult<TokenGrant>> refresh(base::SecretString token, base::Uuid operation_id) override {
    {
      // The lock covers the recording alone. Holding it while waiting for the answer would block
      // refresh_count on the test's thread.
      std::lock_guard lock(m_);
      refreshes_.push_back({std::string(token.view()), operation_id});
    }
    co_return co_await refresh_answers.next(std::unexpected(TokenApiError(TokenApiError::Kind::Transport)));
  }
  awaitable<TokenResult<void>> disconnect(StandardDisconnectRequest req) override {
    {
      std::lock_guard lock(m_);
      disconnects_.push_back({std::string(req.refresh_token.view()), req.operation_id});
    }
    co_return co_await disconnect_answers.next(std::unexpected(TokenApiError(TokenApiError::Kind::Transport)));
  }
  awaitable<TokenResult<void>> disconnect(DralvexDisconnectRequest req) override {
    {
      std::lock_guard lock(m_);
      disconnects_.push_back({std::string(req.refresh_token.view()), req.operation_id});
    }
    co_return co_await disconnect_answers.next(std::unexpected(TokenApiError(TokenApiError::Kind::Transport)));
  }

  // The callback is queued even when no sign-in waits for it, and it then stays there for the next
  // wait on this fake.
  void deliver_callback(CallbackOutcome outcome) { ASSERT_EQ(callbacks_tx_.try_send(std::move(outcome)), async::TrySend::Sent); }

  std::size_t refresh_count() {
    std::lock_guard lock(m_);
    return refreshes_.size();
  }
  // Returns a copy made under the lock; at() throws for a call that has not happened yet.
  RefreshCall refresh_call(std::size_t i) {
    std::lock_guard lock(m_);
    return refreshes_.at(i);
  }
  std::size_t disconnect_count() {
    std::lock_guard lock(m_);
    return disconnects_.size();
  }
  RefreshCall disconnect_call(std::size_t i) {
    std::lock_guard lock(m_);
    return disconnects_.at(i);
  }
  std::size_t exchange_count() {
    std::lock_guard lock(m_);
    return exchanged_codes_.size();
  }
  void fail_begin() {
    std::lock_guard lock(m_);
    fail_begin_ = true;
  }

  Script<TokenResult<TokenGrant>> refresh_answers;
  Script<TokenResult<TokenGrant>> exchanges;
  Script<TokenResult<void>> disconnect_answers;

 private:
  // Static and given its own reference to the receiver, so the wait does not depend on the fake
  // staying alive. It does use the clock, which belongs to the fixture.
  static awaitable<CallbackOutcome> wait_callback(std::shared_ptr<async::ChannelReceiver<CallbackOutcome>> rx,
                                                  const async::Clock* clock, async::SteadyTime deadline) {
    // Waits for a queued callback or the deadline, whichever comes first; index 0 stands for the
    // queue. A queue that is readable but yields nothing falls through to the expired result.
    const auto which = co_await async::select_biased(when_readable(*rx), async::when_due(*clock, deadline));
    if (which == 0) {
      if (auto v = rx->try_recv()) co_return std::move(*v);
    }
    co_return callback_outcome::Failed{BrowserAuthorizationError::Kind::AuthorizationExpired};
  }

  const async::Clock* clock_;
  std::mutex m_;
  std::size_t begins_ = 0;
  bool fail_begin_ = false;
  base::Uuid begin_endpoint_;
  std::string begin_name_;
  std::vector<std::string> exchanged_codes_;
  std::vector<RefreshCall> refreshes_;
  std::vector<RefreshCall> disconnects_;
  // The order of these three members matters: the sender reference and the moved receiver below
  // are both initialised from this pair, and members are initialised in declaration order.
  std::pair<async::ChannelSender<CallbackOutcome>, async::ChannelReceiver<CallbackOutcome>> callback_pair_ =
      async::Channel<CallbackOutcome>::create(8);
  async::ChannelSender<CallbackOutcome>& callbacks_tx_ = callback_pair_.first;
  std::shared_ptr<async::ChannelReceiver<CallbackOutcome>> callbacks_rx_ =
      std::make_shared<async::ChannelReceiver<CallbackOutcome>>(std::move(callback_pair_.second));
};

class FixedIdentity final : public EndpointIdentitySource {
 public:
  explicit FixedIdentity(std::expected<EndpointIdentity, BrowserAuthorizationError> v) : v_(std::move(v)) {}
  std::expected<EndpointIdentity, BrowserAuthorizationError> resolve_endpoint_identity() const override { return v_; }

 private:
  std::expected<EndpointIdentity, BrowserAuthorizationError> v_;
};

// Collects the coordinator's log lines. The lock is needed because they are written from runtime
// threads while a test reads them.
struct LogSink {
  std::mutex m;
  std::vector<std::string> lines;
  // Compares whole lines, so a line with extra text before or after the wanted one does not count.
  std::size_t count(std::string_view line) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
};

// Holds everything the coordinator is started with. The constructor does not start it, so a test
// can first write files, replace the identity or set the quarantine.
class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    // The fault layer must exist before the stores, which are given its raw pointer.
    ops_ = std::make_unique<platform::FaultInjectingFileOps>();
    make_stores();
  }
  // Joins the coordinator's task before any member goes away, since the task works with the clock,
  // the stores and the fake service.
  ~CoordinatorTest() override { stop(); }

  // The tests read and write through the same store objects the coordinator gets, so a fault armed
  // on ops_ also strikes the coordinator's own file work.
  void make_stores() {
    const auto paths = credentials::StatePaths::for_product_data_dir(root_.data_dir());
    credentials_ = credentials::StandardCredentialStore::create(paths, root_.environment(ops_.get())).value();
    operations_ = credentials::RefreshOperationStore::create(paths, root_.environment(ops_.get())).value();
    outbox_ = credentials::DralvexRevocationOutbox::create(paths, root_.environment(ops_.get())).value();
  }

  std::uint64_t now_s() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count());
  }

  // Sets the times relative to the manual clock: issued 100 s ago and expiring in 86400 s, one
  // day. A test that wants an expired credential changes the result.
  AgentCredential live(AgentCredential c) const {
    c.issued_at_unix_seconds = now_s() - 100;
    c.expires_at_unix_seconds = now_s() + 86400;
    return c;
  }
  // The fill byte decides the refresh token: standard(0xA2) carries ct::token(0xA2). Different
  // fills let a test tell a rotated credential from the one before.
  AgentCredential standard(std::uint8_t fill = 0xA1) const { return live(ct::standard_credential(fill)); }
  AgentCredential dralvex(std::uint8_t fill = 0xB2) const { return live(ct::dralvex_credential(2, fill)); }

  // A grant for `c` whose access token expires `access_in` from now; issued
  // at `issued` when given.
  TokenGrant grant(AgentCredential c, std::chrono::seconds access_in, std::optional<std::uint64_t> issued = {}) const {
    // The issue time feeds the refresh jitter, so a test that checks exact refresh times has to
    // fix it.
    if (issued) c.issued_at_unix_seconds = *issued;
    return TokenGrant{std::move(c), base::SecretString(kAccessToken), clock_.steady_now(),
                      now_s() + static_cast<std::uint64_t>(access_in.count())};
  }

  CoordinatorCollaborators collaborators() {
    CoordinatorCollaborators c;
    c.identity = identity_;
    c.credentials = credentials_;
    c.refresh_operations = operations_;
    c.revocation_outbox = outbox_;
    // Only the standard side can be replaced by a real client; Dralvex calls still go to the fake.
    c.standard_api = standard_api_ ? standard_api_ : api_;
    c.dralvex_api = api_;
    c.quarantine_outbox = quarantine_;
    // Captures the shared sink rather than the fixture, so the callback keeps the sink alive for
    // as long as the coordinator holds it.
    c.log = [log = log_](std::string_view line) {
      std::lock_guard lock(log->m);
      log->lines.emplace_back(line);
    };
    return c;
  }

  // Hands a failed start back to the caller, for the tests that expect one; start() treats the
  // same result as a test failure.
  std::expected<CoordinatorHandle, BrowserAuthorizationError> try_start() {
    auto r = runtime_.block_on(StandardAuthorizationCoordinator::start(runtime_, clock_, collaborators(), stop_rx_));
    return std::move(r).value();
  }
  void start() {
    auto h = try_start();
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handle_.emplace(std::move(*h));
    state_rx_.emplace(handle_->sign_in_state);
  }
  // Does nothing when no coordinator runs, so the destructor can call it after a test has stopped
  // by hand. The handle is dropped after the join, because the task is joined through it.
  void stop() {
    if (!handle_) return;
    stop_tx_.send(true);
    (void)handle_->task.join_blocking();
    handle_.reset();
    // Lowers the flag again: a later start() uses the same watch and would otherwise see a stop
    // request at once.
    stop_tx_.send(false);
  }
  // Models a new process over the same state directory. The files and the fake with its call lists
  // stay, so counts go on from the run before: a first refresh after the restart shows up as call
  // number two.
  void restart() {
    stop();
    auto pair = async::Watch<bool>::create(false);
    stop_tx_ = std::move(pair.first);
    stop_rx_ = std::move(pair.second);
    start();
  }

  // Sends one request and blocks until its reply arrives. `make` wraps the reply sender into the
  // request. The wait has no time limit, so a request that waits on a scripted answer would hang
  // the test unless that answer is already queued.
  template <class Reply, class Make>
  Reply ask(Make make) {
    auto slot = async::Oneshot<Reply>::create();
    EXPECT_EQ(handle_->desktop_requests.try_send(make(std::move(slot.first))), async::TrySend::Sent);
    auto r = runtime_.block_on(receive(std::move(slot.second))).value();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The owner byte fills the whole connection id, so owners 1 and 2 act as two different desktop
  // connections.
  SignInReply sign_in(std::string kind, std::uint8_t owner = 1) {
    AttemptOwner o;
    o.connection_id.fill(owner);
    return ask<SignInReply>([&](auto reply) {
      return CoordinatorRequest{request::SignInCommand{std::move(kind), std::nullopt, o, std::move(reply)}};
    });
  }
  // With force, a refresh is asked for even while a usable access token is at hand.
  AccessTokenReply token(bool force = false) {
    return ask<AccessTokenReply>([&](auto reply) {
      return CoordinatorRequest{request::RequestAccessToken{90, 0, force, std::move(reply)}};
    });
  }
  // On success the reply holds the operation id, which the tests compare with the id sent in the
  // disconnect.
  RevocationReply logout() {
    return ask<RevocationReply>([](auto reply) { return CoordinatorRequest{request::LogoutStandard{std::move(reply)}}; });
  }
  RevocationReply disconnect_dralvex() {
    return ask<RevocationReply>(
        [](auto reply) { return CoordinatorRequest{request::DisconnectDralvex{std::move(reply)}}; });
  }
  CoordinatorResult install_dralvex(TokenGrant g) {
    return ask<CoordinatorResult>([&](auto reply) {
      return CoordinatorRequest{request::InstallDralvexCredential{std::move(g), std::move(reply)}};
    });
  }
  CoordinatorResult complete_dralvex() {
    return ask<CoordinatorResult>(
        [](auto reply) { return CoordinatorRequest{request::CompleteDralvexRevocation{std::move(reply)}}; });
  }
  CoordinatorResult report_reauth() {
    return ask<CoordinatorResult>(
        [](auto reply) { return CoordinatorRequest{request::ReportReauthRequired{std::move(reply)}}; });
  }

  S state() const { return state_rx_->borrow(); }
  DralvexCredentialStatus dralvex_status() const { return handle_->dralvex_status.borrow(); }
  // Looks at the current value about once a millisecond, so a state that passes quickly can be
  // missed. Wait here for states that last until the test acts again.
  bool state_becomes(const S& s) {
    return eventually([&] { return state() == s; });
  }
  // Matches the kind of state alone; the caller checks the fields afterwards.
  template <class V>
  bool state_is() {
    return eventually([&] { return std::holds_alternative<V>(state().value); });
  }

  // Looks at the directory itself instead of asking a store, so a file that a store could not
  // decode is still seen.
  bool exists(std::string_view name) const { return std::filesystem::exists(root_.state_dir() / name); }
  void save(const AgentCredential& c) { ASSERT_TRUE(credentials_->save(c).has_value()); }

  // Sleeps of tasks other than the coordinator's own are counted by tests
  // that need them; the coordinator has at most one refresh and one
  // revocation timer.
  void advance(async::Duration d) { clock_.advance(d); }

  static bool is_pending(const AccessTokenReply& r) { return std::holds_alternative<access_token_reply::Pending>(r); }

  // Declared ahead of api_, which is built with a pointer to it and so must also be destroyed
  // before it.
  async::ManualClock clock_;
  ct::TempRoot root_;
  std::unique_ptr<platform::FaultInjectingFileOps> ops_;
  async::Runtime runtime_;
  std::shared_ptr<credentials::StandardCredentialStore> credentials_;
  std::shared_ptr<credentials::RefreshOperationStore> operations_;
  std::shared_ptr<credentials::DralvexRevocationOutbox> outbox_;
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>(clock_);
  std::shared_ptr<StandardTokenApi> standard_api_;  // a real client instead of the fake's standard side
  // The name is padded with blanks and start accepts it; EndpointIdentityFailuresFailTheStart
  // shows that a name of nothing but blanks is refused.
  std::shared_ptr<FixedIdentity> identity_ =
      std::make_shared<FixedIdentity>(EndpointIdentity{ct::kEndpoint, " test-host "});
  QuarantineOutbox quarantine_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop_pair_ = async::Watch<bool>::create(false);
  async::WatchSender<bool> stop_tx_ = stop_pair_.first;
  async::WatchReceiver<bool> stop_rx_ = stop_pair_.second;
  std::optional<CoordinatorHandle> handle_;
  std::optional<async::WatchReceiver<ServiceAuthState>> state_rx_;
};

TEST(RefreshJitterTest, MatchesTheDigestRule) {
  // SHA-256 over the id's 16 bytes and the big-endian value, first 8 bytes
  // modulo 121 (figures computed independently).
  EXPECT_EQ(refresh_jitter_seconds(ct::kEndpoint, 0), 59u);
  // The same id with another value gives another delay. A remainder modulo 121 lies between 0 and
  // 120, so 115 is near the top of the range.
  EXPECT_EQ(refresh_jitter_seconds(ct::kEndpoint, 1767225600), 115u);
  // The largest value makes every one of the eight encoded bytes 0xFF, which a narrower encoding
  // would not reproduce.
  EXPECT_EQ(refresh_jitter_seconds(ct::kEndpoint, UINT64_MAX), 10u);
}

// --- start-up ---

TEST_F(CoordinatorTest, StartWithoutCredentialWaitsSignedOut) {
  start();
  EXPECT_EQ(state(), S{S::Unauthenticated{}});
  // Compares the complete log, so an unexpected extra line fails the test as well.
  EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_credential_missing"});
  EXPECT_TRUE(std::holds_alternative<access_token_reply::NotAuthenticated>(token()));
  EXPECT_EQ(api_->refresh_count(), 0u);
}

// The coordinator reports Authorized from the stored credential alone but holds no access token
// yet. It therefore refreshes without waiting for a timer, and token requests stay pending until
// the service answers.
TEST_F(CoordinatorTest, StartWithValidCredentialRefreshesAtOnce) {
  save(standard());
  start();
  EXPECT_EQ(state(), (S{S::Authorized{ct::kAccount, ct::kAgent}}));
  EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_credential_valid"});
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  EXPECT_EQ(api_->refresh_call(0).token, ct::token(0xA1));
  // The operation file is already there while the request is unanswered. That is what lets a later
  // run repeat the request with the same key.
  EXPECT_TRUE(exists("agent-refresh-operation.v1"));
  EXPECT_TRUE(is_pending(token()));
}

TEST_F(CoordinatorTest, StartClassifiesUnusableCredentials) {
  struct Case {
    const char* name;
    AgentCredential credential;
  };
  auto expired_now = standard();
  // The boundary case: a credential whose expiry equals the current second already counts as
  // expired.
  expired_now.expires_at_unix_seconds = now_s();
  auto foreign = standard();
  foreign.endpoint_id = ct::kOtherEndpoint;
  std::vector<Case> cases;
  cases.push_back({"expires this second", std::move(expired_now)});
  cases.push_back({"other endpoint", std::move(foreign)});
  for (auto& c : cases) {
    // Overwrites the file of the case before, which the coordinator leaves in place.
    save(c.credential);
    start();
    EXPECT_EQ(state(), (S{S::ReauthRequired{ErrorCode::credential_invalid}})) << c.name;
    EXPECT_EQ(log_->count("auth_diagnostic category=startup_credential_invalid"), 1u) << c.name;
    EXPECT_TRUE(exists("agent-credential.v1")) << c.name << ": the file is left unchanged";
    stop();
    // Cleared after the stop, when the coordinator no longer logs, so that the count of one holds
    // for each case by itself.
    log_->lines.clear();
  }
}

TEST_F(CoordinatorTest, UnreadableCredentialStoreFailsTheStart) {
  // A credential file that is a link is never followed.
  std::filesystem::create_directories(root_.state_dir());
  ct::spit(root_.path() / "elsewhere", "x");
  std::filesystem::create_symlink(root_.path() / "elsewhere", root_.state_dir() / "agent-credential.v1");
  auto h = try_start();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "standard credential store is unavailable");
  EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_store_unavailable"});
}

// An outbox that cannot be read fails the start as an unreadable credential
// does, with the same line: the log says why the agent did not start.
TEST_F(CoordinatorTest, UnreadableOutboxFailsTheStartWithTheStoreLine) {
  // Two ways in which the path exists but cannot be read as a file: a symbolic link and a
  // directory.
  enum Form { Link, Directory };
  for (const Form form : {Link, Directory}) {
    SCOPED_TRACE(form == Link ? "a link" : "a directory");
    std::filesystem::create_directories(root_.state_dir());
    const auto file = root_.state_dir() / "dralvex-revocation.v1";
    if (form == Link) {
      ct::spit(root_.path() / "elsewhere", "x");
      std::filesystem::create_symlink(root_.path() / "elsewhere", file);
    } else {
      std::filesystem::create_directory(file);
    }
    auto h = try_start();
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "standard credential store is unavailable");
    EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_store_unavailable"});
    // Removes the link itself, not its target, or the empty directory, so the next form can take
    // the name.
    std::filesystem::remove(file);
    log_->lines.clear();
  }
}

// A source that reports an error, an empty endpoint id and a blank name all end in the same error
// value, 15.
TEST_F(CoordinatorTest, EndpointIdentityFailuresFailTheStart) {
  for (auto identity : {std::expected<EndpointIdentity, BrowserAuthorizationError>(
                            std::unexpected(BrowserAuthorizationError::Kind::EndpointUnavailable)),
                        std::expected<EndpointIdentity, BrowserAuthorizationError>(EndpointIdentity{{}, "host"}),
                        std::expected<EndpointIdentity, BrowserAuthorizationError>(EndpointIdentity{ct::kEndpoint, " \t"})}) {
    identity_ = std::make_shared<FixedIdentity>(identity);
    auto h = try_start();
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().value(), 15);
  }
  // These starts fail without a startup line, unlike the store failures above.
  EXPECT_TRUE(log_->all().empty());
}

// Both a usable credential and a pending revocation are on disk. The revocation wins: the
// disconnect is sent, no refresh starts and token requests are turned away.
TEST_F(CoordinatorTest, PendingRevocationComesBeforeTheCredential) {
  save(standard());
  const auto op = base::Uuid::random_v4();
  ASSERT_TRUE(outbox_->save(CredentialRevocationRecord{PendingRemoteRevocation{
                                2, op, {credentials::StandardRevocationSubject{ct::kAgent, ct::kEndpoint}},
                                base::SecretString(ct::token(0xA1))}})
                  .has_value());
  start();
  EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_revocation_pending"});
  EXPECT_EQ(state(), S{S::Finalizing{}});
  ASSERT_TRUE(eventually([&] { return api_->disconnect_count() == 1; }));
  // The id comes from the stored record, so the service sees the same operation however often the
  // client restarts.
  EXPECT_EQ(api_->disconnect_call(0).operation_id, op);
  EXPECT_EQ(api_->refresh_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<access_token_reply::NotAuthenticated>(token()));
}

TEST_F(CoordinatorTest, UndecodableOutboxIsQuarantinedAndTheStartGoesOnSignedOut) {
  save(standard());
  ASSERT_TRUE(operations_->save(credentials::RefreshOperationRecord::create(base::Uuid::random_v4(), standard()).value())
                  .has_value());
  ct::spit(root_.state_dir() / "dralvex-revocation.v1", "not a protected blob");
  // A copy set aside at an earlier start is replaced.
  ct::spit(root_.state_dir() / "dralvex-revocation.v1.quarantined", "older copy");
  // Must be set before start(), because the collaborators are put together there.
  quarantine_ = quarantine_revocation_outbox(outbox_);
  start();
  EXPECT_EQ(state(), S{S::Unauthenticated{}});
  EXPECT_EQ(log_->all(), (std::vector<std::string>{
                             "schema_version=1 component=public_client event_kind=dralvex_revocation_quarantined "
                             "outcome=failed reason_category=invalid",
                             "auth_diagnostic category=startup_credential_missing"}));
  // The credential and the operation saved above were both readable, yet they go too: after a
  // quarantine the start does not carry on with the old credential.
  EXPECT_FALSE(exists("agent-credential.v1"));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));
  EXPECT_FALSE(exists("dralvex-revocation.v1"));
  std::ifstream moved(root_.state_dir() / "dralvex-revocation.v1.quarantined");
  // The set-aside file holds the new bytes, which shows that the older copy was replaced and not
  // kept.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "not a protected blob");
}

// The same bytes as in the test before, but with no quarantine function set: the start fails with
// value 16.
TEST_F(CoordinatorTest, UndecodableOutboxWithoutQuarantineKeepsTheStoreUnavailable) {
  std::filesystem::create_directories(root_.state_dir());
  ct::spit(root_.state_dir() / "dralvex-revocation.v1", "not a protected blob");
  auto h = try_start();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().value(), 16);
  EXPECT_EQ(log_->all(), std::vector<std::string>{"auth_diagnostic category=startup_store_unavailable"});
}

TEST_F(CoordinatorTest, RevokedStandardRecordIsFinishedAtStart) {
  save(standard());
  // This record says the service has already revoked the credential. Just the local clean-up is
  // left, which is why no disconnect call is expected below.
  ASSERT_TRUE(outbox_->save(CredentialRevocationRecord{RemoteRevokedRevocation{
                                2, base::Uuid::random_v4(), {credentials::StandardRevocationSubject{ct::kAgent, ct::kEndpoint}}}})
                  .has_value());
  start();
  ASSERT_TRUE(state_becomes(S{S::Unauthenticated{}}));
  // Polled on its own, so the test does not rely on the file being gone by the moment the state
  // changes.
  EXPECT_TRUE(eventually([&] { return !exists("dralvex-revocation.v1"); }));
  EXPECT_FALSE(exists("agent-credential.v1"));
  EXPECT_EQ(api_->disconnect_count(), 0u);
}

// --- refresh ---

TEST_F(CoordinatorTest, RefreshScheduleFollowsExpiryAndJitter) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  // An issue time whose jitter is 10 s.
  std::uint64_t issued = now_s() - 1;
  while (refresh_jitter_seconds(ct::kEndpoint, issued) != 10) --issued;
  // The access token lives 100 s and the chosen issue time gives a jitter of 10 s. The credential
  // carries a new refresh token, which the second refresh has to use.
  api_->refresh_answers.answer(grant(standard(0xA2), 100s, issued));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_succeeded") == 1; }));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));
  auto t = token();
  ASSERT_TRUE(std::holds_alternative<access_token_reply::Token>(t));
  EXPECT_EQ(std::get<access_token_reply::Token>(t).access_token.view(), kAccessToken);

  // 100 s left: a 30 s check, then another, then the refresh at a lead of 10 s.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One second short of the 30 s check, so nothing may have been sent yet.
  advance(29s);
  EXPECT_EQ(api_->refresh_count(), 1u);
  advance(1s);
  // The coordinator has to set its next timer before the clock moves again. If the clock moved
  // first, the timer would be counted from the later time and come due too late for the test.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(api_->refresh_count(), 1u);
  // Now 60 s have passed since the grant and 40 s of the token's 100 s remain; the second refresh
  // is due at this check.
  advance(30s);
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 2; }));
  EXPECT_EQ(api_->refresh_call(1).token, ct::token(0xA2));
}

TEST_F(CoordinatorTest, RefreshFailuresRetryOrEndTheCredential) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  const auto first_key = api_->refresh_call(0).operation_id;

  // 503: retried 15 to 30 s later with the same key.
  api_->refresh_answers.answer(std::unexpected(TokenApiError::http_status(503)));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_http_retry") == 1; }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Below the shortest retry delay of 15 s. The 16 s that follow bring the total to 30 s, the
  // longest one, so the retry must have come due wherever in the range its delay fell.
  advance(14s);
  EXPECT_EQ(api_->refresh_count(), 1u);
  advance(16s);
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 2; }));
  // A retry keeps the key, so the service can recognise it as the same operation.
  EXPECT_EQ(api_->refresh_call(1).operation_id, first_key);

  // 401: the credential ends.
  api_->refresh_answers.answer(std::unexpected(TokenApiError::http_status(401)));
  // Unlike the 503, a 401 is final: both files are deleted and the user has to sign in again.
  ASSERT_TRUE(state_becomes(S{S::ReauthRequired{ErrorCode::credential_invalid}}));
  EXPECT_EQ(log_->count("auth_diagnostic category=refresh_http_rejected"), 1u);
  EXPECT_FALSE(exists("agent-credential.v1"));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));
  EXPECT_TRUE(std::holds_alternative<access_token_reply::NotAuthenticated>(token()));
}

TEST_F(CoordinatorTest, UncertainSaveOfTheRefreshedCredentialIsReadBack) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  // The directory flush after the replace fails: the file was replaced, and
  // reading it back shows the new credential.
  ops_->reset_log();
  // Armed before the answer is queued, because the coordinator saves on its own thread as soon as
  // it has the answer.
  ops_->fail_op(platform::FileOp::Sync, 2);
  api_->refresh_answers.answer(grant(standard(0xA2), 3600s));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_succeeded") == 1; }));
  ops_->clear_faults();
  const auto calls = ops_->calls();
  // Makes sure the flush really failed; without this the test would also pass on an ordinary clean
  // save.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.failed; }));
  EXPECT_EQ(log_->count("auth_diagnostic category=refresh_persistence_failed"), 0u);
  EXPECT_EQ(credentials_->load(ct::kEndpoint).value()->refresh_token.view(), ct::token(0xA2));
  EXPECT_TRUE(std::holds_alternative<S::Authorized>(state().value));
}

TEST_F(CoordinatorTest, RestartAfterTheAnswerRepeatsTheSameKey) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  const auto key = api_->refresh_call(0).operation_id;
  // The first refresh is still unanswered when the coordinator stops, so its operation file
  // remains. The next run takes the key from that file instead of making a new one.
  restart();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 2; }));
  EXPECT_EQ(api_->refresh_call(1).operation_id, key);
}

TEST_F(CoordinatorTest, ForeignGrantEndsTheCredential) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  auto other = standard(0xA2);
  // The tenant id serves here as some id other than the agent's. A grant for another agent must
  // not replace the stored credential.
  other.agent_id = ct::kTenant;
  api_->refresh_answers.answer(grant(std::move(other), 3600s));
  ASSERT_TRUE(state_becomes(S{S::ReauthRequired{ErrorCode::credential_invalid}}));
  EXPECT_EQ(log_->count("auth_diagnostic category=refresh_identity_mismatch"), 1u);
  EXPECT_FALSE(exists("agent-credential.v1"));
}

TEST_F(CoordinatorTest, ForcedRequestsBurstCausesOneRefresh) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  api_->refresh_answers.answer(grant(standard(0xA2), 3600s));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_succeeded") == 1; }));
  ASSERT_TRUE(std::holds_alternative<access_token_reply::Token>(token()));

  // The transport asks with force every 250 ms while the refresh runs.
  EXPECT_TRUE(is_pending(token(true)));
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 2; }));
  // These requests join the refresh that is already running; the count further down stays at two.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_pending(token(true)));
  EXPECT_TRUE(is_pending(token(false))) << "a refresh is running";
  EXPECT_TRUE(is_pending(token(true)));
  api_->refresh_answers.answer(grant(standard(0xA3), 3600s));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_succeeded") == 2; }));
  // Still part of the burst: the forced request after the refresh gets the new token and does not
  // start another refresh. The one after it does.
  auto t = token(true);
  ASSERT_TRUE(std::holds_alternative<access_token_reply::Token>(t));
  EXPECT_EQ(api_->refresh_count(), 2u);
  // The burst is over: the next forced request starts a new refresh.
  EXPECT_TRUE(is_pending(token(true)));
  EXPECT_TRUE(eventually([&] { return api_->refresh_count() == 3; }));
}

TEST_F(CoordinatorTest, TransportReauthorizationReport) {
  start();
  EXPECT_TRUE(report_reauth().has_value());
  // The one line is the start-up line for a missing credential.
  EXPECT_TRUE(log_->all().size() == 1) << "nothing logged without a credential";
  // The credential is written while no coordinator runs, since it is read at the start.
  stop();
  save(standard());
  log_->lines.clear();
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  // The refresh has no answer yet at this point, so the report arrives while a request is in
  // flight.
  EXPECT_TRUE(report_reauth().has_value());
  EXPECT_EQ(log_->count("auth_diagnostic category=transport_reauth_required"), 1u);
  // The reply is sent after the state and the file have changed, so both can be checked without
  // polling.
  EXPECT_EQ(state(), (S{S::ReauthRequired{ErrorCode::credential_invalid}}));
  EXPECT_FALSE(exists("agent-credential.v1"));
  // The cancelled refresh's answer changes nothing.
  api_->refresh_answers.answer(grant(standard(0xA2), 3600s));
  EXPECT_EQ(log_->count("auth_diagnostic category=refresh_succeeded"), 0u);
}

// --- sign-out and server disconnect ---

TEST_F(CoordinatorTest, LogoutWritesTheOutboxFirstAndRetriesTheDisconnect) {
  save(standard());
  start();
  ASSERT_TRUE(eventually([&] { return api_->refresh_count() == 1; }));
  api_->refresh_answers.answer(grant(standard(0xA2), 3600s));
  ASSERT_TRUE(eventually([&] { return log_->count("auth_diagnostic category=refresh_succeeded") == 1; }));

  // The outbox write fails: still signed in.
  ops_->fail_op(platform::FileOp::Write, 1);
  ops_->reset_log();
  auto refused = logout();
  ops_->clear_faults();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value(), 16);
  // A logout that cannot record its revocation is refused as a whole: state and credential stay as
  // they were, and the next logout can succeed.
  EXPECT_TRUE(std::holds_alternative<S::Authorized>(state().value));
  EXPECT_TRUE(exists("agent-credential.v1"));

  auto op = logout();
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(state(), S{S::Finalizing{}});
  // When the reply arrives, the outbox record is already written and the credential removed, so
  // the disconnect can be repeated without the credential file.
  EXPECT_FALSE(exists("agent-credential.v1"));
  EXPECT_TRUE(exists("dralvex-revocation.v1"));
  EXPECT_EQ(logout().value(), *op) << "a second logout answers the same operation";
  ASSERT_TRUE(eventually([&] { return api_->disconnect_count() == 1; }));
  EXPECT_EQ(api_->disconnect_call(0).operation_id, *op);
  // The token is that of the refreshed credential, not the one the test saved at first.
  EXPECT_EQ(api_->disconnect_call(0).token, ct::token(0xA2));

  // 5xx: 30 s, then 60 s.
  api_->disconnect_answers.answer(std::unexpected(TokenApiError::http_status(502)));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // 29 s and then 1 s bracket the first delay of exactly 30 s.
  advance(29s);
  EXPECT_EQ(api_->disconnect_count(), 1u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return api_->disconnect_count() == 2; }));
  // A timeout is retried like a 5xx answer, and as the second failure in a row it doubles the
  // delay to 60 s.
  api_->disconnect_answers.answer(std::unexpected(TokenApiError(TokenApiError::Kind::TimedOut)));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One second before the second retry is due, so the third call seen below comes from the restart
  // and not from this timer.
  advance(59s);
  EXPECT_EQ(api_->disconnect_count(), 2u);

  // A restart repeats the same operation.
  restart();
  ASSERT_TRUE(eventually([&] { return api_->disconnect_count() == 3; }));
  EXPECT_EQ(api_->disconnect_call(2).operation_id, *op);
  // An empty value is the success answer of a call that returns nothing. After it the record is no
  // longer needed and is removed.
  api_->disconnect_answers.answer({});
  ASSERT_TRUE(state_becomes(S{S::Unauthenticated{}}));
  EXPECT_FALSE(exists("dralvex-revocation.v1"));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));
  EXPECT_FALSE(exists("agent-credential.v1"));
}

TEST_F(CoordinatorTest, DefinitiveRefusalOfTheDisconnectCleansUp) {
  // Retrying cannot help after either of these answers, so the sign-out is finished locally at the
  // first refusal.
  for (auto refusal : {TokenApiError::http_status(401), TokenApiError(TokenApiError::Kind::InvalidGrant)}) {
    save(standard());
    start();
    ASSERT_TRUE(logout().has_value());
    ASSERT_TRUE(eventually([&] { return api_->disconnect_count() >= 1; }));
    api_->disconnect_answers.answer(std::unexpected(refusal));
    ASSERT_TRUE(state_becomes(S{S::Unauthenticated{}})) << refusal.diagnostic();
    EXPECT_EQ(log_->count("auth_diagnostic category=disconnect_rejected"), 1u);
    EXPECT_TRUE(eventually([&] { return !exists("dralvex-revocation.v1"); }));
    stop();
    log_->lines.clear();
    // A new fake starts with no recorded calls; with the old one, the count check above would
    // already be met by the previous round.
    api_ = std::make_shared<FakeApi>(clock_);
  }
}

// --- Dralvex ---

TEST_F(CoordinatorTest, DralvexCredentialLifecycle) {
  save(standard());
  start();
  // The two kinds of credential exclude each other here: value 14 refuses a Dralvex grant while a
  // standard credential is held.
  EXPECT_EQ(install_dralvex(grant(dralvex(), 3600s)).error().value(), 14) << "beside a standard credential";
  stop();
  // Removed while the coordinator is stopped, so the next start finds none and a Dralvex
  // credential can be installed.
  ASSERT_TRUE(credentials_->remove().has_value());
  start();

  ASSERT_TRUE(install_dralvex(grant(dralvex(0xB2), 3600s)).has_value());
  EXPECT_EQ(dralvex_status(), (DralvexCredentialStatus{dralvex_status::Active{ct::kTenant, 2, ct::kAgent}}));
  // A Dralvex credential is reported through its own status; the sign-in state stays signed out.
  EXPECT_EQ(state(), S{S::Unauthenticated{}});
  ASSERT_TRUE(install_dralvex(grant(dralvex(0xB3), 3600s)).has_value()) << "same tenant: replaced";
  EXPECT_EQ(credentials_->load(ct::kEndpoint).value()->refresh_token.view(), ct::token(0xB3));
  EXPECT_EQ(logout().error().value(), 14) << "no standard credential";

  auto op = disconnect_dralvex();
  ASSERT_TRUE(op.has_value());
  // The status carries the operation id of the reply, so both can be matched later.
  EXPECT_EQ(dralvex_status(), (DralvexCredentialStatus{dralvex_status::RevocationPending{*op}}));
  ASSERT_TRUE(eventually([&] { return api_->disconnect_count() == 1; }));
  // Completing is refused until the service has confirmed the revocation.
  EXPECT_EQ(complete_dralvex().error().value(), 14) << "still pending at the server";
  api_->disconnect_answers.answer({});
  // The service's answer alone does not clear the outbox. The record changes to remotely revoked
  // under the same operation id and stays until the completion is requested.
  ASSERT_TRUE(eventually([&] {
    return dralvex_status() == DralvexCredentialStatus{dralvex_status::RemotelyRevoked{*op}};
  }));
  auto record = outbox_->load().value();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(std::holds_alternative<RemoteRevokedRevocation>(record->value));
  EXPECT_NE(ct::slurp(root_.state_dir() / "dralvex-revocation.v1").find("protected"), 0u);

  // This second step removes the record, after which the status goes back to absent.
  ASSERT_TRUE(complete_dralvex().has_value());
  EXPECT_EQ(dralvex_status(), DralvexCredentialStatus{dralvex_status::Absent{}});
  EXPECT_FALSE(exists("dralvex-revocation.v1"));
  EXPECT_FALSE(exists("agent-credential.v1"));
}

// --- browser sign-in ---

class SignInTest : public CoordinatorTest {
 protected:
  // Runs before the test body with no files saved, so each test here begins signed out. A changed
  // collaborator takes effect after another start.
  void SetUp() override { start(); }

  void begin() {
    auto r = sign_in("begin_standard_login");
    ASSERT_TRUE(std::holds_alternative<sign_in_reply::LoginStarted>(r));
    EXPECT_EQ(std::get<sign_in_reply::LoginStarted>(r).authorization_url, "https://auth.test/authorize?x");
    ASSERT_TRUE(std::holds_alternative<S::Waiting>(state().value));
    // The fake's 900 s, compared exactly; that works because the manual clock stands still between
    // the two readings.
    EXPECT_EQ(std::get<S::Waiting>(state().value).expires_at_unix_seconds, now_s() + 900);
  }
  // Brings the sign-in to the point where the code exchange is running but unanswered; the test
  // then decides how it ends. The count must be exactly one, so this can be used once per fake.
  void deliver_code() {
    api_->deliver_callback(callback_outcome::Code{base::SecretString(ct::token(0x77)), {},
                                                  std::make_unique<FakeResponder>(responses_, &clock_)});
    ASSERT_TRUE(state_becomes(S{S::Finalizing{}}));
    ASSERT_TRUE(eventually([&] { return api_->exchange_count() == 1; }));
  }
  std::vector<bool> answers() {
    std::lock_guard lock(responses_->m);
    return responses_->answers;
  }

  // Shared with the responders the coordinator owns, so the answers remain readable after a
  // responder is destroyed.
  std::shared_ptr<FakeResponder::Log> responses_ = std::make_shared<FakeResponder::Log>();
};

TEST_F(SignInTest, FullSignIn) {
  begin();
  deliver_code();
  api_->exchanges.answer(grant(standard(), 3600s));
  ASSERT_TRUE(state_becomes(S{S::Authorized{ct::kAccount, ct::kAgent}}));
  // The single false means that the browser was told of a success, once.
  EXPECT_TRUE(eventually([&] { return answers() == std::vector<bool>{false}; }));
  EXPECT_TRUE(exists("agent-credential.v1"));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));
  EXPECT_TRUE(std::holds_alternative<access_token_reply::Token>(token()));
  // Looks for the access token, the authorization code and the refresh token in every line logged
  // so far.
  for (const auto& line : log_->all()) {
    EXPECT_EQ(line.find(kAccessToken), std::string::npos);
    EXPECT_EQ(line.find(ct::token(0x77)), std::string::npos);
    EXPECT_EQ(line.find(ct::token(0xA1)), std::string::npos);
  }
}

TEST_F(SignInTest, RefusedGrantWritesNothing) {
  auto foreign = standard();
  // The grant is complete but made out to another endpoint, so it is refused even though the
  // service issued it.
  foreign.endpoint_id = ct::kOtherEndpoint;
  begin();
  deliver_code();
  api_->exchanges.answer(grant(std::move(foreign), 3600s));
  ASSERT_TRUE(state_becomes(S{S::ReauthRequired{ErrorCode::credential_invalid}}));
  // The browser is told of the failure, so its page matches the state the desktop shows.
  EXPECT_TRUE(eventually([&] { return answers() == std::vector<bool>{true}; }));
  EXPECT_FALSE(exists("agent-credential.v1"));
}

TEST_F(SignInTest, FailedExchangesAreRecoverable) {
  struct Case {
    TokenApiError error;
    ErrorCode code;
  };
  // An expired authorization keeps its own code, a timeout is shown as a network problem and an
  // HTTP 400 as a failed exchange.
  for (auto c : {Case{TokenApiError::Kind::AuthorizationExpired, ErrorCode::authorization_expired},
                 Case{TokenApiError::Kind::TimedOut, ErrorCode::network_unavailable},
                 Case{TokenApiError::http_status(400), ErrorCode::token_exchange_failed}}) {
    begin();
    deliver_code();
    api_->exchanges.answer(std::unexpected(c.error));
    ASSERT_TRUE(state_is<S::RecoverableError>()) << c.error.diagnostic();
    EXPECT_EQ(std::get<S::RecoverableError>(state().value).code, c.code);
    EXPECT_TRUE(eventually([&] { return answers().size() == 1 && answers()[0]; }));
    responses_->answers.clear();
    // deliver_code waits for an exchange count of exactly one, so each case needs a fake that
    // starts from zero. The restart after it is what hands the new fake to a coordinator.
    api_ = std::make_shared<FakeApi>(clock_);
    stop();
    start();
  }
}

TEST_F(SignInTest, CommandsAndOwnership) {
  using C = desktop_protocol::CommandErrorCode;
  // std::get throws when the reply is not a rejection, so an unexpected success also fails the
  // test.
  auto rejected = [](const SignInReply& r) { return std::get<sign_in_reply::Rejected>(r).error.value(); };
  EXPECT_EQ(rejected(sign_in("reopen_login")), static_cast<int>(C::LoginNotInProgress));
  EXPECT_EQ(rejected(sign_in("cancel_login")), static_cast<int>(C::LoginNotInProgress));
  EXPECT_EQ(rejected(sign_in("dance")), static_cast<int>(C::InvalidCommand));
  begin();
  // Even the owner cannot begin a second login while one is open; the owner may reopen it, as
  // shown below.
  EXPECT_EQ(rejected(sign_in("begin_standard_login")), static_cast<int>(C::LoginAlreadyInProgress));
  EXPECT_EQ(rejected(sign_in("reopen_login", 2)), static_cast<int>(C::NotAttemptOwner));
  EXPECT_TRUE(std::holds_alternative<sign_in_reply::LoginStarted>(sign_in("reopen_login")));
  EXPECT_EQ(rejected(sign_in("cancel_login", 2)), static_cast<int>(C::NotAttemptOwner));
  auto cancelled = sign_in("cancel_login");
  ASSERT_TRUE(std::holds_alternative<sign_in_reply::StateChanged>(cancelled));
  EXPECT_EQ(std::get<sign_in_reply::StateChanged>(cancelled).state, S{S::Unauthenticated{}});

  // Release by the owner's connection going away.
  begin();
  AttemptOwner other;
  // The byte 1 is the default owner in sign_in, so this connection id matches that of the attempt
  // begun above.
  other.connection_id.fill(1);
  other.pid = 999;  // only the connection id counts
  // The login is already released when this call returns, so the state is read without polling.
  runtime_.block_on(StandardAuthorizationCoordinator::request(handle_->desktop_requests, other, stop_rx_));
  EXPECT_EQ(state(), S{S::Unauthenticated{}});
  // A code that arrives after the release is dropped.
  api_->deliver_callback(callback_outcome::Code{base::SecretString(ct::token(0x77)), {},
                                                std::make_unique<FakeResponder>(responses_, &clock_)});
  // A full round trip through the coordinator, which shows it still serves requests with the late
  // code queued.
  EXPECT_TRUE(std::holds_alternative<sign_in_reply::Status>(sign_in("get_status")));
  EXPECT_EQ(api_->exchange_count(), 0u);
}

TEST_F(SignInTest, BrowserThatNeverAnswersExpires) {
  begin();
  // The wait for the callback has to be asleep before the clock moves, or its 900 s deadline would
  // not be the one being tested.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  advance(900s);
  // A login that runs out ends signed out, not in an error state.
  EXPECT_TRUE(state_becomes(S{S::Unauthenticated{}}));
}

TEST_F(SignInTest, FailedStartIsRecoverable) {
  api_->fail_begin();
  auto r = sign_in("begin_standard_login");
  // The caller gets a rejection and the state shows a recoverable error as well, so other watchers
  // of the state learn of it too.
  EXPECT_EQ(std::get<sign_in_reply::Rejected>(r).error.value(), 17);
  ASSERT_TRUE(std::holds_alternative<S::RecoverableError>(state().value));
  EXPECT_EQ(std::get<S::RecoverableError>(state().value).code, ErrorCode::browser_unavailable);
}

TEST_F(SignInTest, StalledBrowserAnswerIsGivenUpAtTheRequestTimeout) {
  // Set before a responder exists, so no other thread can be reading the flag.
  responses_->stall = true;
  begin();
  deliver_code();
  api_->exchanges.answer(grant(standard(), 3600s));
  // The sign-in counts as done although the browser has not been answered: a stalled page does not
  // hold back the new state.
  ASSERT_TRUE(state_becomes(S{S::Authorized{ct::kAccount, ct::kAgent}}));
  // The refresh timer, the responder's write and the coordinator's timeout
  // all sleep.
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  // Long enough for the coordinator's own timeout but far short of the responder's 24 h sleep, so
  // it is the timeout that ends the wait.
  advance(10s);
  // The coordinator serves requests again.
  EXPECT_TRUE(std::holds_alternative<sign_in_reply::Status>(sign_in("get_status")));
}

TEST_F(CoordinatorTest, StopLeavesQueuedRequestsUnanswered) {
  start();
  // The stop is raised before the request is queued, so the coordinator is already told to end
  // when the request arrives.
  stop_tx_.send(true);
  auto slot = async::Oneshot<SignInReply>::create();
  (void)handle_->desktop_requests.try_send(CoordinatorRequest{
      request::SignInCommand{"get_status", std::nullopt, AttemptOwner{}, std::move(slot.first)}});
  (void)handle_->task.join_blocking();
  // No value means the reply sender was destroyed unused, so a waiting caller is released instead
  // of hanging.
  EXPECT_FALSE(runtime_.block_on(receive(std::move(slot.second))).value().has_value());
  // The task was joined above; with the handle gone, stop() in the destructor returns early
  // instead of joining a second time.
  handle_.reset();
}

// A closed desktop connection whose coordinator no longer drains its queue:
// the release gives way to the stop while it waits for room, and what it
// would have sent is never queued later.
TEST(ReleaseLoginAttemptRequest, AFullQueueGivesWayToTheStop) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  // Room for one request, which the filler takes. Nothing reads the queue until the end, so the
  // release has to wait.
  auto [requests, queue] = async::Channel<CoordinatorRequest>::create(1);
  auto filler = async::Oneshot<std::monostate>::create();
  ASSERT_EQ(requests.try_send(CoordinatorRequest{request::ReleaseLoginAttempt{AttemptOwner{}, std::move(filler.first)}}),
            async::TrySend::Sent);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto release = runtime.spawn(StandardAuthorizationCoordinator::request(requests, AttemptOwner{}, stop_rx));
  stop_tx.send(true);
  // The bound only keeps a regression from hanging the suite.
  const auto ended = runtime.block_on(async::timeout(async::real_clock(), 10s, release.join())).value();
  ASSERT_TRUE(ended.has_value()) << "the release still waits for room after the stop";
  EXPECT_TRUE(queue.try_recv().has_value());  // the filler
  // Taking the filler made room, and still nothing follows it: the release gave up its send
  // instead of leaving it to be completed later.
  EXPECT_FALSE(queue.try_recv().has_value());
}

// --- the whole sign-in against tests/peers/service_peer.py and browser.py ---

// tests/peers/service_peer.py over HTTPS with a test-CA certificate (trusted
// for the peer's life), and the settings of a real token client for it.
class ServicePeer {
 public:
  // `keys` are further members of the peer's script (see service_peer.py).
  explicit ServicePeer(const std::string& keys = "")
      : cert_(ca_.issue("service", vpntolvek::testing::TestCa::loopback()).value()),
        peer_(dir_.path(), "service", keys, &cert_, "service_peer.py"),
        origin_("https://localhost:" + std::to_string(peer_.port())) {}
  const std::string& origin() const { return origin_; }
  // Both addresses point at the peer, and the client's data directory lies inside the temporary
  // directory that the peer also uses.
  TokenClientSettings settings() const {
    return TokenClientSettings{.authorize_url = url::Url::parse(origin_ + "/authorize").value(),
                               .token_url = url::Url::parse(origin_ + "/oauth/token").value(),
                               .request_timeout = std::chrono::milliseconds(5000),
                               .client_version = "0.1.101",
                               .update_channel = "stable",
                               .data_dir = dir_.path() / "data"};
  }
  std::string log_text() const { return peer_.log_text(); }
  // The reasons of the verdict lines, in order.
  std::vector<std::string> verdicts() const {
    std::vector<std::string> out;
    // Searched for as plain text, so it depends on the exact spacing the peer writes.
    const std::string key = R"("reason": ")";
    for (const auto& line : peer_.log_lines()) {
      if (line.find(R"("event": "verdict")") == std::string::npos) continue;
      const auto at = line.find(key);
      // Takes the text up to the next quote: a line with "reason": "exchanged" gives exchanged.
      // Verdict lines without a reason are left out.
      if (at != std::string::npos) out.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
    }
    return out;
  }
  // Waits (real time, bounded) until `reason` has been given `n` times.
  bool wait_for_verdict(const std::string& reason, std::size_t n = 1) const {
    return eventually([&] {
      const auto v = verdicts();
      return static_cast<std::size_t>(std::count(v.begin(), v.end(), reason)) >= n;
    });
  }

 private:
  // The members build on each other in this order: the authority lives in the directory, the
  // certificate comes from the authority, and the peer needs the directory and the certificate.
  // The trust in the authority is set up before the peer starts and ends after it is gone.
  platform::testing::TempDir dir_{"vt-service"};
  vpntolvek::testing::TestCa ca_ = vpntolvek::testing::TestCa::open(dir_.path()).value();
  net::testing::TrustTestCa trust_{ca_};
  vpntolvek::testing::IssuedCertificate cert_;
  vpntolvek::testing::HttpPeer peer_;
  std::string origin_;
};

TEST_F(CoordinatorTest, FullSignInThroughTheBrowserAndTheService) {
  ServicePeer service;
  const std::string origin = service.origin();
  // Set before start(), so the coordinator gets the real client. The coordinator still runs on the
  // manual clock, while the peer and the browser run in real time.
  standard_api_ = std::make_shared<StandardTokenClient>(service.settings(), clock_);
  start();
  std::vector<std::string> states{std::string(base::variant_wire(state()))};
  auto r = sign_in("begin_standard_login");
  auto* started = std::get_if<sign_in_reply::LoginStarted>(&r);
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(state_is<S::Waiting>());
  states.emplace_back("waiting");

  // A separate process that opens the authorization address and follows its redirects, as the
  // user's browser would.
  platform::testing::BackgroundProgram browser(VT_PYTHON,
                                               {VT_PEERS_DIR + "/browser.py", "follow", started->authorization_url});
  // Polls (real time, bounded) what the desktop would see change.
  for (int i = 0; i < 20000 && states.back() != "authorized"; ++i) {
    const std::string now(base::variant_wire(state()));
    // Records a state when it differs from the last one seen, so the list has no neighbouring
    // repeats.
    if (now != states.back()) states.push_back(now);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(state_is<S::Authorized>());
  EXPECT_EQ(std::get<S::Authorized>(state().value).account_id,
            base::parse_canonical_uuid("44444444-4444-4444-8444-444444444444").value());
  EXPECT_EQ(std::get<S::Authorized>(state().value).agent_id,
            base::parse_canonical_uuid("33333333-3333-4333-8333-333333333333").value());

  // The service's 302 to the callback, the callback's 303 to the page, the page.
  std::vector<std::string> hops;
  // The browser prints one line per hop; a missing line is reported with its index.
  for (int i = 0; i < 3; ++i) {
    auto line = browser.read_line();
    ASSERT_TRUE(line.has_value()) << i;
    hops.push_back(*line);
  }
  EXPECT_NE(hops[0].find(R"("status": 302)"), std::string::npos) << hops[0];
  EXPECT_NE(hops[1].find(R"("status_line": "HTTP/1.1 303 See Other", "location": ")" + origin + R"(/desktop/authorized")"),
            std::string::npos)
      << hops[1];
  EXPECT_NE(hops[2].find(R"("status": 200)"), std::string::npos) << hops[2];

  // Values sent close together may be seen as one: what was seen is in order.
  const std::vector<std::string> order{"unauthenticated", "preparing", "waiting", "finalizing", "authorized"};
  std::size_t at = 0;
  // Checks that the states seen appear in the expected order, with gaps allowed. Seeing
  // unauthenticated, waiting, finalizing and authorized moves `at` through 0, 2, 3 and 4. A step
  // backwards would run `at` to the end of the list and fail.
  for (const auto& seen : states) {
    while (at < order.size() && order[at] != seen) ++at;
    ASSERT_LT(at, order.size()) << seen;
  }
  EXPECT_EQ(states.front(), "unauthenticated");
  EXPECT_EQ(states.back(), "authorized");
  // The gaps have a limit: preparing may be missed, but finalizing has to be among the states
  // seen.
  EXPECT_NE(std::find(states.begin(), states.end(), "finalizing"), states.end());
  EXPECT_TRUE(exists("agent-credential.v1"));
  EXPECT_FALSE(exists("agent-refresh-operation.v1"));

  // No token, code or verifier the service handed out appears in the client log lines.
  const std::string service_log = service.log_text();
  for (const auto& line : log_->lines) {
    EXPECT_EQ(line.find("access-"), std::string::npos) << line;
    EXPECT_EQ(line.find("code="), std::string::npos) << line;
  }
  // Read from the peer's side, this confirms that the service itself granted the exchange.
  EXPECT_NE(service_log.find(R"("reason": "exchanged")"), std::string::npos) << service_log;
}


// Signs in through the browser and the service peer; the test then goes on
// against the same service.
class ServiceCoordinatorTest : public CoordinatorTest {
 protected:
  void sign_in_through_the_service(const std::string& keys = "") {
    // The peer has to be running before the client is built, since the settings contain its port.
    service_.emplace(keys);
    standard_api_ = std::make_shared<StandardTokenClient>(service_->settings(), clock_);
    start();
    auto r = sign_in("begin_standard_login");
    auto* started = std::get_if<sign_in_reply::LoginStarted>(&r);
    ASSERT_NE(started, nullptr);
    platform::testing::BackgroundProgram browser(VT_PYTHON,
                                                 {VT_PEERS_DIR + "/browser.py", "follow", started->authorization_url});
    ASSERT_TRUE(state_is<S::Authorized>());
    // The peer's log is a second source that may lag behind the state, so it is waited for before
    // a test builds on its verdicts.
    ASSERT_TRUE(service_->wait_for_verdict("exchanged"));
  }
  std::string stored_refresh_token() {
    auto c = credentials_->load(ct::kEndpoint);
    // An unreadable store and a missing credential both give an empty string; callers check for
    // that before comparing tokens.
    return c && *c ? std::string((*c)->refresh_token.view()) : std::string();
  }
  // Waits (real time, bounded) until the earliest timer is `from_now` away.
  bool next_deadline_is(async::Duration from_now) {
    return eventually([&] { return clock_.next_deadline() == clock_.steady_now() + from_now; });
  }

  std::optional<ServicePeer> service_;
};

// A forced refresh goes to the service with an Idempotency-Key, stores the
// rotated credential and hands out the new token; the same key sent again
// (a restart after the answer) gets the very same answer back.
TEST_F(ServiceCoordinatorTest, ARefreshRotatesTheCredentialAndARepeatedKeyIsReplayed) {
  sign_in_through_the_service();
  // Kept for later: the replay has to present the token from before the rotation together with the
  // original key.
  const auto first = stored_refresh_token();
  ASSERT_FALSE(first.empty());
  (void)token(true);
  ASSERT_TRUE(service_->wait_for_verdict("refreshed"));
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<access_token_reply::Token>(token()); }));
  EXPECT_TRUE(eventually([&] { return !exists("agent-refresh-operation.v1"); }));
  const auto rotated = stored_refresh_token();
  EXPECT_NE(rotated, first);

  // The key the coordinator sent, as the service logged it.
  const auto log = service_->log_text();
  const std::string marker = R"(["Idempotency-Key", ")";
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << "the refresh carried no Idempotency-Key";
  // The text form of a UUID is 36 characters long, and the key starts right after the marker.
  const auto key = base::parse_canonical_uuid(log.substr(at + marker.size(), 36));
  ASSERT_TRUE(key.has_value());
  // A second marker would mean that the code exchange had sent a key too, and the first one found
  // might then not belong to the refresh.
  EXPECT_EQ(log.find(marker, at + 1), std::string::npos) << "only the refresh carries a key";

  // A separate client without the coordinator's state, so the matching answer can only come from
  // the service recognising the key.
  StandardTokenClient again(service_->settings(), async::real_clock());
  auto replayed = runtime_.block_on(again.refresh(base::SecretString(first), *key));
  ASSERT_TRUE(replayed.is_value());
  ASSERT_TRUE(replayed.value().has_value()) << replayed.value().error().diagnostic();
  // The replay returns the token already stored, so a client that lost the first answer does not
  // end up with a different credential.
  EXPECT_EQ(std::string(replayed.value()->credential.refresh_token.view()), rotated);
  EXPECT_EQ(service_->verdicts().back(), "replayed");
}

// Sign-out: the service disconnects the credential and all three files go.
TEST_F(ServiceCoordinatorTest, SignOutDisconnectsAtTheServiceAndRemovesTheFiles) {
  sign_in_through_the_service();
  auto op = logout();
  ASSERT_TRUE(op.has_value());
  ASSERT_TRUE(service_->wait_for_verdict("disconnected"));
  ASSERT_TRUE(state_becomes(S{S::Unauthenticated{}}));
  // The three files are polled together, since the state can be seen before the last of them is
  // removed.
  EXPECT_TRUE(eventually([&] {
    return !exists("agent-credential.v1") && !exists("agent-refresh-operation.v1") && !exists("dralvex-revocation.v1");
  }));
  EXPECT_TRUE(std::holds_alternative<access_token_reply::NotAuthenticated>(token()));
}

// A 503 from the disconnect is retried after 30 s; the retry's 401 (the
// service forgot the token with the first call) ends the sign-out as done.
TEST_F(ServiceCoordinatorTest, AFailedDisconnectIsRetriedAndARejectionEndsIt) {
  sign_in_through_the_service(R"("disconnect_status": 503)");
  ASSERT_TRUE(logout().has_value());
  // The peer logs this verdict although it answers 503: it has dropped the token, but the client
  // cannot know that and must keep its record.
  ASSERT_TRUE(service_->wait_for_verdict("disconnected"));
  EXPECT_TRUE(exists("dralvex-revocation.v1")) << "the outbox is kept for the retry";
  // Also makes sure that the retry timer is set before the clock is moved.
  ASSERT_TRUE(next_deadline_is(30s));
  advance(29s);
  // The service is a real process, so a retry sent too early would need a moment of real time to
  // appear in its log.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_->verdicts().back(), "disconnected");
  advance(1s);
  // The thirtieth second brings the retry, which the service turns down because it no longer knows
  // the token.
  ASSERT_TRUE(service_->wait_for_verdict("unknown_token"));
  ASSERT_TRUE(state_becomes(S{S::Unauthenticated{}}));
  EXPECT_TRUE(eventually([&] { return !exists("agent-credential.v1") && !exists("dralvex-revocation.v1"); }));
}
}  // namespace
}  // namespace vpntolvek::auth
