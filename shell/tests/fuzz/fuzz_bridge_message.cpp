// Messages posted by page scripts to the bridge. Only the holder of the bridge key gets a
// message through, and only one of a bounded size that begins with the key; what gets through is
// a well-formed call or one marked unusable, which is answered with a rejection; and the scripts
// that answer it or deliver an event hand every text to the page as a string literal that reads
// back as that text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "host/bridge/bridge_protocol.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";

bool is_page_token(const std::string& page) {
  return !page.empty() && page.size() <= 64 &&
         page.find_first_not_of(
             "0123456789abcdefghijklmnopqrstuvwxyz"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string::npos;
}

// The JSON string literal inside `script` at `from`, read back.
std::string literal_at(const std::string& script, std::size_t from) {
  FUZZ_REQUIRE(from < script.size() && script[from] == '"');
  std::size_t end = from + 1;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  FUZZ_REQUIRE(end < script.size());
  auto text = util::parse_json(std::string_view(script).substr(from, end + 1 - from));
  FUZZ_REQUIRE(text.ok() && text->is_string());
  return text->get<std::string>();
}

// The answer reaches the page that asked, carrying `payload` unchanged.
void check_answer(const host::bridge::BridgeMessage& message, bool ok, const std::string& payload) {
  std::string answer = host::bridge::answer_script(message.page, message.id, ok, payload);
  std::string prefix = "window.__HOST_ANSWER__&&window.__HOST_ANSWER__(";
  FUZZ_REQUIRE(answer.starts_with(prefix));
  FUZZ_REQUIRE(literal_at(answer, prefix.size()) == message.page);
  std::string flag = ok ? ",true," : ",false,";
  std::size_t payload_at = answer.find(flag) + flag.size();
  FUZZ_REQUIRE(literal_at(answer, payload_at) == payload);
  FUZZ_REQUIRE(answer.ends_with(");"));
}

void check_event(const std::string& name, const std::string& payload) {
  std::string event = host::bridge::event_script(name, payload);
  std::string prefix = "window.__HOST_EVENT__&&window.__HOST_EVENT__(";
  FUZZ_REQUIRE(event.starts_with(prefix));
  FUZZ_REQUIRE(literal_at(event, prefix.size()) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto message = host::bridge::parse_bridge_message(text, kKey);
  auto with_other_key = host::bridge::parse_bridge_message(text, kOtherKey);
  FUZZ_REQUIRE(!(message.ok() && with_other_key.ok()));
  FUZZ_REQUIRE(!host::bridge::parse_bridge_message(text, "").ok());
  if (!message) return 0;

  // Only what the page's script writes gets through: no larger than the bound, the key first.
  FUZZ_REQUIRE(text.size() <= host::bridge::kMaxMessageBytes);
  FUZZ_REQUIRE(text.starts_with("{\"key\":\"" + std::string(kKey) + "\","));

  FUZZ_REQUIRE(util::is_valid_utf8(text));
  FUZZ_REQUIRE(is_page_token(message->page));
  FUZZ_REQUIRE(message->id <= host::bridge::kMaxMessageId);
  if (!message->malformed.empty()) {
    // The page's own call, unusable: it is rejected with the reason rather than left waiting.
    check_answer(message.value(), false, util::json_quote(message->malformed));
    return 0;
  }
  FUZZ_REQUIRE(message->args.is_object());
  if (!message->args_error.empty()) {
    // Unusable arguments: a command that reads them rejects the call with the reason.
    FUZZ_REQUIRE(message->args.empty());
    check_answer(message.value(), false, util::json_quote(message->args_error));
  }
  const std::string payload = util::to_compact_json(message->args);
  check_answer(message.value(), true, payload);
  check_event(message->command, payload);
  return 0;
}
