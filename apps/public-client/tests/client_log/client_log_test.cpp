/*
 * Tests a log that redacts messages, appends them as stamped lines and rotates through client.log
 * and four older generations. Most tests prepare files in a fresh temporary directory, append
 * through the real functions and compare the bytes on disk. The transition tests add an in-memory
 * log that folds repeats per agent, and pass in the time themselves so that no test has to wait.
 * The last test runs two writer processes against one directory to show that rotation loses no
 * line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::client_log {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

// A file that is missing or cannot be opened yields an empty string, not an error. Binary mode
// keeps the bytes as written, so line feeds can be compared exactly.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. Parent directories are not created and a failed open goes
// unreported, so tests create the logs directory first.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A clock at a fixed system time, for the stamps of the best-effort calls.
class FixedClock : public base::Clock {
 public:
  // Negative values are allowed and give a time before 1970.
  explicit FixedClock(std::int64_t unix_ms) : unix_ms_(unix_ms) {}
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms_));
  }

 private:
  std::int64_t unix_ms_;
};

// The expected start of a line, with this process's own id, so it matches only lines written by
// the test process itself. With pid 1234, prefix(5) is "5 pid=1234 ", including the last space.
std::string prefix(std::uint64_t ms) { return fmt::format("{} pid={} ", ms, platform::current_process_id()); }

// Each test gets its own directory. The logs folder inside it does not exist until a test or the
// first append creates it.
class ClientLogTest : public ::testing::Test {
 protected:
  fs::path logs() const { return dir_.path() / "logs"; }
  // 0 names the live file client.log, and a positive n names the older generation client.log.n.
  fs::path log_file(int n = 0) const {
    return logs() / (n == 0 ? std::string("client.log") : fmt::format("client.log.{}", n));
  }
  TempDir dir_;
};

TEST(Redact, Table) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // Words are handled one at a time, after white space is collapsed. The value is cut to the end
  // of its word, so "&y=2" goes with the token. After bearer the whole next word is replaced, even
  // another bearer, which is why x survives in "bearer bearer x". The address exemption needs
  // exactly "component=" in lower case at the start of the word. The literal "a\xe2\x80\x83" "b"
  // is split because b would otherwise be read as another hex digit of the escape.
  std::vector<Case> cases = {
      {"plain words stay", "plain words stay"},
      {"  leading\tand\n\ntrailing  \r\n", "leading and trailing"},
      {" \t\n ", ""},
      {"", ""},
      {"a\xe2\x80\x83" "b", "a b"},  // Unicode white space splits too
      // Each key keeps its text as written and loses the value.
      {"token=abc", "token=[REDACTED]"},
      {"access_token=abc", "access_token=[REDACTED]"},
      {"refresh_token=abc", "refresh_token=[REDACTED]"},
      {"authorization=abc", "authorization=[REDACTED]"},
      {"password=hunter2", "password=[REDACTED]"},
      {"email=a", "email=[REDACTED]"},
      {"agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c", "agent_id=[REDACTED]"},
      {"payload=x", "payload=[REDACTED]"},
      {"code=x", "code=[REDACTED]"},
      {"state=x", "state=[REDACTED]"},
      {"code_verifier=x", "code_verifier=[REDACTED]"},
      {"TOKEN=abc", "TOKEN=[REDACTED]"},
      {"Access_Token=abc", "Access_Token=[REDACTED]"},
      {"PassWord=x", "PassWord=[REDACTED]"},
      {"CODE_VERIFIER=x", "CODE_VERIFIER=[REDACTED]"},
      {"token=", "token=[REDACTED]"},
      {"prefix_state=x", "prefix_state=[REDACTED]"},
      {"url?x=1&token=t&y=2", "url?x=1&token=[REDACTED]"},
      // The first key of the table decides, wherever it stands in the word.
      {"?state=s&code=c", "?state=s&code=[REDACTED]"},
      {"code=c&token=t", "code=c&token=[REDACTED]"},
      {"email=a@b", "email=[REDACTED]"},  // a keyed word is cut, not replaced
      // Bearer and the next word.
      {"bearer x", "[REDACTED] [REDACTED]"},
      {"Authorization: Bearer abc.def rest", "Authorization: [REDACTED] [REDACTED] rest"},
      {"BEARER x y", "[REDACTED] [REDACTED] y"},
      {"ends with bearer", "ends with [REDACTED]"},
      {"bearer bearer x", "[REDACTED] [REDACTED] x"},
      {"bearer token=x", "[REDACTED] [REDACTED]"},
      {"bearers x", "bearers x"},
      // Addresses.
      {"a@b", "[REDACTED]"},
      {"user alice@example.com signed in", "user [REDACTED] signed in"},
      {"component=a@b", "component=a@b"},
      {"Component=a@b", "[REDACTED]"},
      {"x:component=a@b", "[REDACTED]"},
      {"@", "[REDACTED]"},
      {"transport_transition component=public_client agent_id=1 transport_status=idle",
       "transport_transition component=public_client agent_id=[REDACTED] transport_status=idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.message), c.expected) << c.message;
}

TEST_F(ClientLogTest, FirstWriteCreatesTheFolderAndTheLine) {
  ASSERT_TRUE(append_line(dir_.path(), "hello  world\npassword=x", 1734000000123).has_value());
  EXPECT_EQ(read_file(log_file()), prefix(1734000000123) + "hello world password=[REDACTED]\n");
  // A message of nothing but white space still writes a line, made of the prefix and the line
  // feed.
  ASSERT_TRUE(append_line(dir_.path(), " \t ", 5).has_value());
  EXPECT_EQ(read_file(log_file()), prefix(1734000000123) + "hello world password=[REDACTED]\n" + prefix(5) + "\n");
}

TEST_F(ClientLogTest, MissingParentsAreCreated) {
  const auto deep = dir_.path() / "a" / "b";
  ASSERT_TRUE(append_line(deep, "x", 1).has_value());
  EXPECT_EQ(read_file(deep / "logs" / "client.log"), prefix(1) + "x\n");
}

// Writes a message whose whole line is exactly `line_size` bytes.
base::Result<void> append_sized(const fs::path& dir, std::size_t line_size, char fill) {
  // Everything that is not fill: the prefix plus one byte for the line feed. With pid 1234 that is
  // 11 + 1 = 12, so a 60-byte line gets 48 fill characters. line_size must not be smaller than
  // this, because the unsigned subtraction below would wrap.
  const auto head = prefix(7).size() + 1;  // the line feed
  return append_line(dir, std::string(line_size - head, fill), 7);
}

TEST_F(ClientLogTest, RotatesOnlyWhenTheLimitWouldBeExceeded) {
  fs::create_directories(logs());
  // With 60 bytes left, a 60-byte line ends exactly at the limit and stays in the same file.
  write_file(log_file(), std::string(kRotationLimitBytes - 60, 'p'));
  ASSERT_TRUE(append_sized(dir_.path(), 60, 'a').has_value());
  EXPECT_EQ(fs::file_size(log_file()), kRotationLimitBytes);
  EXPECT_FALSE(fs::exists(log_file(1)));

  // Back to 60 bytes of room, now for a 61-byte line that would pass the limit by one. The full
  // file becomes client.log.1, generations 1 to 3 move up by one, and the old generation 4 is
  // discarded.
  write_file(log_file(), std::string(kRotationLimitBytes - 60, 'p'));
  for (int n = 1; n <= 4; ++n) write_file(log_file(n), fmt::format("generation {}", n));
  ASSERT_TRUE(append_sized(dir_.path(), 61, 'b').has_value());
  EXPECT_EQ(read_file(log_file()), prefix(7) + std::string(61 - prefix(7).size() - 1, 'b') + "\n");
  EXPECT_EQ(read_file(log_file(1)), std::string(kRotationLimitBytes - 60, 'p'));
  EXPECT_EQ(read_file(log_file(2)), "generation 1");
  EXPECT_EQ(read_file(log_file(3)), "generation 2");
  EXPECT_EQ(read_file(log_file(4)), "generation 3");
  EXPECT_FALSE(fs::exists(logs() / "client.log.5"));
}

TEST_F(ClientLogTest, RotationSkipsMissingGenerations) {
  fs::create_directories(logs());
  write_file(log_file(), std::string(kRotationLimitBytes, 'p'));
  // Generations 1, 3 and 4 are missing. Files still move up one place instead of closing the gap:
  // the log becomes 1 and 2 becomes 3, which leaves 2 empty.
  write_file(log_file(2), "two");
  ASSERT_TRUE(append_line(dir_.path(), "new", 1).has_value());
  EXPECT_EQ(read_file(log_file()), prefix(1) + "new\n");
  EXPECT_EQ(read_file(log_file(1)), std::string(kRotationLimitBytes, 'p'));
  EXPECT_FALSE(fs::exists(log_file(2)));
  EXPECT_EQ(read_file(log_file(3)), "two");
  EXPECT_FALSE(fs::exists(log_file(4)));
}

TEST_F(ClientLogTest, ANonEmptyDirectoryAsTheOldestGenerationFailsTheWrite) {
  // Also creates the logs directory on the way. The content inside keeps generation 4 from being
  // removed like an empty directory or replaced like a file.
  fs::create_directories(log_file(4) / "inside");
  write_file(log_file(4) / "inside" / "f", "x");
  const std::string full(kRotationLimitBytes, 'p');
  // A log already at the limit makes any further line start a rotation, so the blocked oldest
  // generation is reached.
  write_file(log_file(), full);
  const auto written = append_line(dir_.path(), "lost", 1);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("client.log.4"), std::string::npos) << written.error().message();
  EXPECT_EQ(read_file(log_file()), full);  // the line was not written and nothing moved
  EXPECT_TRUE(fs::is_directory(log_file(4)));
  // The next write tries again, and fails the same way.
  EXPECT_FALSE(append_line(dir_.path(), "lost", 2).has_value());
}

TEST_F(ClientLogTest, ASymlinkAsTheLogIsNotFollowed) {
  fs::create_directories(logs());
  const auto target = dir_.path() / "target";
  write_file(target, "untouched");
  // The target exists and is writable, so an append that followed the link would change its
  // content.
  fs::create_symlink(target, log_file());
  EXPECT_FALSE(append_line(dir_.path(), "secret-free line", 1).has_value());
  EXPECT_EQ(read_file(target), "untouched");

  // A dangling link is not followed to create its target either.
  fs::remove(log_file());
  const auto missing = dir_.path() / "created-through-link";
  fs::create_symlink(missing, log_file());
  EXPECT_FALSE(append_line(dir_.path(), "line", 1).has_value());
  EXPECT_FALSE(fs::exists(missing));
}

// A planted `logs` link (dangling or to a directory elsewhere) or a logs
// directory others can write in is refused, and nothing is written through it.
TEST_F(ClientLogTest, AnUnsafeLogsDirectoryIsRefused) {
  struct Case {
    const char* name;
    // Called before anything exists at logs, with elsewhere as an empty directory that a link can
    // point to.
    std::function<void(const fs::path& logs, const fs::path& elsewhere)> plant;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"dangling link", [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "new", logs); },
       "create log directory"},
      {"link to a directory",
       [](const fs::path& logs, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, logs); },
       "symbolic link"},
      {"group-writable directory",
       [](const fs::path& logs, const fs::path&) {
         // Permissions are set in a separate step because the mode of a newly created directory is
         // reduced by the process umask, which could take the group write bit away.
         fs::create_directory(logs);
         fs::permissions(logs, fs::perms::owner_all | fs::perms::group_all);
       },
       "writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, so that one planted link or folder cannot affect the next.
    TempDir dir;
    const auto logs = dir.path() / "logs";
    const auto elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    c.plant(logs, elsewhere);
    auto r = append_line(dir.path(), "line", 1);
    ASSERT_FALSE(r.has_value());
    // The expected text may sit at any level of the error, so all levels are joined before
    // searching.
    std::string chain;
    for (const auto& text : r.error().chain()) chain += text + ": ";
    EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // symlink_status looks at logs itself without following it. For a real directory the log is
    // looked for inside it, and for a link in the place a followed link could have led to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs).type() == fs::file_type::directory ? logs / "client.log"
                                                                                         : elsewhere / "client.log"));
  }
}

TEST_F(ClientLogTest, ADirectoryAsTheLogFailsTheWrite) {
  // This makes client.log itself a directory, so it cannot be opened for appending.
  fs::create_directories(log_file());
  EXPECT_FALSE(append_line(dir_.path(), "line", 1).has_value());
}

TEST_F(ClientLogTest, BestEffortCallsResolveThePathsAndDropFailures) {
  // The data directory is set with a space on both sides, and the lines are expected under the
  // path without them, so the value is trimmed when resolved.
  const FixedClock clock(1734000000456);
  ::setenv("CLIENT_PRODUCT_DATA_DIR", (" " + dir_.path().string() + " ").c_str(), 1);
  log_event("event token=t", clock);
  log_line_owned("owned", clock);
  log_event_in(paths::ClientPaths{dir_.path()}, "in", clock);
  EXPECT_EQ(read_file(log_file()),
            prefix(1734000000456) + "event token=[REDACTED]\n" + prefix(1734000000456) + "owned\n" +
                prefix(1734000000456) + "in\n");
  ASSERT_TRUE(append_line_now(paths::ClientPaths{dir_.path()}, "now", FixedClock(-5)).has_value());
  EXPECT_TRUE(read_file(log_file()).ends_with(prefix(0) + "now\n"));  // before 1970 stamps 0

  ::setenv("CLIENT_PRODUCT_DATA_DIR", "relative", 1);
  log_event("dropped", clock);  // nothing to write to, nothing thrown
  ::unsetenv("CLIENT_PRODUCT_DATA_DIR");
  // Blocks the oldest generation with a non-empty directory and fills the log, so the rotation
  // fails. The call must swallow that failure and leave the size unchanged.
  fs::create_directories(log_file(4) / "x");
  write_file(log_file(), std::string(kRotationLimitBytes, 'p'));
  log_event_in(paths::ClientPaths{dir_.path()}, "dropped too", clock);
  EXPECT_EQ(fs::file_size(log_file()), kRotationLimitBytes);
}

class TransitionLogTest : public ClientLogTest {
 protected:
  tunnel_types::TransportTransition transition(int agent, tunnel_types::TransportState state,
                                               std::optional<std::string> category = std::nullopt,
                                               std::optional<std::uint64_t> cap = std::nullopt) {
    base::Uuid id;
    // The agent number goes into byte 15 of the id, so different numbers give different agents. It
    // is narrowed to 8 bits, which makes 256 the same as 0.
    id.bytes[15] = static_cast<std::uint8_t>(agent);
    id.bytes[6] = 0x40;
    // The fields are filled by position, and their order differs from the parameters: cap first,
    // then id, category and state.
    return {cap, id, std::move(category), state};
  }
  // Reads the file afresh on each call and drops the line feeds. A log not yet written gives an
  // empty list.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Fits only transitions with neither category nor cap, since both are expected as none. A
  // summary is the same line with " repeated=N" passed as rest.
  std::string line(std::uint64_t ms, std::string_view status, std::string_view rest = "") {
    return fmt::format("{}transport_transition component=public_client agent_id=[REDACTED] transport_status={} "
                       "error_category=none cap_ms=none{}",
                       prefix(ms), status, rest);
  }
  // dir_ belongs to the base class and is therefore constructed before this initialiser uses its
  // path. The log starts with no entries.
  TransportTransitionLog log_{dir_.path(), {}};
};

using tunnel_types::TransportState;

TEST_F(TransitionLogTest, RepeatsWithinTheWindowAreFoldedIntoASummary) {
  const auto t = transition(1, TransportState::Reconnecting);
  // Seconds are turned into milliseconds. The transition at 0 is written, and those at 10000 and
  // 20000 are only counted.
  for (std::uint64_t s : {0, 10, 20}) record_transport_transition(log_, t, s * 1000);
  EXPECT_EQ(lines(), std::vector<std::string>{line(0, "reconnecting")});
  // Past the window the folded count comes out first, as repeated=2, followed by the new line.
  // Both carry the stamp 70000, not the time of the last repeat.
  record_transport_transition(log_, t, 70'000);
  EXPECT_EQ(lines(), (std::vector<std::string>{line(0, "reconnecting"), line(70'000, "reconnecting", " repeated=2"),
                                               line(70'000, "reconnecting")}));
}

TEST_F(TransitionLogTest, ADifferentTransitionWritesTheSummaryFirst) {
  const auto t = transition(1, TransportState::Reconnecting);
  for (std::uint64_t s : {0, 10, 20}) record_transport_transition(log_, t, s * 1000);
  // A change of state ends the folding at once, at 30000, without waiting for the window to pass.
  record_transport_transition(log_, transition(1, TransportState::Connected), 30'000);
  EXPECT_EQ(lines(), (std::vector<std::string>{line(0, "reconnecting"), line(30'000, "reconnecting", " repeated=2"),
                                               line(30'000, "connected")}));
  // No summary when nothing was folded.
  record_transport_transition(log_, transition(1, TransportState::Idle), 31'000);
  EXPECT_EQ(lines().back(), line(31'000, "idle"));
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(TransitionLogTest, FieldsDecideEquality) {
  // Consecutive calls differ in one field: the cap, then the category, then the cap again. They
  // are 1 ms apart, so two that counted as equal would be folded and fewer than four lines would
  // appear.
  record_transport_transition(log_, transition(1, TransportState::Reconnecting, "network", 1000), 0);
  record_transport_transition(log_, transition(1, TransportState::Reconnecting, "network", 2000), 1);
  record_transport_transition(log_, transition(1, TransportState::Reconnecting, std::nullopt, 2000), 2);
  record_transport_transition(log_, transition(1, TransportState::Reconnecting, std::nullopt, std::nullopt), 3);
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_NE(lines()[0].find("error_category=network cap_ms=1000"), std::string::npos);
}

TEST_F(TransitionLogTest, AgentsFoldApartAndStaleEntriesAreDroppedWithoutSummary) {
  const auto a = transition(1, TransportState::Connecting);
  const auto b = transition(2, TransportState::Connecting);
  record_transport_transition(log_, a, 0);
  record_transport_transition(log_, b, 1000);
  record_transport_transition(log_, a, 2000);  // folded for a
  record_transport_transition(log_, b, 3000);  // folded for b
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(log_.entries.size(), 2u);
  // Fifteen minutes and a bit later, another agent's transition evicts both.
  record_transport_transition(log_, transition(3, TransportState::Idle), 3000 + 900'001);
  EXPECT_EQ(log_.entries.size(), 1u);
  EXPECT_EQ(lines().size(), 3u);  // no summary for the evicted entries
  // With its entry evicted, agent 1 starts afresh and its line is written again.
  record_transport_transition(log_, a, 3000 + 900'002);
  EXPECT_EQ(lines().back(), line(3000 + 900'002, "connecting"));
}

TEST_F(TransitionLogTest, AClockGoingBackwardsCountsAsNoTimePassed) {
  const auto t = transition(1, TransportState::Reconnecting);
  record_transport_transition(log_, t, 100'000);
  // Plain unsigned subtraction of 100000 from 5 would wrap to a huge age and look like an expired
  // window. The repeat is folded instead.
  record_transport_transition(log_, t, 5);  // earlier than logged: within the window
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(log_.entries.begin()->second.repeated, 1u);
}

// Runs two real writer processes at once across a rotation: no line is lost
// and at most five files remain.
TEST_F(ClientLogTest, TwoProcessesRotatingTogetherLoseNoLine) {
  // Lines per process, 40000 in total. They all have to fit in the five files kept, because a
  // further rotation would discard the oldest generation and the count below would fall short.
  constexpr int kLines = 20'000;
  fs::create_directories(logs());
  // Leave room for about a thousand lines before the first rotation.
  write_file(log_file(), std::string(kRotationLimitBytes - 40'000, 'p') + "\n");
  const std::string writer = std::string(VT_BINARY_DIR) + "/tests/peers/client_log/log_writer";
  std::vector<std::thread> children;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<platform::testing::ProgramOutcome> outcomes(2);
  const char* tags[] = {"writer-a", "writer-b"};
  for (std::size_t i = 0; i < 2; ++i) {
    // Each program gets its own thread so that both run at the same time. The index is copied
    // because the loop changes it, while the locals captured by reference outlive the threads,
    // which are joined below.
    children.emplace_back([&, i] {
      outcomes[i] = platform::testing::run_program(writer, {dir_.path().string(), std::to_string(kLines), tags[i]});
    });
  }
  for (auto& child : children) child.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::set<std::string> seen;
  std::size_t files = 0;
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(logs())) {
    ++files;
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      const auto body = line.find(" writer-");
      // Skips the padding line written by the test, which has no writer tag.
      if (body == std::string::npos) continue;
      ++lines;
      // Stores the text from the tag onwards, leaving out stamp and process id. The line count
      // shows that nothing is missing, and the equally large set shows that no message appears
      // twice in place of another.
      seen.insert(line.substr(body + 1));
    }
  }
  EXPECT_LE(files, 5u);
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_EQ(seen.size(), 2u * kLines);
  EXPECT_TRUE(fs::exists(log_file(1)));  // the rotation did happen
}

}  // namespace
}  // namespace vpntolvek::client_log
