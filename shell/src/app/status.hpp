#pragma once
// The status thread: every 3 seconds asks the sidecar for "/status" and shows the answer in the
// tray's status line and the three server check marks.

#include <chrono>
#include <string>

#include "app/shared.hpp"
#include "host/host.hpp"
#include "util/json.hpp"

namespace app {

inline constexpr const char* kStartingStatusLine = "Quillet: starting\u2026";

struct StatusItems {
  host::MenuItemPtr status;
  host::MenuItemPtr production;
  host::MenuItemPtr staging;
  host::MenuItemPtr local;
};

struct ServerMarks {
  bool production = false;
  bool staging = false;
  bool local = false;
  bool operator==(const ServerMarks&) const = default;
};

// "Quillet: " + the label of the answer's state.
std::string status_line_for(const util::Json& answer);
// The marks for the answer's server (missing or empty: production), by exact comparison.
ServerMarks server_marks_for(const util::Json& answer);
ServerMarks server_marks_for_address(std::string_view address);

// Runs until quitting is found set after a pause, which the quit signal ends early.
void poll_status(SharedRef shared, StatusItems items, std::chrono::milliseconds pause = std::chrono::seconds(3));

}  // namespace app
