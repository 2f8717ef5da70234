#pragma once
// RFC 3339 date-times, as the manifest's "pub_date" carries them.

#include <string_view>

#include "util/result.hpp"

namespace host::updater {

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00"; the error names the faulty component.
util::Result<void> check_rfc3339(std::string_view text);

}  // namespace host::updater
