// "pub_date" of the manifest. An accepted date-time has the shape of RFC 3339's date-time and a
// day that exists in its month; nothing else is accepted.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.hpp"
#include "host/updater/rfc3339.hpp"

namespace {

bool has_date_time_shape(const std::string& text) {
  static const std::regex kShape(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(text, kShape);
}

bool day_exists(const std::string& text) {
  int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs only repeat what a long fraction already tests, and slow the pattern down.
  if (size > 64) return 0;
  const std::string text(fuzz::as_text(data, size));
  bool accepted = host::updater::check_rfc3339(text).ok();
  bool valid = has_date_time_shape(text) && day_exists(text);
  FUZZ_REQUIRE(accepted == valid);
  return 0;
}
