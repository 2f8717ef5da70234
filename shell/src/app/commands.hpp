#pragma once
// The page's three commands.

#include <optional>
#include <string>

#include "app/shared.hpp"
#include "host/host.hpp"
#include "util/json.hpp"

namespace app {

bool dispatch_command(host::Invocation& invocation);

}  // namespace app
