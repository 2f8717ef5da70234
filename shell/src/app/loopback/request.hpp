#pragma once
// The two texts of one loopback exchange: the request the shell writes and the JSON it takes
// out of the sidecar's answer.

#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

// The whole request, header and body, as one text to send in one go.
std::string format_ipc_request(std::string_view method, std::string_view path, std::string_view token,
                               std::string_view body_text);

// Everything the sidecar sent: UTF-8 text whose JSON value follows the first CR LF CR LF.
// The status line and headers are not looked at.
util::Result<util::Json> read_ipc_answer(std::string_view received);

}  // namespace app
