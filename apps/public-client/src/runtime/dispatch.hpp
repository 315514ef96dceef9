#pragma once
// The command dispatcher: parses the command line and runs one mode.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

// Runs the mode named by the process arguments (the program path first) on
// `runtime`, which outlives it, and returns its result; console output of
// the mode is written here, the error report by the caller.
boost::asio::awaitable<base::Result<void>> run(async::Runtime* runtime, std::vector<std::string> args);

}  // namespace vpntolvek::runtime
