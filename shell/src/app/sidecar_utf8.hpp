#pragma once
// Strict UTF-8 validation for text that arrives from the sidecar (its output lines and its
// loopback answers): no overlong forms, no surrogates, nothing above U+10FFFF.

#include <string_view>

namespace app {

bool is_valid_utf8(std::string_view bytes);

}  // namespace app
