// The JSON reader takes text from the sidecar, the settings file, the update server and the
// page. Whatever it is given, it answers with a value or an error text, and what it accepts the
// writer gives back so that it reads the same again. nlohmann's reader, which keeps member order
// and the rule for repeated keys too, is the reference for what is JSON and what it reads as.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

// The error ends with " at line L column C", and that place lies within the text.
void check_error_position(std::string_view text, const std::string& error) {
  std::size_t at = error.rfind(" at line ");
  FUZZ_REQUIRE(at != std::string::npos);
  unsigned long line = 0, column = 0;
  FUZZ_REQUIRE(std::sscanf(error.c_str() + at, " at line %lu column %lu", &line, &column) == 2);
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  FUZZ_REQUIRE(line >= 1 && line <= lines);
  FUZZ_REQUIRE(column <= text.size());
}

// A key given more than once in the text is left once in the value read.
void check_keys_distinct(const util::Json& value) {
  if (value.is_object()) {
    std::set<std::string_view> keys;
    for (const auto& member : value.items()) FUZZ_REQUIRE(keys.insert(member.key()).second);
  }
  if (value.is_structured())
    for (const auto& member : value) check_keys_distinct(member);
}

// nlohmann's reader accepts the same texts and reads the same values, member order included, but
// where ours refuses on purpose: a NUL byte, at which nlohmann stops as if the text ended there;
// a leading byte-order mark, which nlohmann skips; and nesting deeper than 128 levels. Ours reads
// the bytes nlohmann takes as the text for the comparison.
void check_same_as_nlohmann(std::string_view text, const util::Result<util::Json>& parsed) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view seen = text.substr(0, text.find('\0'));
  util::Json reference = util::Json::parse(seen.begin(), seen.end(), nullptr, false);
  if (seen.substr(0, kByteOrderMark.size()) == kByteOrderMark) seen.remove_prefix(kByteOrderMark.size());
  std::optional<util::Result<util::Json>> reread;
  if (seen.size() != text.size()) {
    FUZZ_REQUIRE(!parsed);
    reread.emplace(util::parse_json(seen));
  }
  const util::Result<util::Json>& ours = reread ? *reread : parsed;
  if (!ours && ours.error().rfind("recursion limit exceeded", 0) == 0) return;
  FUZZ_REQUIRE(ours.ok() == !reference.is_discarded());
  if (ours) FUZZ_REQUIRE(ours.value() == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);

  auto parsed = util::parse_json(text);
  check_same_as_nlohmann(text, parsed);
  if (!parsed) {
    check_error_position(text, parsed.error());
  } else {
    check_keys_distinct(parsed.value());
    std::string compact = util::to_compact_json(parsed.value());
    auto again = util::parse_json(compact);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(again.value() == parsed.value());
    FUZZ_REQUIRE(util::to_compact_json(again.value()) == compact);
  }

  // Any UTF-8 text, quoted, reads back as itself: page tokens, payloads and tokens travel so.
  if (util::is_valid_utf8(text)) {
    auto quoted = util::parse_json(util::json_quote(text));
    FUZZ_REQUIRE(quoted.ok() && quoted->is_string());
    FUZZ_REQUIRE(quoted->get_ref<const std::string&>() == text);
  }
  return 0;
}
