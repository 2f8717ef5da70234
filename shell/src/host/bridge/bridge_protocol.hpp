#pragma once
// The wire format between the injected page script and native code. A page sends one JSON text
// per command; native code answers by evaluating a short script that settles the numbered
// promise. Everything here is pure so it can be tested without a webview.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace host::bridge {

// The name of the script message channel the injected script posts to.
inline constexpr std::string_view kMessageChannel = "quilletBridge";
// Page-side functions the answers and events are delivered to.
inline constexpr std::string_view kAnswerFunction = "__HOST_ANSWER__";
inline constexpr std::string_view kEventFunction = "__HOST_EVENT__";

// Ids above this would lose precision as JavaScript numbers.
inline constexpr std::uint64_t kMaxMessageId = (std::uint64_t{1} << 53) - 1;

// The largest message read. The page's calls are a few hundred bytes (a pairing request is the
// largest); the page's own script refuses to post a larger one and rejects the call itself, so
// anything past this is not a call waiting for an answer and is dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// A message is one JSON object: "key", "page", "id", "cmd", and "args", the command's arguments
// as JSON text of their own. The page's script writes it with the key first, as
// {"key":"<key>", ... so a message is refused by its first bytes, before any JSON is read, when it
// does not begin with the key. Carried as text, arguments too deep or otherwise unreadable spoil only
// themselves: the call still runs, and only a command that reads its arguments fails on them.
struct BridgeMessage {
  std::string page;      // the sending document's token, echoed in the answer
  std::uint64_t id = 0;  // 0: the sender wants no answer
  std::string command;   // may be empty: no command has that name
  util::Json args;       // always an object; empty when the arguments are unusable
  // Why the arguments are unusable (not an object, not readable); empty when they are usable.
  std::string args_error;
  // Empty for a call that can run. Otherwise the message is the page's own (right key, and it says
  // where the answer goes) but it names no command: the page's call is rejected with this text
  // rather than left waiting.
  std::string malformed;
};

// Checks one posted message. Only the top-frame script knows `key`, so a message without it
// comes from somewhere else (a subframe, a foreign script) and is refused before its command is
// even looked at; so is one larger than kMaxMessageBytes. Neither is parsed.
util::Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// The script that settles the promise of message `id` of document `page`.
std::string answer_script(std::string_view page, std::uint64_t id, bool ok, std::string_view json_text);

// The script that hands one event to the page's listeners. The payload travels as a string and
// is parsed page-side, so a payload is never evaluated as code.
std::string event_script(std::string_view event, std::string_view payload_json);

// A fresh random key of 32 hexadecimal digits, from the kernel's generator.
util::Result<std::string> random_bridge_key();

// Compares without an early exit, so timing tells nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace host::bridge
