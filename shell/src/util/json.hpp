#pragma once
// The shell's JSON reader and writer: nlohmann's ordered JSON (members keep their order),
// with the error texts and the compact form the shell's peers rely on.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value, white space allowed around it and nothing else.
// Errors read "<problem> at line L column C", e.g. "EOF while parsing a value at line 1 column 0"
// for an empty text, or "trailing characters at line 1 column 3". A key given twice keeps its
// first place and takes its last value.
Result<Json> parse_json(std::string_view text);

// Compact text: no blanks or line breaks; '"' and '\' escaped, \b \t \n \f \r, other control
// characters as \u00xx (lower-case hex); everything else, U+007F and non-ASCII included, as is.
std::string to_compact_json(const Json& value);

// A JSON string literal of the given text, with the escaping above.
std::string json_quote(std::string_view text);

// What a value is, for "invalid type" messages: null, boolean `true`, number `3`, string "x",
// sequence, map.
std::string json_type_description(const Json& value);

}  // namespace util
