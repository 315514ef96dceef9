#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;
};

// Wraps one argument in single quotes for /bin/sh; every byte but the
// single quote itself stands for itself there.
std::string sh_quote(const std::string& arg) {
  std::string q = "'";
  for (const char c : arg) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string read_all(FILE* f) {
  std::string text;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) text.append(buffer.data(), n);
  return text;
}

// Runs the built agent as a real child process with the given arguments.
Outcome run_agent(const std::vector<std::string>& args) {
  std::string command = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek";
  for (const auto& a : args) command += " " + sh_quote(a);
  FILE* err_file = std::tmpfile();
  const int err_fd = fileno(err_file);
  command += " 2>/dev/fd/" + std::to_string(err_fd);
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  outcome.out = read_all(pipe);
  const int status = ::pclose(pipe);
  // A normal exit keeps the code in the second byte and zero in the low seven bits.
  outcome.exit_code = (status & 0x7f) == 0 ? (status >> 8) & 0xff : -1;
  std::rewind(err_file);
  outcome.err = read_all(err_file);
  std::fclose(err_file);
  return outcome;
}

TEST(AgentMain, VersionPrintsTheClientVersion) {
  const auto r = run_agent({"--version"});
  EXPECT_EQ(r.out, "0.1.101\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(AgentMain, CommandLineErrorsAreReportedOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--json"}, "Error: --json requires --status\n"},
      {{"--install", "--source-dir"}, "Error: argument --source-dir requires a value\n"},
      {{"a\tb\x1b\xc3\xa9\""}, "Error: unknown argument \"a\\tb\\u{1b}\xc3\xa9\\\"\"\n"},
      {{"\xff"}, "Error: unknown argument \"\xef\xbf\xbd\"\n"},
      {{"--version", "--version"}, "Error: --version cannot be combined with another command flag\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(AgentMain, ModesNotInThisBuildFailWithExitCodeOne) {
  const auto r = run_agent({"--status"});
  EXPECT_EQ(r.err, "Error: the installation status is not available in this build\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
