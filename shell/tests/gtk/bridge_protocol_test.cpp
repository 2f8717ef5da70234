// The bridge's wire format: which posted messages are accepted, and that the answer and event
// scripts hand their texts to the page unchanged whatever the texts contain.

#include "host/bridge/bridge_protocol.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <set>

#include "host/bridge/bridge_script.hpp"

namespace {

using host::bridge::parse_bridge_message;
using util::Json;

// Thirty-two lowercase hex characters, the shape random_bridge_key gives.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// "run": the command runs; "run, arguments: <text>": it runs, and a command that reads its
// arguments fails with the text; "refused": dropped unanswered (not provably the page's own bridge,
// or no way to address an answer); otherwise the text the page's call is rejected with.
struct MessageCase {
  std::string name;
  std::string text;
  std::string outcome;
};

// A refusal reads as "refused" whatever its error text; a malformed text wins over an arguments
// error.
std::string outcome_of(const util::Result<host::bridge::BridgeMessage>& result) {
  if (!result) return "refused";
  if (!result->malformed.empty()) return result->malformed;
  return result->args_error.empty() ? "run" : "run, arguments: " + result->args_error;
}

class BridgeMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessageTest, RunsOnlyWellFormedMessagesWithTheKey) {
  auto result = parse_bridge_message(GetParam().text, kKey);
  // The refusal's own text is printed only on failure, to show which check refused.
  EXPECT_EQ(outcome_of(result), GetParam().outcome) << (result ? "" : result.error());
}

// A comma joins the parts only when both are there: key member `"key":"k"` and rest `"id":1` give
// `{"key":"k","id":1}`, and an empty key member gives just `{"id":1}`.
std::string message(const std::string& key_member, const std::string& rest) {
  return "{" + key_member + (key_member.empty() || rest.empty() ? "" : ",") + rest + "}";
}

// The key member exactly as a message must begin: right after the brace, with no space after the
// colon.
const std::string kGoodKey = "\"key\":\"" + std::string(kKey) + "\"";
// The arguments travel as JSON text inside a string, not as an object.
const std::string kGoodRest = R"("page":"ab12-CD","id":7,"cmd":"echo","args":"{\"a\":1}")";
// 200 nested arrays; the deep-arguments case fails at column 129, the 129th bracket, so 128 levels
// is the most that is read.
const std::string kDeepArgs = std::string(200, '[') + std::string(200, ']');

