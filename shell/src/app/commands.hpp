#pragma once
// The page's three commands and the reader of the settings file "config.json".

#include <optional>
#include <string>

#include "app/shared.hpp"
#include "host/host.hpp"
#include "util/json.hpp"

namespace app {

bool dispatch_command(host::Invocation& invocation);

// The backend server address in use: "server" of config.json when it is non-empty text,
// else the production address. Reads the file afresh on every call; never fails.
std::string active_server();

std::optional<util::Json> read_config_value(const std::optional<std::string>& text);
bool is_paired(const std::optional<util::Json>& value);

// The whole file as UTF-8 text, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace app
