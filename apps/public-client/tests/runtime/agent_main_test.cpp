#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs the built agent as a real child process and captures standard output.
std::string run_agent(const std::string& args, int& status) {
  const std::string command = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  status = pipe != nullptr ? ::pclose(pipe) : -1;
  return out;
}

TEST(AgentMain, VersionPrintsTheClientVersion) {
  int status = 0;
  EXPECT_EQ(run_agent("--version", status), "0.1.101\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