// Each case is named by its `name`, which shows in the test's name.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeMessageTest,
    testing::Values(
        MessageCase{"complete", message(kGoodKey, kGoodRest), "run"},
        MessageCase{"args_missing", message(kGoodKey, R"("page":"p","id":1,"cmd":"x")"), "run"},
        MessageCase{"args_null", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"null")"), "run"},
        MessageCase{"id_zero_wants_no_answer", message(kGoodKey, R"("page":"p","id":0,"cmd":"x")"), "run"},
        MessageCase{"largest_exact_id", message(kGoodKey, R"("page":"p","id":9007199254740991,"cmd":"x")"), "run"},
        MessageCase{"no_key", message("", kGoodRest), "refused"},
        MessageCase{"wrong_key_same_length", message(R"("key":"0123456789abcdef0123456789abcdee")", kGoodRest),
                    "refused"},
        MessageCase{"key_prefix", message(R"("key":"0123456789abcdef")", kGoodRest), "refused"},
        MessageCase{"key_not_text", message(R"("key":12)", kGoodRest), "refused"},
        MessageCase{"not_json", "{\"key\":", "refused"}, MessageCase{"not_an_object", "[1,2]", "refused"},
        // What a foreign subframe can post: a number beyond a double once ended the process here.
        MessageCase{"number_beyond_double_without_key", R"({"page":"p","id":1e400,"cmd":"x"})", "refused"},
        MessageCase{"nested_too_deep_without_key", "[" + kDeepArgs + "]", "refused"},
        MessageCase{"negative_id", message(kGoodKey, R"("page":"p","id":-1,"cmd":"x")"), "refused"},
        MessageCase{"fractional_id", message(kGoodKey, R"("page":"p","id":1.5,"cmd":"x")"), "refused"},
        MessageCase{"id_beyond_exact_numbers", message(kGoodKey, R"("page":"p","id":9007199254740992,"cmd":"x")"),
                    "refused"},
        MessageCase{"id_as_text", message(kGoodKey, R"("page":"p","id":"1","cmd":"x")"), "refused"},
        MessageCase{"page_with_quote", message(kGoodKey, R"("page":"a\"b","id":1,"cmd":"x")"), "refused"},
        MessageCase{"page_missing", message(kGoodKey, R"("id":1,"cmd":"x")"), "refused"},
        MessageCase{"page_too_long", message(kGoodKey, "\"page\":\"" + std::string(65, 'a') + R"(","id":1,"cmd":"x")"),
                    "refused"},
        // An empty name is a name: the call runs and is not found.
        MessageCase{"empty_command", message(kGoodKey, R"("page":"p","id":1,"cmd":"")"), "run"},
        // The page's own bridge sent them, so its call is waiting for an answer.
        MessageCase{"missing_command", message(kGoodKey, R"("page":"p","id":1)"),
                    "invalid command call: the command name is missing or not text"},
        MessageCase{"command_not_text", message(kGoodKey, R"("page":"p","id":1,"cmd":5)"),
                    "invalid command call: the command name is missing or not text"},
        // Unusable arguments spoil only a command that reads them.
        MessageCase{"args_array", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"[1]")"),
                    "run, arguments: invalid arguments for command x: expected an object, got sequence"},
        MessageCase{"args_text", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"\"a\"")"),
                    "run, arguments: invalid arguments for command x: expected an object, got string \"a\""},
        MessageCase{"args_number", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"5")"),
                    "run, arguments: invalid arguments for command x: expected an object, got number `5`"},
        MessageCase{"args_not_as_text", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":{"a":1})"),
                    "run, arguments: invalid arguments for command x: they are not JSON text"},
        MessageCase{"args_nested_too_deep",
                    message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":")" + kDeepArgs + "\""),
                    "run, arguments: invalid arguments for command x: recursion limit exceeded at line 1 column 129"},
        MessageCase{"args_number_beyond_double", message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"[1e400]")"),
                    "run, arguments: invalid arguments for command x: number out of range at line 1 column 6"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// An accepted message hands over page, id and command as sent, and its arguments parsed from their
// text.
TEST(BridgeMessage, CarriesTheFieldsOfAnAcceptedMessage) {
  auto result = parse_bridge_message(message(kGoodKey, kGoodRest), kKey);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->page, "ab12-CD");
  EXPECT_EQ(result->id, 7u);
  EXPECT_EQ(result->command, "echo");
  EXPECT_EQ(result->args, Json::parse(R"({"a":1})"));

  // Without `args`, a command that reads its arguments gets an empty object, not null.
  auto without_args = parse_bridge_message(message(kGoodKey, R"("page":"p","id":1,"cmd":"x")"), kKey);
  ASSERT_TRUE(without_args);
  EXPECT_TRUE(without_args->args.is_object());
  EXPECT_TRUE(without_args->args.empty());
}

TEST(BridgeMessage, AnEmptyKeyNeverMatches) {
  // An expected key of nothing refuses even a message whose key is empty too.
  EXPECT_FALSE(parse_bridge_message(R"({"key":"","page":"p","id":1,"cmd":"x"})", ""));
}

