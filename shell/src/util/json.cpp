#include "util/json.hpp"

#include <algorithm>
#include <optional>
#include <vector>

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

// Deeper values are refused, so that everything that walks a parsed value recursively (nlohmann's
// copy, comparison and writer) stays within a small, known stack.
constexpr std::size_t kMaxDepth = 128;

// Where the first array or object that opens past kMaxDepth begins. Only called once the parser
// has read everything before it, so counting brackets outside strings is exact.
std::size_t too_deep_opener(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(text, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

// Builds the value from nlohmann's parse events. Unlike nlohmann's own builders it never throws:
// a syntax error, a number beyond a double's range or too deep a nesting only ends the parse and
// is kept for the error text.
class ValueBuilder {
 public:
  explicit ValueBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(std::move(value)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    failure_ = Failure{position, error.id, error.what()};
    return false;
  }

  struct Failure {
    std::size_t byte;  // 1-based position nlohmann reached; one past the end at the end of text
    int id;
    std::string what;
  };
  const std::optional<Failure>& failure() const { return failure_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // Where the value went: the root, the end of the open array, or the member just named.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool open(Json container) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::optional<Failure> failure_;
  bool too_deep_ = false;
};

// nlohmann's out_of_range error for a number whose value is not a finite double.
constexpr int kNumberOverflow = 406;

Result<Json> parse_one(std::string_view text) {
  // nlohmann's lexer takes a NUL byte between tokens for the end of the text and would accept
  // whatever follows it. Any other control byte fails in the same places a NUL should, so the
  // lexer reads a copy with each NUL replaced by one; positions stay the same.
  std::string without_nul;
  std::string_view input = text;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', '\x01');
    input = without_nul;
  }

  Json value;
  ValueBuilder builder(value);
  if (Json::sax_parse(input.begin(), input.end(), &builder)) return value;

  if (builder.too_deep()) return fail(at("recursion limit exceeded", position_after(text, too_deep_opener(text) + 1)));
  if (!builder.failure()) return fail(at("expected value", position_after(text, text.size())));
  const auto& failure = *builder.failure();
  if (failure.id == kNumberOverflow) return fail(at("number out of range", position_after(text, failure.byte)));
  const std::string& what = failure.what;
  if (contains(what, "; expected end of input")) {
    // A complete value followed by more: report the first byte after it that is not blank.
    std::size_t first_extra = skip_space(text, value_end(text, skip_space(text, 0)));
    return fail(at("trailing characters", position_after(text, first_extra + 1)));
  }
  // nlohmann counts the byte it failed on 1-based; past the last byte means the text ran out.
  if (failure.byte > text.size() || contains(what, "unexpected end of input"))
    return fail(at(eof_problem(what), position_after(text, text.size())));
  return fail(at(problem_of(what), position_after(text, failure.byte)));
}

std::string scalar_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), is_json_space))
    return fail(at("EOF while parsing a value", position_after(text, text.size())));
  // nlohmann skips a UTF-8 byte-order mark; no JSON value begins with one.
  if (text.front() == '\xEF') return fail(at("expected value", Position{1, 1}));
  return parse_one(text);
}

// Walks the value with its own stack instead of nlohmann's recursive writer: a value built in code
// is not bound by the reader's depth limit, and writing must not be what runs out of stack.
std::string to_compact_json(const Json& value) {
  struct Open {
    Json::const_iterator next;
    Json::const_iterator end;
    bool object;
    bool first = true;
  };
  std::string out;
  std::vector<Open> open;
  auto begin_value = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      open.push_back(Open{v.cbegin(), v.cend(), v.is_object()});
    } else {
      out += scalar_text(v);
    }
  };
  begin_value(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      out += top.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.object) {
      out += scalar_text(Json(top.next.key()));
      out += ':';
    }
    const Json& item = *top.next;
    ++top.next;
    begin_value(item);  // may grow `open`; `top` is not used after this
  }
  return out;
}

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
