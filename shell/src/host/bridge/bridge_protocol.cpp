/*
 * Checks messages posted by the page and builds the scripts that answer it. parse_bridge_message
 * runs size and key-prefix tests on the raw text, parses the JSON, checks the key again, then
 * checks the page token and id. Problems with the command name or arguments are recorded in the
 * result rather than failing it, so the call can still be answered. answer_script and event_script
 * wrap values for page-side functions, and random_bridge_key makes a fresh key.
 */
#include "host/bridge/bridge_protocol.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "util/os_error.hpp"

namespace host::bridge {

using util::Json;

namespace {

constexpr std::size_t kMaxPageToken = 64;

// A token is 1 to 64 ASCII letters, digits or '-'.
bool is_page_token(const std::string& token) {
  if (token.empty() || token.size() > kMaxPageToken) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Whether the text begins the way the page's script begins every message: {"key":"<key>",
bool begins_with_key(std::string_view text, std::string_view key) {
  constexpr std::string_view kOpening = R"({"key":")";
  constexpr std::string_view kClosing = R"(",)";
  // The length test runs first so the substr calls stay in range, and an empty key never matches.
  // Example: key "ab12" needs the text to start exactly with {"key":"ab12", so a space after the
  // brace is refused.
  if (key.empty() || text.size() < kOpening.size() + key.size() + kClosing.size()) return false;
  if (!text.starts_with(kOpening)) return false;
  text.remove_prefix(kOpening.size());
  return same_secret(text.substr(0, key.size()), key) && text.substr(key.size()).starts_with(kClosing);
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths return at once. Otherwise each byte pair's XOR is ORed into diff, which stays
  // zero only when all pairs are equal.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

util::Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  // Anyone in the page's process can post here, as often and as large as they like: before the
  // JSON reader spends anything on a message, it must be of a size the page sends and carry the key.
  if (text.size() > kMaxMessageBytes) return util::fail("message larger than the bridge accepts");
  if (!begins_with_key(text, key)) return util::fail("message does not begin with the bridge key");

  auto parsed = util::parse_json(text);
  if (!parsed) return util::fail("message is not JSON: " + parsed.error());
  const Json& message = parsed.value();
  if (!message.is_object()) return util::fail("message is not an object");

  // The prefix test read raw bytes; this checks the decoded "key" value as well.
  auto sent_key = message.find("key");
  if (sent_key == message.end() || !sent_key->is_string() || key.empty() ||
      !same_secret(sent_key->get_ref<const std::string&>(), key))
    return util::fail("message without the bridge key");

  BridgeMessage result;
  auto page = message.find("page");
  if (page == message.end() || !page->is_string() || !is_page_token(page->get<std::string>()))
    return util::fail("message without a valid page token");
  result.page = page->get<std::string>();

  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return util::fail("message without a valid id");
  // Negative ids are refused, and 0 passes. Example: 2^53 is one above kMaxMessageId and fails the
  // next check.
  if (id->is_number_unsigned())
    result.id = id->get<std::uint64_t>();
  else if (id->get<std::int64_t>() >= 0)
    result.id = static_cast<std::uint64_t>(id->get<std::int64_t>());
  else
    return util::fail("message without a valid id");
  if (result.id > kMaxMessageId) return util::fail("message without a valid id");

  // An empty name is a name like any other: it is simply not found.
  auto command = message.find("cmd");
  // Page and id are already set here, so the caller can reject the page's call with this text
  // instead of failing the message.
  if (command == message.end() || !command->is_string()) {
    result.malformed = "invalid command call: the command name is missing or not text";
    return result;
  }
  result.command = command->get<std::string>();

  result.args = Json::object();
  auto args = message.find("args");
  if (args == message.end()) return result;
  const std::string prefix = "invalid arguments for command " + result.command + ": ";
  if (!args->is_string()) {
    result.args_error = prefix + "they are not JSON text";
    return result;
  }
  auto parsed_args = util::parse_json(args->get_ref<const std::string&>());
  // The text "null" leaves args as the empty object with no error, while "[1]" records an error.
  if (!parsed_args)
    result.args_error = prefix + parsed_args.error();
  else if (parsed_args->is_object())
    result.args = std::move(parsed_args).value();
  else if (!parsed_args->is_null())
    result.args_error = prefix + "expected an object, got " + util::json_type_description(parsed_args.value());
  return result;
}

std::string answer_script(std::string_view page, std::uint64_t id, bool ok, std::string_view json_text) {
  std::string fn(kAnswerFunction);
  // The && guard makes the script do nothing when the page has not defined the function.
  return "window." + fn + "&&window." + fn + "(" + util::json_quote(page) + "," + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + util::json_quote(json_text) + ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string fn(kEventFunction);
  return "window." + fn + "&&window." + fn + "(" + util::json_quote(event) + "," + util::json_quote(payload_json) +
         ");";
}

util::Result<std::string> random_bridge_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes after those already written.
    // EINTR retries, and any other error fails.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail("no random bytes for the page bridge: " + util::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  // Each byte becomes two lowercase hex digits, high half first: 0xa7 gives "a7".
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

}  // namespace host::bridge