// Refused by their first bytes or their size: the texts say which check refused them, and a
// message that would not even parse shows that the JSON reader never saw it.
TEST(BridgeMessage, SizeAndKeyAreCheckedBeforeTheMessageIsRead) {
  const std::size_t bound = host::bridge::kMaxMessageBytes;
  // A valid message of exactly `size` bytes, the arguments padded.
  auto sized = [](std::size_t size) {
    // The padding goes between the escaped quotes of the empty value of `a`, just before the
    // closing `\"}"}`, so the message stays valid; `size` must be at least the unpadded length.
    std::string text = message(kGoodKey, R"("page":"p","id":1,"cmd":"x","args":"{\"a\":\"\"}")");
    text.insert(text.size() - std::string_view(R"(\"}"})").size(), size - text.size(), 'a');
    return text;
  };
  // An unclosed string of 1 MiB, cut to the bound below: a reader that got to it would fail to
  // parse, so the key error shows the key is checked first.
  const std::string unterminated = R"({"page":"p","id":1,"cmd":"x","args":")" + std::string(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: it runs
  };
  // past_the_bound has the right key and is refused for its size, while keyless_and_large is valid
  // JSON within the bound and refused for its key: size comes first, then the key prefix.
  const Case cases[] = {
      {"at_the_bound", sized(bound), ""},
      {"past_the_bound", sized(bound + 1), "message larger than the bridge accepts"},
      {"keyless_and_large", "[" + std::string(bound - 2, '1') + "]", "message does not begin with the bridge key"},
      {"keyless_and_not_json", unterminated.substr(0, bound), "message does not begin with the bridge key"},
      {"key_not_first", R"({"page":"p","key":")" + std::string(kKey) + R"(","id":1,"cmd":"x"})",
       "message does not begin with the bridge key"},
      {"key_spaced", R"({"key": ")" + std::string(kKey) + R"(","page":"p","id":1,"cmd":"x"})",
       "message does not begin with the bridge key"},
      {"key_with_more_after_it", R"({"key":")" + std::string(kKey) + R"(0","page":"p","id":1,"cmd":"x"})",
       "message does not begin with the bridge key"},
      // Begins with the key, then names another one: the member read last counts, and it is wrong.
      {"second_key_member", message(kGoodKey, R"("key":"x","page":"p","id":1,"cmd":"x")"),
       "message without the bridge key"},
  };
  for (const auto& c : cases) {
    auto result = parse_bridge_message(c.text, kKey);
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.name;
  }
}

// Eight calls give eight different keys, each 32 lowercase hex characters.
TEST(BridgeKey, IsFreshHexEveryTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto key = host::bridge::random_bridge_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << key.value();
    keys.insert(key.value());
  }
  EXPECT_EQ(keys.size(), 8u);
}

// Texts of different length differ, the empty one included.
TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(host::bridge::same_secret("abc", "abc"));
  EXPECT_FALSE(host::bridge::same_secret("abc", "abd"));
  EXPECT_FALSE(host::bridge::same_secret("abc", "ab"));
  EXPECT_FALSE(host::bridge::same_secret("", "a"));
}

// Runs a delivery script in a bare JavaScript context whose page functions record their
// arguments, and gives the recorded calls as JSON.
Json deliver(const std::string& script) {
  // A new context per call, so nothing from one script is left for the next.
  JSCContext* context = jsc_context_new();
  std::string setup =
      "var window = globalThis; var calls = [];"
      "function __HOST_ANSWER__() { calls.push(Array.from(arguments)); }"
      "function __HOST_EVENT__() { calls.push(Array.from(arguments)); }";
  // The setup's result is not needed and is released at once.
  g_object_unref(jsc_context_evaluate(context, setup.c_str(), -1));
  JSCValue* ignored = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  JSCException* exception = jsc_context_get_exception(context);
  // The exception is read before `calls` is evaluated; when the script threw, the result is
  // "exception: " and its message, so an expectation prints it.
  std::string failure = exception ? jsc_exception_get_message(exception) : "";
  g_object_unref(ignored);
  JSCValue* calls = jsc_context_evaluate(context, "calls", -1);
  // Indent 0 gives compact JSON; the text is the caller's to free.
  char* json = jsc_value_to_json(calls, 0);
  Json result = failure.empty() ? Json::parse(json) : Json("exception: " + failure);
  g_free(json);
  g_object_unref(calls);
  g_object_unref(context);
  return result;
}

// Texts that would end a string literal or the script, or break a line, if pasted into a script as
// they are, besides multi-byte UTF-8 text.
const std::vector<std::string> kAwkwardTexts = {
    R"({"a":"b"})",
    R"("quote \" backslash \\ end")",
    "\"</script><script>alert(1)</script>\"",
    "\"line\\nbreak\"",
    "\"\xE2\x80\xA8 separator \xE2\x80\xA9\"",
    "\"'); throw 1; ('\"",
    "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x96\xA8\"",
};

