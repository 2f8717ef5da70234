/*
 * Validates an RFC 3339 date-time without building a value. check_rfc3339 walks the text once with
 * a Reader cursor, taking fixed-width numbers with their ranges and single separator characters in
 * order, and fails at the first mismatch, naming the component. The day is checked against the
 * month's length, leap years included. Seconds may be 60, a fraction may have any number of
 * digits, and the zone is Z or ±hh:mm; lowercase t and z are also accepted.
 */
#include "host/updater/rfc3339.hpp"

#include <string>

namespace host::updater {
namespace {

class Reader {
 public:
  // The cursor only moves forward, and never past the end of the text.
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `digits` decimal digits, within [low, high].
  util::Result<int> number(std::size_t digits, int low, int high, const char* component) {
    // `pos_` never exceeds the size, so the subtraction cannot wrap. Fewer remaining characters
    // than `digits` means the component is missing.
    if (text_.size() - pos_ < digits) return util::fail(std::string("the ") + component + " is missing");
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return util::fail(std::string("the ") + component + " is not a number");
      value = value * 10 + (c - '0');
    }
    // The cursor moves past the digits before the range check; callers stop on any error, so that
    // position is not used afterwards.
    pos_ += digits;
    if (value < low || value > high) return util::fail(std::string("the ") + component + " is out of range");
    return value;
  }

  // Consumes one character if it is any of `choices`. The error gives the zero-based position,
  // e.g. "2024/05" fails with "expected '-' at position 4".
  util::Result<void> literal(std::string_view choices, const char* what) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return {};
    }
    return util::fail(std::string("expected ") + what + " at position " + std::to_string(pos_));
  }

  // Makes the same test as literal without consuming anything.
  bool peek(std::string_view choices) const {
    return pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos;
  }
  void skip_digits() {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers pass a month already checked to lie in 1–12, so the index stays within 0–11.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

util::Result<void> check_rfc3339(std::string_view text) {
  Reader in(text);
  // Years 0000 through 9999 are accepted.
  auto year = in.number(4, 0, 9999, "year");
  if (!year) return util::fail(year.error());
  if (auto r = in.literal("-", "'-'"); !r) return r;
  auto month = in.number(2, 1, 12, "month");
  if (!month) return util::fail(month.error());
  if (auto r = in.literal("-", "'-'"); !r) return r;
  auto day = in.number(2, 1, 31, "day");
  if (!day) return util::fail(day.error());
  // E.g. 2023-02-29 fails here, while 2024-02-29 passes.
  if (day.value() > days_in_month(year.value(), month.value())) return util::fail("the day is out of range");
  if (auto r = in.literal("Tt", "'T'"); !r) return r;
  // Reads the hour (up to 23) and then the minute (up to 59), each followed by ':'.
  for (auto [limit, name] : {std::pair{23, "hour"}, std::pair{59, "minute"}}) {
    auto part = in.number(2, 0, limit, name);
    if (!part) return util::fail(part.error());
    if (auto r = in.literal(":", "':'"); !r) return r;
  }
  // 60 is a leap second.
  auto second = in.number(2, 0, 60, "second");
  if (!second) return util::fail(second.error());
  if (in.peek(".")) {
    // `start` is the position just after the '.', so "00.Z" fails as a missing fraction while
    // "00.5Z" passes.
    std::size_t start = in.pos() + 1;
    (void)in.literal(".", "'.'");
    in.skip_digits();
    if (in.pos() == start) return util::fail("the fraction of a second is missing");
  }
  // An offset is required when there is no Z, so "12:00:00" alone fails with "expected a time zone
  // offset".
  if (in.peek("Zz")) {
    (void)in.literal("Zz", "'Z'");
  } else {
    if (auto r = in.literal("+-", "a time zone offset"); !r) return r;
    // The offset hour may be up to 23 and the offset minute up to 59.
    auto hours = in.number(2, 0, 23, "offset hour");
    if (!hours) return util::fail(hours.error());
    if (auto r = in.literal(":", "':'"); !r) return r;
    auto minutes = in.number(2, 0, 59, "offset minute");
    if (!minutes) return util::fail(minutes.error());
  }
  // Anything after the zone, such as a second offset, fails with the position where it starts.
  if (!in.at_end()) return util::fail("trailing input at position " + std::to_string(in.pos()));
  return {};
}

}  // namespace host::updater
