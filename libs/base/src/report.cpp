#include "vpntolvek/base/report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vpntolvek::base {
namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
  out.push_back('\n');
}

}  // namespace

std::string format_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  append_indented(out, chain.front(), "");
  if (chain.size() == 1) return out;
  out.append("\nCaused by:\n");
  if (chain.size() == 2) {
    out.append("    ");
    append_indented(out, chain[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out.append(fmt::format("{:>5}: ", i - 1));
    append_indented(out, chain[i], "       ");
  }
  return out;
}

std::string format_one_line(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out.append(": ");
    out.append(part);
  }
  return out;
}

}  // namespace vpntolvek::base
