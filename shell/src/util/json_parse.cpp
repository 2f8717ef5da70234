// The shell's JSON reader. It reads the text twice, each time in one pass: first only to check
// it, holding nothing but the nesting, then to build the value. So reading costs time in
// proportion to the text, a text that is not JSON costs no memory however large it is, and an
// error names the problem and its place, never the text itself.

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/json_repeated_keys.hpp"

namespace util {
namespace {

// Deeper values are refused, so that everything that walks a parsed value recursively (nlohmann's
// copy, comparison and writer) stays within a small, known stack.
constexpr std::size_t kMaxDepth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string at(std::string_view problem, Position p) {
  return std::string(problem) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// What made a token unreadable.
enum class Fault {
  none,
  literal,  // not the start of any token, or a misspelt true, false or null
  number,
  string,   // a bad escape, ill-formed UTF-8, or the text ended inside the string
  control,  // a raw control character inside a string
};

struct Token {
  enum Kind {
    begin_array,
    end_array,
    begin_object,
    end_object,
    colon,
    comma,
    string,
    number,
    literal,
    end_of_text,
    bad
  };
  Kind kind = end_of_text;
  std::size_t begin = 0;  // bytes [begin, end) of the text
  std::size_t end = 0;
  Fault fault = Fault::none;
  std::size_t fault_byte = 0;  // 1-based byte the fault was found at; size + 1 when the text ran out
  bool escaped = false;        // a string with escapes
  bool integer = false;        // a number without fraction or exponent
};

// Reads tokens off the text. A token's bytes stay in the text; only strings and numbers the
// builder takes are copied out, once.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Fills in `t` rather than returning a token: the caller's token is written field by field
  // and read whole at once, and a copy between the two would wait on every store.
  void next(Token& t) {
    while (i_ < text_.size() && is_json_space(text_[i_])) ++i_;
    t = Token{};
    t.begin = i_;
    if (i_ >= text_.size()) {
      t.kind = Token::end_of_text;
      t.end = i_;
      return;
    }
    switch (text_[i_]) {
      case '[':
        return single(t, Token::begin_array);
      case ']':
        return single(t, Token::end_array);
      case '{':
        return single(t, Token::begin_object);
      case '}':
        return single(t, Token::end_object);
      case ':':
        return single(t, Token::colon);
      case ',':
        return single(t, Token::comma);
      case '"':
        return string(t);
      case 't':
        return literal(t, "true");
      case 'f':
        return literal(t, "false");
      case 'n':
        return literal(t, "null");
      default:
        if (text_[i_] == '-' || is_digit(text_[i_])) return number(t);
        return bad(t, Fault::literal, i_ + 1);
    }
  }

  // Where reading stopped: just past the last token taken.
  std::size_t offset() const { return i_; }

 private:
  void single(Token& t, Token::Kind kind) {
    t.kind = kind;
    t.end = ++i_;
  }
  void bad(Token& t, Fault fault, std::size_t byte) {
    t.kind = Token::bad;
    t.fault = fault;
    t.fault_byte = std::min(byte, text_.size() + 1);
  }
  bool has(std::size_t j) const { return j < text_.size(); }
  std::size_t ran_out() const { return text_.size() + 1; }

  void literal(Token& t, std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      std::size_t j = i_ + k;
      if (!has(j)) return bad(t, Fault::literal, ran_out());
      if (text_[j] != word[k]) return bad(t, Fault::literal, j + 1);
    }
    t.kind = Token::literal;
    t.end = i_ += word.size();
  }