TEST(AnswerScript, HandsTheAnswerTextOverUnchanged) {
  for (const auto& text : kAwkwardTexts) {
    for (bool ok : {true, false}) {
      // Both outcomes; each answer text arrives as the fourth argument, equal to what was sent and
      // not parsed.
      Json calls = deliver(host::bridge::answer_script("page-1", 42, ok, text));
      EXPECT_EQ(calls, Json::array({Json::array({"page-1", 42, ok, text})})) << text;
    }
  }
}

TEST(EventScript, HandsTheEventAndPayloadOverUnchanged) {
  for (const auto& text : kAwkwardTexts) {
    Json calls = deliver(host::bridge::event_script("ipc-ready", text));
    EXPECT_EQ(calls, Json::array({Json::array({"ipc-ready", text})})) << text;
  }
  // The event name gets the same handling as the payload, a name meant to end the call included.
  Json odd_name = deliver(host::bridge::event_script("a\"); throw 1; (\"", "null"));
  EXPECT_EQ(odd_name, Json::array({Json::array({"a\"); throw 1; (\"", "null"})}));
}

// The injected script in a bare JavaScript context standing in for the page: its posted texts are
// collected in `posted`, and `settled` gathers how each call's promise ended.
class InjectedScript {
 public:
  // A page reduced to what the bridge script uses: random values that are each byte's index, a
  // document that ignores listeners, and a message handler that records what is posted; the bridge
  // script runs after them.
  InjectedScript() : context_(jsc_context_new()) {
    run("var window = globalThis; var posted = []; var settled = [];"
        "var crypto = { getRandomValues: function (a) { for (var i = 0; i < a.length; i++) a[i] = i; return a; } };"
        "var document = { addEventListener: function () {} };"
        "window.webkit = { messageHandlers: { quilletBridge: { postMessage: function (m) { posted.push(m); } } } };");
    run(host::bridge::bridge_script(kKey, true));
  }
  ~InjectedScript() { g_object_unref(context_); }

  // Runs `script`; the exception's text if it threw.
  std::string run(const std::string& script) {
    g_object_unref(jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size())));
    JSCException* exception = jsc_context_get_exception(context_);
    std::string failure = exception ? jsc_exception_get_message(exception) : "";
    // Cleared after reading, so a later run does not report an old exception.
    jsc_context_clear_exception(context_);
    return failure;
  }
  Json value(const char* expression) {
    JSCValue* value = jsc_context_evaluate(context_, expression, -1);
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form gives no text, read here as null.
    Json result = Json::parse(json ? json : "null");
    g_free(json);
    g_object_unref(value);
    return result;
  }

 private:
  JSCContext* context_;
};

// A function as arguments posts as an empty object, as do no arguments; the detached
// `ipc.postMessage` form is posted with the key too, and non-ASCII text comes through.
TEST(InjectedScript, PostsMessagesThatBeginWithTheKey) {
  InjectedScript page;
  ASSERT_EQ(page.run("__HOST_BRIDGE__.invoke('echo', { a: 'caf\\u00e9 \\ud83d\\udda8' });"
                     "__HOST_BRIDGE__.invoke('plain');"
                     "__HOST_BRIDGE__.invoke('odd', function () {});"
                     "ipc.postMessage({ cmd: 'detached', args: { n: 1 } });"),
            "");
  Json posted = page.value("posted");
  ASSERT_EQ(posted.size(), 4u) << posted.dump();
  const std::pair<const char*, Json> expected[] = {{"echo", Json::parse(R"({"a":"café 🖨"})")},
                                                   {"plain", Json::object()},
                                                   {"odd", Json::object()},
                                                   {"detached", Json::parse(R"({"n":1})")}};
  // Each post, in order, parses with the key and carries its command and arguments, with nothing
  // marked malformed.
  for (std::size_t i = 0; i < posted.size(); ++i) {
    auto message = parse_bridge_message(posted[i].get<std::string>(), kKey);
    ASSERT_TRUE(message) << message.error() << " " << posted[i];
    EXPECT_EQ(message->command, expected[i].first);
    EXPECT_EQ(message->args, expected[i].second) << posted[i];
    EXPECT_TRUE(message->malformed.empty()) << message->malformed;
  }
}

