// How one "/status" answer becomes the tray's status line and server marks.

#include <gtest/gtest.h>

#include "app/status.hpp"

namespace {

using app::ServerMarks;
using util::Json;

// One table row holds the /status answer as JSON text, the expected tray line and the expected
// marks.
struct StatusCase {
  const char* answer;
  const char* line;
  ServerMarks marks;
};

// The marks list production, staging and local in that order, as the rows show; for example, a
// localhost server gives kLocal.
constexpr ServerMarks kProduction{true, false, false};
constexpr ServerMarks kStaging{false, true, false};
constexpr ServerMarks kLocal{false, false, true};
// kNone is expected only for a server text that matches none of the three exactly.
constexpr ServerMarks kNone{false, false, false};

// Names a failing row by its answer text.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.answer; }

class StatusAnswer : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusAnswer, GivesLineAndMarks) {
  const StatusCase& c = GetParam();
  Json answer = Json::parse(c.answer);
  // Each check streams the answer, so a failure shows which row it came from.
  EXPECT_EQ(app::status_line_for(answer), c.line) << c.answer;
  EXPECT_EQ(app::server_marks_for(answer), c.marks) << c.answer;
}

// A missing, empty or non-text server counts as production. For example,
// {"state":"online","server":7} gives kProduction, while the same server with a trailing slash
// gives kNone.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusAnswer,
    ::testing::Values(
        StatusCase{R"({"state":"online","server":"http://localhost:3000"})", "Quillet: \u25CF Connected", kLocal},
        StatusCase{R"({"state":"reconnecting","server":"https://bridge.corvella.com"})",
                   "Quillet: \u25CF Reconnecting\u2026", kProduction},
        StatusCase{R"({"state":"paired_disconnected","server":"https://bridge.staging.corvella.com"})",
                   "Quillet: \u25CF Offline", kStaging},
        StatusCase{R"({"state":"stopped","server":""})", "Quillet: \u25CF Stopped", kProduction},
        StatusCase{R"({"state":"unpaired"})", "Quillet: \u25CF Not set up", kProduction},
        // Letter case and the empty text are not states of the table: the bare dot.
        StatusCase{R"({"state":"Online"})", "Quillet: \u25CF", kProduction},
        StatusCase{R"({"state":""})", "Quillet: \u25CF", kProduction},
        // Not text, or not an object at all: counted as unpaired.
        StatusCase{R"({"state":3})", "Quillet: \u25CF Not set up", kProduction},
        StatusCase{R"({})", "Quillet: \u25CF Not set up", kProduction},
        StatusCase{R"([])", "Quillet: \u25CF Not set up", kProduction},
        StatusCase{R"(null)", "Quillet: \u25CF Not set up", kProduction},
        // Servers compare as exact text.
        StatusCase{R"({"state":"online","server":"http://localhost:3000/"})", "Quillet: \u25CF Connected", kNone},
        StatusCase{R"({"state":"online","server":"https://BRIDGE.corvella.com"})", "Quillet: \u25CF Connected", kNone},
        StatusCase{R"({"state":"online","server":7})", "Quillet: \u25CF Connected", kProduction}));

}  // namespace
