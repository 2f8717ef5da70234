#pragma once
// Operating-system error texts in the one form the shell reports them:
// the system's description, then " (os error N)".

#include <string>

namespace util {

std::string os_error_text(int error_number);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error_text();

}  // namespace util
