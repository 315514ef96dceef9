#include "vpntolvek/base/rfc3339.hpp"

#include <chrono>
#include <optional>

namespace vpntolvek::base {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool take_either(char a, char b) { return take(a) || take(b); }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::int64_t> parse(std::string_view text) {
  Reader in(text);
  const auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.take_either('T', 't')) return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second) return std::nullopt;
  if (in.take('.')) {
    if (!in.digits(1)) return std::nullopt;
    while (in.digits(1)) {
    }
  }
  int offset_minutes = 0;
  if (!in.take_either('Z', 'z')) {
    int sign = 0;
    if (in.take('+')) {
      sign = 1;
    } else if (in.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto offset_hour = in.digits(2);
    if (!offset_hour || !in.take(':')) return std::nullopt;
    const auto offset_minute = in.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (!in.at_end()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto days_since_epoch = sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days_since_epoch) * 86400 + *hour * 3600 + *minute * 60 + *second -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

}  // namespace

Result<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text) {
  if (auto seconds = parse(text)) return *seconds;
  return std::unexpected(Error("invalid RFC 3339 date-time"));
}

}  // namespace vpntolvek::base
