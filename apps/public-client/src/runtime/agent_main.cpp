#include "runtime/agent_main.hpp"

#include <cstdio>
#include <string_view>

#include "vpntolvek/base/report.hpp"

namespace vpntolvek::runtime {

int agent_main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("0.1.101\n", stdout);
    return 0;
  }
  const auto report = base::format_report(base::Error("this mode is not available in this build"));
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace vpntolvek::runtime