  // The longest prefix that is a number, as the grammar has it; a sign, point or exponent
  // without a digit after it is a fault at the byte that should have been one.
  void number(Token& t) {
    std::size_t j = i_;
    auto expect_digit = [&](std::size_t at) -> bool { return has(at) && is_digit(text_[at]); };
    auto fault_at = [&](std::size_t at) { return has(at) ? at + 1 : ran_out(); };
    auto skip_digits = [&] {
      while (has(j) && is_digit(text_[j])) ++j;
    };
    t.integer = true;
    if (text_[j] == '-') {
      ++j;
      if (!expect_digit(j)) return bad(t, Fault::number, fault_at(j));
    }
    if (text_[j] == '0')
      ++j;
    else
      skip_digits();
    if (has(j) && text_[j] == '.') {
      t.integer = false;
      ++j;
      if (!expect_digit(j)) return bad(t, Fault::number, fault_at(j));
      skip_digits();
    }
    if (has(j) && (text_[j] == 'e' || text_[j] == 'E')) {
      t.integer = false;
      ++j;
      if (has(j) && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (!expect_digit(j)) return bad(t, Fault::number, fault_at(j));
      skip_digits();
    }
    t.kind = Token::number;
    t.end = i_ = j;
  }

  // Reads four hex digits at `j`; -1 and the fault's byte if they are not there.
  int hex4(std::size_t j, std::size_t& fault_byte) const {
    int value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!has(j + k)) {
        fault_byte = ran_out();
        return -1;
      }
      int digit = hex_digit(text_[j + k]);
      if (digit < 0) {
        fault_byte = j + k + 1;
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // How many bytes the UTF-8 sequence at `j` takes, or 0 with the fault's byte if it is not
  // well formed (overlong forms, surrogates and code points past U+10FFFF included).
  std::size_t utf8_length(std::size_t j, std::size_t& fault_byte) const {
    auto lead = static_cast<unsigned char>(text_[j]);
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      fault_byte = j + 1;
      return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (!has(j + k)) {
        fault_byte = ran_out();
        return 0;
      }
      auto byte = static_cast<unsigned char>(text_[j + k]);
      if (byte < low || byte > high) {
        fault_byte = j + k + 1;
        return 0;
      }
      low = 0x80;
      high = 0xBF;
    }
    return length;
  }

  // Checks the whole string before anything is copied: a string that is not well formed costs
  // no memory, and one that is is copied once, into a buffer of its own size.
  void string(Token& t) {
    std::size_t j = i_ + 1;
    std::size_t fault_byte = 0;
    for (;;) {
      if (!has(j)) return bad(t, Fault::string, ran_out());
      auto c = static_cast<unsigned char>(text_[j]);
      if (c == '"') break;
      if (c == '\\') {
        t.escaped = true;
        if (!has(j + 1)) return bad(t, Fault::string, ran_out());
        char e = text_[j + 1];
        if (e != 'u') {
          if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
            return bad(t, Fault::string, j + 2);
          j += 2;
          continue;
        }
        int first = hex4(j + 2, fault_byte);
        if (first < 0) return bad(t, Fault::string, fault_byte);
        j += 6;
        if (first >= 0xDC00 && first <= 0xDFFF) return bad(t, Fault::string, j);
        if (first >= 0xD800 && first <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (!has(j)) return bad(t, Fault::string, ran_out());
          if (text_[j] != '\\') return bad(t, Fault::string, j + 1);
          if (!has(j + 1)) return bad(t, Fault::string, ran_out());
          if (text_[j + 1] != 'u') return bad(t, Fault::string, j + 2);
          int second = hex4(j + 2, fault_byte);
          if (second < 0) return bad(t, Fault::string, fault_byte);
          j += 6;
          if (second < 0xDC00 || second > 0xDFFF) return bad(t, Fault::string, j);
        }
        continue;
      }
      if (c < 0x20) return bad(t, Fault::control, j + 1);
      if (c < 0x80) {
        ++j;
        continue;
      }
      std::size_t length = utf8_length(j, fault_byte);
      if (length == 0) return bad(t, Fault::string, fault_byte);
      j += length;
    }
    t.kind = Token::string;
    t.end = i_ = j + 1;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::uint32_t read_hex4(std::string_view text, std::size_t j) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) value = value * 16 + static_cast<std::uint32_t>(hex_digit(text[j + k]));
  return value;
}

// The text of a string token the lexer found well formed.
std::string string_value(std::string_view text, const Token& t) {
  std::string_view raw = text.substr(t.begin + 1, t.end - t.begin - 2);
  if (!t.escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t plain_end = raw.find('\\', i);
    if (plain_end == std::string_view::npos) plain_end = raw.size();
    out.append(raw.substr(i, plain_end - i));
    if (plain_end == raw.size()) break;
    char e = raw[plain_end + 1];
    i = plain_end + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t code_point = read_hex4(raw, i);
        i += 4;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (read_hex4(raw, i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(out, code_point);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
    }
  }
  return out;
}

// An integer that fits 64 bits is kept as one (unsigned unless negative); anything else is a
// double, which may come out infinite.
Json number_value(std::string_view digits, bool integer) {
  if (integer) {
    const char* end = digits.data() + digits.size();
    if (digits.front() == '-') {
      std::int64_t value = 0;
      auto [ptr, error] = std::from_chars(digits.data(), end, value);
      if (error == std::errc{} && ptr == end) return Json(value);
    } else {
      std::uint64_t value = 0;
      auto [ptr, error] = std::from_chars(digits.data(), end, value);
      if (error == std::errc{} && ptr == end) return Json(value);
    }
  }
  // strtod reads the decimal point of the current locale, which the program may have set.
  std::string copy(digits);
  const char* point = std::localeconv()->decimal_point;
  if (point != nullptr && *point != '.') std::replace(copy.begin(), copy.end(), '.', *point);
  return Json(std::strtod(copy.c_str(), nullptr));
}

// What the reader was about to read when it stopped.
enum class Expecting { value, array_next, key, colon, object_next };

// The error text for a token that could not be read or does not belong where it stands.
std::string stop_text(std::string_view text, Expecting expecting, const Token& t) {
  Fault fault = t.kind == Token::bad ? t.fault : Fault::none;
  std::size_t byte = t.kind == Token::bad ? t.fault_byte : t.kind == Token::end_of_text ? text.size() + 1 : t.end;
  if (byte > text.size()) {
    std::string_view problem = "EOF while parsing a value";
    if (expecting == Expecting::array_next)
      problem = "EOF while parsing a list";
    else if (expecting != Expecting::value)
      problem = "EOF while parsing an object";
    else if (fault == Fault::string)
      problem = "EOF while parsing a string";
    return at(problem, position_after(text, text.size()));
  }
  std::string_view problem;
  if (fault == Fault::control)
    problem = "control character (\\u0000-\\u001F) found while parsing a string";
  else if (fault == Fault::string)
    problem = "invalid escape or UTF-8 in string";
  else if (expecting == Expecting::key)
    problem = "key must be a string";
  else if (expecting == Expecting::colon)
    problem = "expected `:`";
  else if (expecting == Expecting::array_next)
    problem = "expected `,` or `]`";
  else if (expecting == Expecting::object_next)
    problem = "expected `,` or `}`";
  else if (fault == Fault::number)
    problem = "invalid number";
  else
    problem = "expected value";
  return at(problem, position_after(text, byte));
}

// An array or object being read.
struct Open {
  bool object;
  std::size_t begin;      // offset of its opening bracket
  Json value;             // null while only checking
  std::size_t count = 0;  // members seen, repeated keys included
};

// Objects of at least this many members have their size noted while checking, so that building
// allocates each of them once instead of growing it member by member.
constexpr std::size_t kSizedFrom = 8;

// Offset of an object's opening brace and how many members it has, in the order of the text.
using ObjectSizes = std::vector<std::pair<std::size_t, std::size_t>>;

class Reader {
 public:
  // With `build` false the reader only checks the text and the value it returns is null.
  // Checking notes the sizes of large objects in `sizes`; building uses them.
  Reader(std::string_view text, bool build, ObjectSizes& sizes, JsonParseWork& work)
      : text_(text), lexer_(text), build_(build), sizes_(sizes), work_(work) {}

  Result<Json> read() {
    Token t;
    lexer_.next(t);
    for (;;) {
      Json value;
      switch (t.kind) {
        case Token::begin_array:
        case Token::begin_object: {
          if (open_.size() >= kMaxDepth)
            return fail(at("recursion limit exceeded", position_after(text_, t.begin + 1)));
          bool object = t.kind == Token::begin_object;
          std::size_t begin = t.begin;
          lexer_.next(t);
          if (t.kind == (object ? Token::end_object : Token::end_array)) {
            value = object ? Json::object() : Json::array();
            break;
          }
          open_.push_back(Open{object, begin, Json(), 0});
          if (build_) start_container(open_.back());
          if (object)
            if (auto error = start_member(t)) return fail(std::move(*error));
          continue;  // t starts the first value
        }
        case Token::string:
          if (build_) value = string_value(text_, t);
          break;
        case Token::number:
          // Read even when only checking: a double, or an integer too long for 64 bits, may come out
          // infinite.
          value = number_value(text_.substr(t.begin, t.end - t.begin), t.integer);
          if (value.is_number_float() && !std::isfinite(value.get<double>()))
            return fail(at("number out of range", position_after(text_, t.end)));
          break;
        case Token::literal:
          value = text_[t.begin] == 'n' ? Json() : Json(text_[t.begin] == 't');
          break;
        default:
          return fail(stop_text(text_, Expecting::value, t));
      }
      // A whole value: put it in its place, then read on, closing what ends after it.
      for (;;) {
        if (open_.empty()) return finish(std::move(value));
        Open& top = open_.back();
        if (build_) place(top, std::move(value));
        lexer_.next(t);
        if (t.kind == Token::comma) {
          lexer_.next(t);
          if (top.object)
            if (auto error = start_member(t)) return fail(std::move(*error));
          break;  // t starts the next value
        }
        if (t.kind != (top.object ? Token::end_object : Token::end_array))
          return fail(stop_text(text_, top.object ? Expecting::object_next : Expecting::array_next, t));
        if (build_)
          value = finished(top);
        else if (top.object && top.count >= kSizedFrom)
          sizes_.emplace_back(top.begin, top.count);
        open_.pop_back();
      }
    }
  }

 private:
  // Takes the key `t` and the colon after it and moves `t` on to the value's first token; the
  // error text if they are not there.
  std::optional<std::string> start_member(Token& t) {
    if (t.kind != Token::string) return stop_text(text_, Expecting::key, t);
    ++open_.back().count;
    if (build_) add_key(t);
    lexer_.next(t);
    if (t.kind != Token::colon) return stop_text(text_, Expecting::colon, t);
    lexer_.next(t);
    return std::nullopt;
  }

  void start_container(Open& top) {
    if (!top.object) {
      top.value = Json::array();
      return;
    }
    top.value = Json::object();
    // Checking saw the objects in the order they close; their sizes are sorted by offset, the
    // order in which building opens them.
    if (next_size_ < sizes_.size() && sizes_[next_size_].first == top.begin) {
      std::size_t count = sizes_[next_size_++].second;
      top.value.get_ref<Json::object_t&>().reserve(count);
    }
  }

  // Every member is added as it comes, repeated keys too; they are merged when the object closes.
  void add_key(const Token& t) {
    static_cast<JsonMemberList&>(open_.back().value.get_ref<Json::object_t&>())
        .emplace_back(string_value(text_, t), Json());
  }

  // An object has its repeated keys merged; one whose repeated keys left most of the room reserved
  // for it empty gives it back.
  Json finished(Open& top) {
    if (top.object) {
      JsonMemberList& members = top.value.get_ref<Json::object_t&>();
      std::size_t before = repeated_keys_.work();
      repeated_keys_.merge(members);
      work_.key_probes += repeated_keys_.work() - before;
      if (members.size() * 2 < members.capacity()) members.shrink_to_fit();
    }
    return std::move(top.value);
  }

  static void place(Open& top, Json value) {
    if (top.object)
      static_cast<JsonMemberList&>(top.value.get_ref<Json::object_t&>()).back().second = std::move(value);
    else
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
  }

  Result<Json> finish(Json value) {
    std::size_t i = lexer_.offset();
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    if (i < text_.size()) return fail(at("trailing characters", position_after(text_, i + 1)));
    return value;
  }

  std::string_view text_;
  Lexer lexer_;
  bool build_;
  ObjectSizes& sizes_;
  std::size_t next_size_ = 0;
  JsonParseWork& work_;
  std::vector<Open> open_;
  JsonRepeatedKeys repeated_keys_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonParseWork& work) {
  ObjectSizes sizes;
  if (auto checked = Reader(text, false, sizes, work).read(); !checked) return checked;
  std::sort(sizes.begin(), sizes.end());
  return Reader(text, true, sizes, work).read();
}

Result<Json> parse_json(std::string_view text) {
  JsonParseWork work;
  return parse_json(text, work);
}

}  // namespace util
