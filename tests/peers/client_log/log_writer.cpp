// log_writer <data_dir> <count> <tag>: appends the lines "<tag> <i>" for i in
// [0, count) through the client log; exits 1 at the first failed append.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "vpntolvek/base/report.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: log_writer <data_dir> <count> <tag>\n", stderr);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const std::string tag = argv[3];
  for (long i = 0; i < count; ++i) {
    auto written = vpntolvek::client_log::append_line(data_dir, fmt::format("{} {}", tag, i), 1);
    if (!written) {
      std::fputs(vpntolvek::base::format_report(written.error()).c_str(), stderr);
      return 1;
    }
  }
  return 0;
}
