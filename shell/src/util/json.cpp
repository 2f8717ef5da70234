#include "util/json.hpp"

#include <vector>

namespace util {
namespace {

std::string scalar_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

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
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean `" + value.dump() + "`";
  if (value.is_string()) return "string " + to_compact_json(value);
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return "number `" + to_compact_json(value) + "`";
}

}  // namespace util
