/*
 * Parses semantic versions, orders them and writes them back as text. parse_version cuts off build
 * metadata at the first '+', then the pre-release part at the first '-', and requires exactly
 * three dot-separated numbers in what remains. compare_versions orders by the numbers, then the
 * pre-release list, then the build list, with the same per-identifier rule for both lists.
 * to_string joins the fields back with dots.
 */
#include "context/semver.hpp"

#include <algorithm>
#include <charconv>

namespace context {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Empty, non-digit and leading-zero text is refused: "0" passes, "07" does not. from_chars
  // reports values past 2^64-1 as out of range, and those are refused too.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool valid_identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Splits on every dot. An empty part, from "a..b" or a leading or trailing dot, fails the
// character check. With numeric_strict, which pre-release uses, a numeric part like "01" is
// refused; build metadata keeps it.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!valid_identifier_chars(part)) return std::nullopt;
    if (numeric_strict && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string_view strip_leading_zeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers compare as numbers, whatever their length. Build metadata may carry
    // leading zeros, so they are set aside first; "01" and "1" are the same number but not the
    // same identifier, and the one with fewer zeros ranks below.
    std::string_view av = strip_leading_zeros(a), bv = strip_leading_zeros(b);
    // Example: "010" against "9" strips to "10" and "9", and the longer one ranks above. "01"
    // against "1" ties on digits, and "1" is lower by total length. "0" strips to empty.
    if (av.size() != bv.size()) return av.size() <=> bv.size();
    if (auto c = av.compare(bv) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
  }
  // Two alphanumeric identifiers compare by byte, so "Beta" ranks below "alpha".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto c = compare_identifier(a[i], b[i]);
    if (c != 0) return c;
  }
  // When the shared prefix is equal, the shorter list is lower: ["alpha"] ranks below
  // ["alpha","1"].
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The '+' is found before the '-', so a '-' inside build metadata is never read as the start of
  // a pre-release.
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with it: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace context
