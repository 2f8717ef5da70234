/*
 * Tests how a single sidecar output line is sorted into an accepted handshake with a port and
 * token, a rejected handshake, or a plain echo. They also check what `sidecar_log_text` writes for
 * each kind, and how `SidecarOutputReader` logs the pieces of lines too long to arrive whole. The
 * log checks make sure no text after a handshake prefix ever reaches the log. The reader keeps
 * state from one piece to the next, so the piece cases are fed through one reader in order.
 */
#include "app/sidecar/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app {
namespace {

using Kind = SidecarLine::Kind;

// `port` and `token` are read only when `kind` is AcceptedHandshake. For other kinds the test
// requires `ipc` to be empty.
struct HandshakeCase {
  const char* name;
  std::string line;
  Kind kind;
  std::uint16_t port = 0;
  std::string token;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, ClassifiesLine) {
  const HandshakeCase& c = GetParam();
  SidecarLine got = classify_sidecar_line(c.line);
  EXPECT_EQ(got.kind, c.kind);
  // Only an accepted line may carry endpoint data. A rejected line must not leak a partial
  // IpcInfo.
  if (c.kind == Kind::AcceptedHandshake) {
    ASSERT_TRUE(got.ipc.has_value());
    EXPECT_EQ(*got.ipc, (IpcInfo{c.port, c.token}));
  } else {
    EXPECT_FALSE(got.ipc.has_value());
  }
}

// The prefix must be exactly "CVOR_IPC", followed by at least one space (not a tab or nothing) and
// one JSON object, with blanks allowed around it. Keys may come in any order, and extra keys are
// ignored. The port must be an integer literal: 65537 is accepted as 1 and 18446744073709551615 as
// 65535, matching a reduction modulo 65536. By that same arithmetic 65536 gives 0, which is
// rejected like a literal 0. The token must be a non-empty string. A number beyond double range
// anywhere rejects the line, as does nesting too deep.
INSTANTIATE_TEST_SUITE_P(
    Lines, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"plain", R"(CVOR_IPC {"port":8080,"token":"abc"})", Kind::AcceptedHandshake, 8080, "abc"},
        HandshakeCase{"blanks_around", "CVOR_IPC   {\"port\":1,\"token\":\"t\"} \t", Kind::AcceptedHandshake, 1, "t"},
        HandshakeCase{"keys_reversed_extra", R"(CVOR_IPC {"x":[1],"token":"t","port":65535,"v":null})",
                      Kind::AcceptedHandshake, 65535, "t"},
        HandshakeCase{"port_65537_wraps_to_1", R"(CVOR_IPC {"port":65537,"token":"t"})", Kind::AcceptedHandshake, 1,
                      "t"},
        HandshakeCase{"port_max_u64", R"(CVOR_IPC {"port":18446744073709551615,"token":"t"})", Kind::AcceptedHandshake,
                      65535, "t"},
        HandshakeCase{"escaped_token", R"(CVOR_IPC {"port":9,"token":"a\"b\u00e9"})", Kind::AcceptedHandshake, 9,
                      "a\"b\xC3\xA9"},
        HandshakeCase{"port_0", R"(CVOR_IPC {"port":0,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_65536", R"(CVOR_IPC {"port":65536,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_negative", R"(CVOR_IPC {"port":-1,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_fraction", R"(CVOR_IPC {"port":8080.0,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_exponent", R"(CVOR_IPC {"port":8e3,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_string", R"(CVOR_IPC {"port":"8080","token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_past_u64", R"(CVOR_IPC {"port":18446744073709551616,"token":"t"})", Kind::RejectedHandshake,
                      0, ""},
        HandshakeCase{"port_missing", R"(CVOR_IPC {"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"token_missing", R"(CVOR_IPC {"port":8080})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"token_empty", R"(CVOR_IPC {"port":8080,"token":""})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"token_number", R"(CVOR_IPC {"port":8080,"token":5})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"not_object", R"(CVOR_IPC [8080,"t"])", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"text_after_json", R"(CVOR_IPC {"port":8080,"token":"t"} x)", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"number_beyond_double", R"(CVOR_IPC {"port":8080,"token":"t","n":1e400})",
                      Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"port_beyond_double", R"(CVOR_IPC {"port":-1e400,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"second_value_after_nul",
                      std::string(R"(CVOR_IPC {"port":1,"token":"t"})") + '\0' + R"({"token":"x"})",
                      Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"byte_order_mark", "CVOR_IPC \xEF\xBB\xBF{\"port\":1,\"token\":\"t\"}", Kind::RejectedHandshake,
                      0, ""},
        HandshakeCase{
            "nested_too_deep",
            R"(CVOR_IPC {"port":1,"token":"t","n":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
            Kind::RejectedHandshake, 0, ""},
        // Found by fuzzing.
        HandshakeCase{"fuzzed_number_beyond_double", "CVOR_IPC {\"pCCCCCCCCCCort\":5e111111n\x0b",
                      Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"second_json_after", R"(CVOR_IPC {"port":8080,"token":"t"}{})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"prefix_and_blank_only", "CVOR_IPC ", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"prefix_only", "CVOR_IPC", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"no_blank", R"(CVOR_IPC{"port":8080,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"tab_instead_of_blank", "CVOR_IPC\t{\"port\":8080,\"token\":\"t\"}", Kind::RejectedHandshake, 0,
                      ""},
        HandshakeCase{"lower_case_prefix", R"(cvor_ipc {"port":8080,"token":"t"})", Kind::Echo, 0, ""},
        // Only a line that begins with the prefix announces an endpoint; one that holds it further
        // on may still carry a token, and is logged as a rejected one.
        HandshakeCase{"leading_blank", R"( CVOR_IPC {"port":8080,"token":"t"})", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"leading_byte_order_mark",
                      "\xEF\xBB\xBF"
                      R"(CVOR_IPC {"port":8080,"token":"t"})",
                      Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"prefix_in_the_text", "handshake CVOR_IPC sent", Kind::RejectedHandshake, 0, ""},
        HandshakeCase{"ordinary", "listening for printers", Kind::Echo, 0, ""},
        HandshakeCase{"empty", "", Kind::Echo, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs a raw line with the exact text that should be logged for it.
struct LogCase {
  const char* name;
  std::string line;
  std::string log;
};

class LogTextTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogTextTest, NeverLeaksTheRestOfAHandshakeLine) {
  const LogCase& c = GetParam();
  // The line is classified first, and that result decides how the raw line is logged.
  EXPECT_EQ(sidecar_log_text(classify_sidecar_line(c.line), c.line), c.log);
}

// A line carrying the prefix is cut right after its first "CVOR_IPC", so the token never appears.
// An accepted line is replaced by the shell's own message naming the port. Everything else is
// logged verbatim after "[sidecar] ", including an inner CR, and an empty line logs as "[sidecar]
// " with a trailing space.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogTextTest,
    ::testing::Values(LogCase{"accepted", R"(CVOR_IPC {"port":43127,"token":"secret"})",
                              "[shell] sidecar IPC ready on 127.0.0.1:43127"},
                      LogCase{"rejected", R"(CVOR_IPC {"port":0,"token":"secret"})", "[sidecar] CVOR_IPC"},
                      LogCase{"no_blank", R"(CVOR_IPC{"port":1,"token":"secret"})", "[sidecar] CVOR_IPC"},
                      LogCase{"byte_order_mark",
                              "\xEF\xBB\xBF"
                              R"(CVOR_IPC {"port":1,"token":"secret"})",
                              "[sidecar] \xEF\xBB\xBF"
                              "CVOR_IPC"},
                      LogCase{"time_stamp", R"(12:00:01 CVOR_IPC {"port":1,"token":"secret"})",
                              "[sidecar] 12:00:01 CVOR_IPC"},
                      LogCase{"first_of_two", R"(x CVOR_IPC y CVOR_IPC {"token":"secret"})", "[sidecar] x CVOR_IPC"},
                      LogCase{"echo", "scan done: 2 printers", "[sidecar] scan done: 2 printers"},
                      LogCase{"echo_keeps_cr_inside", "a\rb", "[sidecar] a\rb"},
                      LogCase{"empty_line", "", "[sidecar] "}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines too long to come whole: as marked by the framer, each piece's log line (none when
// withheld). A long line is never a handshake, and nothing after its first prefix is logged,
// even when a piece boundary cuts the prefix in two.
struct PieceCase {
  // Each piece is given as {text, starts_line, ends_line}: the first piece of a line is {true,
  // false}, a middle one {false, false} and the last {false, true}.
  const char* name;
  std::vector<SidecarLinePiece> pieces;
  // One entry per piece, where `std::nullopt` means the piece is withheld and nothing is logged.
  std::vector<std::optional<std::string>> logs;
};

class PieceLogTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceLogTest, ShowsNothingAfterThePrefix) {
  // A single reader serves the whole case, because prefix matching carries over from one piece to
  // the next within a line.
  SidecarOutputReader reader;
  std::vector<std::optional<std::string>> logs;
  for (const auto& piece : GetParam().pieces) {
    SidecarOutputAction action = reader.read(piece);
    // A piece of an overlong line never yields an endpoint, even when it holds a complete
    // handshake.
    EXPECT_FALSE(action.endpoint.has_value()) << piece.text;
    logs.push_back(action.log);
  }
  EXPECT_EQ(logs, GetParam().logs);
}

// This is 36 bytes, so `substr(0, 20)` ends just after the comma following the port. That first
// piece logs only "[sidecar] CVOR_IPC", and the rest of the line is withheld.
const std::string kHandshake = R"(CVOR_IPC {"port":1,"token":"secret"})";

// Once a prefix has been seen, every later piece of that line is withheld. A prefix split across
// pieces is still found: each piece is logged only up to where the prefix ends, and pieces before
// that are logged whole. The partial match is reset at each new line, so in the last case "IPC
// secret" is logged in full.
INSTANTIATE_TEST_SUITE_P(
    Pieces, PieceLogTest,
    ::testing::Values(
        PieceCase{"plain_text",
                  {{"aaaa", true, false}, {"bbbb", false, false}, {"cc", false, true}},
                  {"[sidecar] aaaa", "[sidecar] bbbb", "[sidecar] cc"}},
        PieceCase{"handshake_that_is_too_long",
                  {{kHandshake.substr(0, 20), true, false}, {kHandshake.substr(20), false, true}},
                  {"[sidecar] CVOR_IPC", std::nullopt}},
        PieceCase{"prefix_in_a_later_piece",
                  {{"aaaa", true, false}, {"b CVOR_IPC {\"tok", false, false}, {"en\":\"secret\"}", false, true}},
                  {"[sidecar] aaaa", "[sidecar] b CVOR_IPC", std::nullopt}},
        PieceCase{"prefix_cut_in_two",
                  {{"aaaaCVOR_", true, false}, {"IPC {\"token\":\"secret\"}", false, true}},
                  {"[sidecar] aaaaCVOR_", "[sidecar] IPC"}},
        PieceCase{"prefix_across_three_pieces",
                  {{"aaCV", true, false}, {"OR", false, false}, {"_IPC secret", false, true}},
                  {"[sidecar] aaCV", "[sidecar] OR", "[sidecar] _IPC"}},
        // The next line starts afresh: a whole line after a withheld one.
        PieceCase{"next_line_after_withheld_one",
                  {{"CVOR_IPC x", true, false}, {"secret", false, true}, {"after", true, true}},
                  {"[sidecar] CVOR_IPC", std::nullopt, "[sidecar] after"}},
        PieceCase{"prefix_parts_in_different_lines",
                  {{"aaCVOR_", true, false}, {"x", false, true}, {"IPC secret", true, true}},
                  {"[sidecar] aaCVOR_", "[sidecar] x", "[sidecar] IPC secret"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A piece that both starts and ends a line goes through full line classification, so it can
// announce an endpoint.
TEST(PieceLogTest, AWholeLineIsClassifiedAsALine) {
  SidecarOutputReader reader;
  SidecarOutputAction action = reader.read({R"(CVOR_IPC {"port":9,"token":"t"})", true, true});
  EXPECT_EQ(action.endpoint, (IpcInfo{9, "t"}));
  EXPECT_EQ(action.log, "[shell] sidecar IPC ready on 127.0.0.1:9");
}

}  // namespace
}  // namespace app