TEST(InjectedScript, KeepsTheKeyFromThePagesFunctions) {
  InjectedScript page;
  // Everything a page script could have replaced to be handed the message or a part of it.
  ASSERT_EQ(page.run("var seen = [];"
                     "var saved = { call: Function.prototype.call, charCodeAt: String.prototype.charCodeAt };"
                     "Object.prototype.toJSON = function () { seen.push(this); return this; };"
                     "String.prototype.toJSON = function () { seen.push(String(this)); return ''; };"
                     "String.prototype.charCodeAt = function () { seen.push(String(this)); return 0; };"
                     "Function.prototype.call = function () { seen.push(Array.from(arguments)); };"
                     "__HOST_BRIDGE__.invoke('echo', { a: 1 });"
                     "__HOST_BRIDGE__.invoke('echo', { a: 'x'.repeat(70000) });"
                     "Function.prototype.call = saved.call; String.prototype.charCodeAt = saved.charCodeAt;"
                     "delete Object.prototype.toJSON; delete String.prototype.toJSON;"),
            "");
  // Each replaced function pushed what it was handed into `seen`; the key is searched for in the
  // serialized records, so it is found at any depth.
  Json seen = page.value("seen");
  EXPECT_EQ(seen.dump().find(kKey), std::string::npos) << seen.dump().substr(0, 400);
  // Only the first call is posted; the long one is not.
  Json posted = page.value("posted");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(parse_bridge_message(posted[0].get<std::string>(), kKey));
}

TEST(InjectedScript, RejectsACallTooLargeToPostWithoutPostingIt) {
  InjectedScript page;
  const std::size_t bound = host::bridge::kMaxMessageBytes;
  // Measured from a small call, so the padding below lands the message on the bound exactly.
  ASSERT_EQ(page.run("__HOST_BRIDGE__.invoke('echo', { a: '' });"), "");
  // Length in bytes of the smallest call; the gap to the bound is what the padding fills.
  const std::size_t small = page.value("posted[0].length").get<std::size_t>();
  // An é is one JavaScript character and two UTF-8 bytes, so (bound - small) / 2 of them fill the
  // gap, or leave one byte when it is odd: with a gap of 101, 50 add 100 bytes and the message is
  // bound - 1 long.
  const std::string accented_padding = "'\\u00e9'.repeat(" + std::to_string((bound - small) / 2) + ")";
  const std::string fits = "'a'.repeat(" + std::to_string(bound - small) + ")";
  const std::string one_over = "'a'.repeat(" + std::to_string(bound - small + 1) + ")";
  // One more é passes the bound by one or two bytes.
  const std::string accented_over = "'\\u00e9'.repeat(" + std::to_string((bound - small) / 2 + 1) + ")";
  for (const std::string& padding : {fits, one_over, accented_padding, accented_over})
    ASSERT_EQ(page.run("__HOST_BRIDGE__.invoke('echo', { a: " + padding +
                       " }).then(function () { settled.push('answered'); },"
                       " function (e) { settled.push(e); });"),
              "");
  // Posted calls wait for native code; refused ones settle at once.
  Json posted = page.value("posted");
  // The measuring call and the two that fit; the two over the bound were never posted.
  ASSERT_EQ(posted.size(), 3u);
  for (std::size_t i = 1; i < posted.size(); ++i) {
    const std::string text = posted[i].get<std::string>();
    EXPECT_LE(text.size(), bound);
    // bound - 1 allows for the odd-gap case of the accented padding.
    EXPECT_GE(text.size(), bound - 1);
    EXPECT_TRUE(parse_bridge_message(text, kKey));
  }
  const std::string rejection = "invalid command call: the message is larger than " + std::to_string(bound) + " bytes";
  // Posted calls get no answer here, so only the two refusals have settled, each with the same
  // text.
  EXPECT_EQ(page.value("settled"), Json::array({rejection, rejection}));
}

TEST(DeliveryScripts, DoNothingInAPageWithoutTheBridge) {
  // A context with no answer or event function defined; the scripts must run there without
  // throwing.
  JSCContext* context = jsc_context_new();
  g_object_unref(jsc_context_evaluate(context, "var window = globalThis;", -1));
  for (const std::string& script :
       {host::bridge::answer_script("p", 1, true, "1"), host::bridge::event_script("e", "1")}) {
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
  }
  g_object_unref(context);
}

}  // namespace
