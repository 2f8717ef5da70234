/*
 * Turns the sidecar's /status answer into tray text. poll_status waits for the pause and stops
 * once quitting is set. Otherwise it asks for /status and shows the starting line when no answer
 * comes. When an answer comes, it sets the status label and the three server check marks from it.
 */
#include "app/status.hpp"

#include "app/loopback/client.hpp"
#include "app/servers.hpp"

namespace app {
namespace {

std::string_view label_for_state(std::string_view state) {
  if (state == "online") return "\u25CF Connected";
  if (state == "reconnecting") return "\u25CF Reconnecting\u2026";
  if (state == "paired_disconnected") return "\u25CF Offline";
  if (state == "stopped") return "\u25CF Stopped";
  if (state == "unpaired") return "\u25CF Not set up";
  // Any other state, including an unknown one, shows only the dot.
  return "\u25CF";
}

// A non-object answer, a missing or non-string member, or an empty string when empty_is_missing is
// set gives the fallback.
std::string text_member_or(const util::Json& answer, const char* key, std::string fallback, bool empty_is_missing) {
  if (!answer.is_object()) return fallback;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return fallback;
  std::string text = it->get<std::string>();
  if (empty_is_missing && text.empty()) return fallback;
  return text;
}

}  // namespace

std::string status_line_for(const util::Json& answer) {
  std::string state = text_member_or(answer, "state", "unpaired", false);
  return "Quillet: " + std::string(label_for_state(state));
}

ServerMarks server_marks_for_address(std::string_view address) {
  return ServerMarks{address == kProductionServerUrl, address == kStagingServerUrl, address == kLocalServerUrl};
}

ServerMarks server_marks_for(const util::Json& answer) {
  // A missing or empty server falls back to the production address, so an answer of {} sets the
  // production mark.
  return server_marks_for_address(text_member_or(answer, "server", std::string(kProductionServerUrl), true));
}

void poll_status(SharedRef shared, StatusItems items, std::chrono::milliseconds pause) {
  for (;;) {
    // Resumes after signals for the time left; quitting cuts it short.
    shared->quit_signal().wait_for(pause);
    if (shared->quitting()) return;
    auto answer = ipc_request(*shared, "GET", "/status", std::nullopt);
    // A failed request changes only the status line; the check marks keep their last values.
    if (!answer) {
      (void)items.status->set_text(kStartingStatusLine);
      continue;
    }
    (void)items.status->set_text(status_line_for(answer.value()));
    ServerMarks marks = server_marks_for(answer.value());
    (void)items.production->set_checked(marks.production);
    (void)items.staging->set_checked(marks.staging);
    (void)items.local->set_checked(marks.local);
  }
}

}  // namespace app
