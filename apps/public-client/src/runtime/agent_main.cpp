#include "runtime/agent_main.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/dispatch.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/platform/allocator.hpp"

namespace vpntolvek::runtime {
namespace {

base::Result<int> run_to_completion(async::Runtime& runtime, std::vector<std::string> args) {
  auto outcome = runtime.block_on(run(&runtime, std::move(args)));
  // The runtime ends with the root task, before the process exits.
  runtime.shutdown();
  if (outcome.is_value()) return std::move(outcome).value();
  if (outcome.is_cancelled()) return std::unexpected(base::Error("the command was cancelled"));
  return std::unexpected(base::Error(fmt::format("the command failed unexpectedly: {}", outcome.panic_message())));
}

}  // namespace

int agent_main(int argc, char** argv) {
  platform::keep_freed_memory_for_reuse();
  std::unique_ptr<async::Runtime> runtime;
  try {
    // One worker thread per core; an idle agent must not wake them all for
    // each timer or heartbeat.
    async::RuntimeOptions options;
    options.keep_handoffs_on_thread = true;
    runtime = std::make_unique<async::Runtime>(options);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Failed building the Runtime: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
  const auto result = run_to_completion(*runtime, std::vector<std::string>(argv, argv + argc));
  std::fflush(stdout);
  if (result) return *result;
  std::fputs(base::format_report(result.error()).c_str(), stderr);
  return 1;
}

}  // namespace vpntolvek::runtime
