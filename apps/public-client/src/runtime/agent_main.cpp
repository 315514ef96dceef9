#include "runtime/agent_main.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "runtime/dispatch.hpp"
#include "vpntolvek/base/report.hpp"

namespace vpntolvek::runtime {

int agent_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

  std::optional<base::Result<void>> result;
  {
    boost::asio::io_context io(static_cast<int>(threads));
    boost::asio::co_spawn(io, run(std::move(args)),
                          [&](std::exception_ptr failure, base::Result<void> outcome) {
                            if (failure) {
                              result = std::unexpected(base::Error("the command ended by an unexpected exception"));
                            } else {
                              result = std::move(outcome);
                            }
                            // The runtime ends with its root task.
                            io.stop();
                          });
    std::vector<std::thread> workers;
    try {
      workers.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    } catch (const std::exception& e) {
      io.stop();
      for (auto& w : workers) w.join();
      std::fputs(fmt::format("Failed building the Runtime: {}\n", e.what()).c_str(), stderr);
      return 1;
    }
    io.run();
    for (auto& w : workers) w.join();
  }

  std::fflush(stdout);
  if (result && result->has_value()) return 0;
  const auto error = result ? result->error() : base::Error("the command did not finish");
  std::fputs(base::format_report(error).c_str(), stderr);
  return 1;
}

}  // namespace vpntolvek::runtime
