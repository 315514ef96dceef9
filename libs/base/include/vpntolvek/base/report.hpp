#pragma once
// The console report of a failed command.

#include <string>

#include "vpntolvek/base/error.hpp"

namespace vpntolvek::base {

// "Error: {message}", then, when there are causes, a blank line, "Caused by:"
// and one line per cause: four spaces and the cause when there is one, the
// index right-aligned in five columns and ": " when there are several.
// Continuation lines of a multi-line cause are indented to the cause's column.
// Always ends with a line feed.
std::string format_report(const Error& error);

// The one-line form: the message and each cause, outermost first, joined by ": ".
std::string format_one_line(const Error& error);

}  // namespace vpntolvek::base
