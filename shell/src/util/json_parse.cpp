// The shell's JSON reader. It reads the text once, building the value as it goes, so reading
// costs time and memory in proportion to the text (every text the shell reads is bounded), and
// an error names the problem and its place, never the text itself.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace util {
namespace {

// Deeper values are refused, so that everything that walks a parsed value recursively (nlohmann's
// copy, comparison and writer) stays within a small, known stack.
constexpr std::size_t kMaxDepth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hex digits at `j`, or -1 with `fault_byte` at the first that is not one.
int hex4(std::string_view text, std::size_t j, std::size_t& fault_byte) {
  int value = 0;
  for (std::size_t k = j; k < j + 4; ++k) {
    const char c = k < text.size() ? text[k] : '\0';
    const int digit = is_digit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (digit < 0) {
      fault_byte = k + 1;
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// "<problem> at line L column C" for the first `consumed` bytes of text: the column counts the
// bytes of the last line read, so the end of an empty text is line 1, column 0, and a byte that
// could not be taken is reported at its own 1-based column.
std::string at(std::string_view problem, std::string_view text, std::size_t consumed) {
  std::string_view read = text.substr(0, consumed);
  std::size_t line_start = read.rfind('\n') + 1;  // 0 when there is none
  return std::string(problem) + " at line " + std::to_string(1 + std::count(read.begin(), read.end(), '\n')) +
         " column " + std::to_string(read.size() - line_start);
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
  // The first six in the order of kPunctuation.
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

constexpr std::string_view kPunctuation = "[]{}:,";
// The escapes other than \u, and what each stands for.
constexpr std::string_view kEscaped = "\"\\/bfnrt";
constexpr std::string_view kEscapedMeaning = "\"\\/\b\f\n\r\t";

// Reads tokens off the text. A token's bytes stay in the text; only strings and numbers the
// reader takes are copied out, once.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Fills in `t` rather than returning a token: the caller's token is written field by field
  // and read whole at once, and a copy between the two would wait on every store.
  void next(Token& t) {
    while (i_ < text_.size() && is_json_space(text_[i_])) ++i_;
    t = Token{};
    t.begin = t.end = i_;
    if (i_ >= text_.size()) return;
    const char c = text_[i_];
    std::size_t k = 0;  // a loop the compiler unrolls, where find() would call memchr per token
    while (k < kPunctuation.size() && kPunctuation[k] != c) ++k;
    if (k < kPunctuation.size()) {
      t.kind = static_cast<Token::Kind>(k);
      t.end = ++i_;
    } else if (c == '"') {
      string(t);
    } else if (c == 't' || c == 'f' || c == 'n') {
      literal(t, c == 't' ? "true" : c == 'f' ? "false" : "null");
    } else if (c == '-' || is_digit(c)) {
      number(t);
    } else {
      bad(t, Fault::literal, i_ + 1);
    }
  }

  // Where reading stopped: just past the last token taken.
  std::size_t offset() const { return i_; }

 private:
  // A fault past the end of the text is reported as the text running out, at size + 1.
  void bad(Token& t, Fault fault, std::size_t byte) {
    t.kind = Token::bad;
    t.fault = fault;
    t.fault_byte = std::min(byte, text_.size() + 1);
  }
  bool has(std::size_t j) const { return j < text_.size(); }
  // The byte at `j`, or NUL past the end: no check below takes a NUL, and both faults are
  // reported at j + 1.
  char byte(std::size_t j) const { return has(j) ? text_[j] : '\0'; }

  void literal(Token& t, std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k)
      if (byte(i_ + k) != word[k]) return bad(t, Fault::literal, i_ + k + 1);
    t.kind = Token::literal;
    t.end = i_ += word.size();
  }

  // The longest prefix that is a number, as the grammar has it; a sign, point or exponent
  // without a digit after it is a fault at the byte that should have been one.
  void number(Token& t) {
    std::size_t j = i_;
    auto skip_digits = [&] {
      while (is_digit(byte(j))) ++j;
    };
    t.integer = true;
    if (byte(j) == '-' && !is_digit(byte(++j))) return bad(t, Fault::number, j + 1);
    if (byte(j) == '0')
      ++j;
    else
      skip_digits();
    if (byte(j) == '.') {
      t.integer = false;
      if (!is_digit(byte(++j))) return bad(t, Fault::number, j + 1);
      skip_digits();
    }
    if (byte(j) == 'e' || byte(j) == 'E') {
      t.integer = false;
      if (byte(++j) == '+' || byte(j) == '-') ++j;
      if (!is_digit(byte(j))) return bad(t, Fault::number, j + 1);
      skip_digits();
    }
    t.kind = Token::number;
    t.end = i_ = j;
  }

  // How many bytes the UTF-8 sequence at `j` takes, or 0 with the fault's byte if it is not
  // well formed (overlong forms, surrogates and code points past U+10FFFF included).
  std::size_t utf8_length(std::size_t j, std::size_t& fault_byte) const {
    const auto lead = static_cast<unsigned char>(text_[j]);
    // How many bytes the lead byte announces, and the range it allows the second byte.
    const std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    fault_byte = j + 1;
    for (std::size_t k = 1; k < length; ++k, low = 0x80, high = 0xBF) {
      const auto next = static_cast<unsigned char>(byte(j + k));
      if (next < low || next > high) {
        fault_byte = j + k + 1;
        return 0;
      }
    }
    return length;
  }

  // Checks the whole string before anything is copied: a string that is not well formed costs
  // no memory, and one that is is copied once, into a buffer of its own size.
  void string(Token& t) {
    std::size_t j = i_ + 1;
    std::size_t fault_byte = 0;
    for (;;) {
      if (!has(j)) return bad(t, Fault::string, j + 1);
      auto c = static_cast<unsigned char>(text_[j]);
      if (c == '"') break;
      if (c == '\\') {
        t.escaped = true;
        const char e = byte(j + 1);
        if (e != 'u') {
          if (kEscaped.find(e) == std::string_view::npos) return bad(t, Fault::string, j + 2);
          j += 2;
          continue;
        }
        const int first = hex4(text_, j + 2, fault_byte);
        if (first < 0) return bad(t, Fault::string, fault_byte);
        j += 6;
        if (first >= 0xDC00 && first <= 0xDFFF) return bad(t, Fault::string, j);
        if (first >= 0xD800 && first <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (byte(j) != '\\') return bad(t, Fault::string, j + 1);
          if (byte(j + 1) != 'u') return bad(t, Fault::string, j + 2);
          const int second = hex4(text_, j + 2, fault_byte);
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
      const std::size_t length = utf8_length(j, fault_byte);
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
  if (code_point < 0x80) return out.push_back(static_cast<char>(code_point));
  // How many continuation bytes follow the lead byte, which says so in as many high bits and one.
  const int more = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  out.push_back(static_cast<char>(((0xFF00 >> (more + 1)) & 0xFF) | (code_point >> (6 * more))));
  for (int k = more - 1; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((code_point >> (6 * k)) & 0x3F)));
}

// The text of a string token the lexer found well formed.
std::string string_value(std::string_view text, const Token& t) {
  std::string_view raw = text.substr(t.begin + 1, t.end - t.begin - 2);
  if (!t.escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t plain_end = std::min(raw.find('\\', i), raw.size());
    out.append(raw.substr(i, plain_end - i));
    if (plain_end == raw.size()) break;
    char e = raw[plain_end + 1];
    i = plain_end + 2;
    if (e != 'u') {
      out += kEscapedMeaning[kEscaped.find(e)];
      continue;
    }
    std::size_t unused = 0;  // the lexer found the digits there
    auto code_point = static_cast<std::uint32_t>(hex4(raw, i, unused));
    i += 4;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (hex4(raw, i + 2, unused) - 0xDC00);
      i += 6;
    }
    append_utf8(out, code_point);
  }
  return out;
}

// Whether a number std::from_chars found out of a double's range is out at the small end: its
// first significant digit's place, counted from the point, and its exponent add up below zero.
// Every such number is below 1e-300 and every one out at the large end above 1e308, so the
// rough sum decides.
bool below_double_range(std::string_view digits) {
  long long exponent = 0;
  if (std::size_t e = digits.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view written = digits.substr(e + 1);
    if (written.front() == '+') written.remove_prefix(1);
    auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), exponent);
    if (error != std::errc{}) return written.front() == '-';  // an exponent that large decides alone
    digits = digits.substr(0, e);
  }
  // A number out of range is not zero, so it has a significant digit.
  const auto point = static_cast<long long>(std::min(digits.find('.'), digits.size()));
  const auto first = static_cast<long long>(digits.find_first_of("123456789"));
  return exponent < -(first < point ? point - first - 1 : point - first);
}

// An integer that fits 64 bits is kept as one (unsigned unless negative); anything else is a
// double, read the same in every locale. Nothing when it is too large for a double; one too
// small reads as zero of its sign.
std::optional<Json> number_value(std::string_view digits, bool integer) {
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  if (integer && digits.front() == '-') {
    std::int64_t value = 0;
    if (std::from_chars(begin, end, value).ec == std::errc{}) return Json(value);
  } else if (integer) {
    std::uint64_t value = 0;
    if (std::from_chars(begin, end, value).ec == std::errc{}) return Json(value);
  }
  double value = 0;
  if (std::from_chars(begin, end, value).ec == std::errc{}) return Json(value);
  if (!below_double_range(digits)) return std::nullopt;
  return Json(digits.front() == '-' ? -0.0 : 0.0);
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
    return at(problem, text, text.size());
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
  return at(problem, text, byte);
}

// An object's members as read, in the list type the object keeps them in; keys not yet known to
// differ.
using Members = Json::object_t::Container;

// Leaves one member per key: at the place the key first had, with the last value given for it.
// The places are sorted by key, equal keys in the order given, so finding repeated keys costs
// n log n comparisons however the keys were chosen, with no hash a peer could aim at. When keys
// repeat, the members kept are built aside and then take the old list's place.
class RepeatedKeys {
 public:
  void merge(Members& members) {
    const std::size_t count = members.size();
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = Place{prefix_of(members[i].first), i};
    auto before = [&](const Place& a, const Place& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      int compared = members[a.place].first.compare(members[b.place].first);
      return compared < 0 || (compared == 0 && a.place < b.place);
    };
    // Keys in order already, as many writers give them (sorted maps), need no sort.
    if (!std::is_sorted(order_.begin(), order_.end(), before)) std::sort(order_.begin(), order_.end(), before);
    auto same_key = [&](const Place& a, const Place& b) {
      return a.prefix == b.prefix && members[a.place].first == members[b.place].first;
    };
    if (std::adjacent_find(order_.begin(), order_.end(), same_key) == order_.end()) return;
    // Each key's first place takes its last value; the places after it are marked with nlohmann's
    // discarded value, which no value read can be.
    std::size_t kept = 0;
    for (std::size_t group = 0, end; group < count; group = end, ++kept) {
      for (end = group + 1; end < count && same_key(order_[group], order_[end]);) ++end;
      if (end - group == 1) continue;
      members[order_[group].place].second = std::move(members[order_[end - 1].place].second);
      for (std::size_t k = group + 1; k < end; ++k) members[order_[k].place].second = Json(Json::value_t::discarded);
    }
    Members merged;
    merged.reserve(kept);
    for (auto& member : members)
      if (!member.second.is_discarded()) merged.emplace_back(member.first, std::move(member.second));
    members.swap(merged);
  }

 private:
  // A key's first eight bytes as a number that orders as they do: most comparisons end there,
  // without a visit to the key.
  static std::uint64_t prefix_of(const std::string& key) {
    std::uint64_t prefix = 0;
    for (std::size_t k = 0; k < 8; ++k)
      prefix = prefix << 8 | (k < key.size() ? static_cast<unsigned char>(key[k]) : 0);
    return prefix;
  }
  struct Place {
    std::uint64_t prefix;
    std::size_t place;
  };
  std::vector<Place> order_;  // kept from one object to the next
};

// An array or object being read.
struct Open {
  bool object;
  Json array;       // the elements so far, when an array
  Members members;  // the members so far, when an object
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), lexer_(text) {}

  Result<Json> read() {
    Token t;
    lexer_.next(t);
    for (;;) {
      Json value;
      switch (t.kind) {
        case Token::begin_array:
        case Token::begin_object: {
          if (open_.size() >= kMaxDepth) return fail(at("recursion limit exceeded", text_, t.begin + 1));
          bool object = t.kind == Token::begin_object;
          lexer_.next(t);
          if (t.kind == (object ? Token::end_object : Token::end_array)) {
            value = object ? Json::object() : Json::array();
            break;
          }
          open_.push_back(Open{object, object ? Json() : Json::array(), {}});
          if (object)
            if (auto error = start_member(t)) return fail(std::move(*error));
          continue;  // t starts the first value
        }
        case Token::string:
          value = string_value(text_, t);
          break;
        case Token::number: {
          auto number = number_value(text_.substr(t.begin, t.end - t.begin), t.integer);
          if (!number) return fail(at("number out of range", text_, t.end));
          value = std::move(*number);
          break;
        }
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
        if (top.object)
          top.members.back().second = std::move(value);
        else
          top.array.get_ref<Json::array_t&>().push_back(std::move(value));
        lexer_.next(t);
        if (t.kind == Token::comma) {
          lexer_.next(t);
          if (top.object)
            if (auto error = start_member(t)) return fail(std::move(*error));
          break;  // t starts the next value
        }
        if (t.kind != (top.object ? Token::end_object : Token::end_array))
          return fail(stop_text(text_, top.object ? Expecting::object_next : Expecting::array_next, t));
        value = top.object ? object_of(top.members) : std::move(top.array);
        open_.pop_back();
      }
    }
  }

 private:
  // Takes the key `t` and the colon after it and moves `t` on to the value's first token; the
  // error text if they are not there.
  std::optional<std::string> start_member(Token& t) {
    if (t.kind != Token::string) return stop_text(text_, Expecting::key, t);
    // The list grows here rather than in emplace_back: a member's key is const, so the vector would
    // copy whole members, values and all, where this moves each value and copies only its key.
    Members& members = open_.back().members;
    if (members.size() == members.capacity()) {
      Members larger;
      larger.reserve(std::max<std::size_t>(4, 2 * members.size()));
      for (auto& member : members) larger.emplace_back(std::move(member));
      members.swap(larger);
    }
    members.emplace_back(string_value(text_, t), Json());
    lexer_.next(t);
    if (t.kind != Token::colon) return stop_text(text_, Expecting::colon, t);
    lexer_.next(t);
    return std::nullopt;
  }

  // Once its keys differ, as the object's rule wants them, the list becomes the object's own: the
  // map is that list, and taking it whole spares a copy of every member.
  Json object_of(Members& members) {
    repeated_keys_.merge(members);
    Json::object_t object;
    static_cast<Members&>(object).swap(members);
    return Json(std::move(object));
  }

  Result<Json> finish(Json value) {
    std::size_t i = lexer_.offset();
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    if (i < text_.size()) return fail(at("trailing characters", text_, i + 1));
    return value;
  }

  std::string_view text_;
  Lexer lexer_;
  std::vector<Open> open_;
  RepeatedKeys repeated_keys_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) { return Reader(text).read(); }

}  // namespace util
