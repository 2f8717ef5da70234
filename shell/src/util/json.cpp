#include "util/json.hpp"

#include <algorithm>

namespace util {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column of the first `consumed` bytes of text: the column counts the bytes of the
// last line read, so the end of an empty text is line 1, column 0.
Position position_after(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  Position p{1, 0};
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string at(std::string problem, Position p) {
  return problem + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// nlohmann's messages name its own grammar states; callers of the shell see short problem texts.
std::string problem_of(const std::string& what) {
  if (what.find("expected end of input") != std::string::npos) return "trailing characters";
  if (what.find("unexpected end of input") != std::string::npos ||
      what.find("empty input") != std::string::npos)
    return "EOF while parsing a value";
  if (what.find("control character") != std::string::npos)
    return "control character (\\u0000-\\u001F) found while parsing a string";
  if (what.find("invalid string") != std::string::npos) return "invalid escape or UTF-8 in string";
  if (what.find("object key") != std::string::npos) return "key must be a string";
  if (what.find("object separator") != std::string::npos) return "expected `:`";
  if (what.find("number") != std::string::npos) return "invalid number";
  return "expected value";
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), is_json_space))
    return fail(at("EOF while parsing a value", position_after(text, text.size())));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string problem = problem_of(e.what());
    // At the end of input the position is the end of the text; elsewhere it is the byte
    // that could not be taken (nlohmann counts it 1-based).
    std::size_t consumed = problem.starts_with("EOF") ? text.size() : e.byte;
    return fail(at(std::move(problem), position_after(text, consumed)));
  }
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) { return to_compact_json(Json(std::string(text))); }

}  // namespace util
