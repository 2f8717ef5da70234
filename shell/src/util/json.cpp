#include "util/json.hpp"

#include <algorithm>

namespace util {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column of the first `consumed` bytes of text: the column counts the bytes of the
// last line read, so the end of an empty text is line 1, column 0, and a byte that could not be
// taken is reported at its own 1-based column.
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

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

std::size_t skip_digits(std::string_view text, std::size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

// Where the string starting at `i` (its opening quote) ends, just past the closing quote.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// Where the JSON value that starts at `i` ends. Only called for a text whose first value is
// known to be well formed, so it follows the grammar without checking it.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return skip_string(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  // A number: the lexer takes the longest prefix that is one, as here.
  if (c == '-') ++i;
  i = (i < text.size() && text[i] == '0') ? i + 1 : skip_digits(text, i);
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) i = skip_digits(text, i + 1);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) i = skip_digits(text, j);
  }
  return i;
}

bool contains(const std::string& what, std::string_view part) { return what.find(part) != std::string::npos; }

// What was being read when the text ran out, in the words the shell's peers expect.
std::string eof_problem(const std::string& what) {
  if (contains(what, "while parsing array")) return "EOF while parsing a list";
  if (contains(what, "while parsing object")) return "EOF while parsing an object";
  if (contains(what, "invalid string")) return "EOF while parsing a string";
  return "EOF while parsing a value";
}

// nlohmann's messages name its own grammar states; callers of the shell see short problem texts.
std::string problem_of(const std::string& what) {
  if (contains(what, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (contains(what, "invalid string")) return "invalid escape or UTF-8 in string";
  if (contains(what, "while parsing object key")) return "key must be a string";
  if (contains(what, "while parsing object separator")) return "expected `:`";
  if (contains(what, "while parsing array -")) return "expected `,` or `]`";
  if (contains(what, "while parsing object -")) return "expected `,` or `}`";
  if (contains(what, "invalid number")) return "invalid number";
  return "expected value";
}

Result<Json> parse_one(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    const std::string what = e.what();
    if (contains(what, "; expected end of input")) {
      // A complete value followed by more: report the first byte after it that is not blank.
      std::size_t first_extra = skip_space(text, value_end(text, skip_space(text, 0)));
      return fail(at("trailing characters", position_after(text, first_extra + 1)));
    }
    // nlohmann counts the byte it failed on 1-based; past the last byte means the text ran out.
    if (e.byte > text.size() || contains(what, "unexpected end of input"))
      return fail(at(eof_problem(what), position_after(text, text.size())));
    return fail(at(problem_of(what), position_after(text, e.byte)));
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), is_json_space))
    return fail(at("EOF while parsing a value", position_after(text, text.size())));
  return parse_one(text);
}

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return to_compact_json(Json(std::string(text))); }

std::string json_type_description(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + to_compact_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "number `" + to_compact_json(value) + "`";
  }
}

}  // namespace util
