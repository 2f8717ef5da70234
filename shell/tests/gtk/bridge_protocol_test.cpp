// The bridge's wire format: which posted messages are accepted, and that the answer and event
// scripts hand their texts to the page unchanged whatever the texts contain.

#include "host/bridge/bridge_protocol.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <set>

namespace {

using host::gtk::parse_bridge_message;
using util::Json;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// "run": the command runs; "run, arguments: <text>": it runs, and a command that reads its
// arguments fails with the text; "refused": dropped unanswered (not provably the page's own bridge,
// or no way to address an answer); otherwise the text the page's call is rejected with.
struct MessageCase {
  std::string name;
  std::string text;
  std::string outcome;
};

std::string outcome_of(const util::Result<host::gtk::BridgeMessage>& result) {
  if (!result) return "refused";
  if (!result->malformed.empty()) return result->malformed;
  return result->args_error.empty() ? "run" : "run, arguments: " + result->args_error;
}

class BridgeMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessageTest, RunsOnlyWellFormedMessagesWithTheKey) {
  auto result = parse_bridge_message(GetParam().text, kKey);
  EXPECT_EQ(outcome_of(result), GetParam().outcome) << (result ? "" : result.error());
}

std::string message(const std::string& key_member, const std::string& rest) {
  return "{" + key_member + (key_member.empty() || rest.empty() ? "" : ",") + rest + "}";
}

const std::string kGoodKey = "\"key\":\"" + std::string(kKey) + "\"";
const std::string kGoodRest = R"("page":"ab12-CD","id":7,"cmd":"echo","args":"{\"a\":1}")";
const std::string kDeepArgs = std::string(200, '[') + std::string(200, ']');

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

TEST(BridgeMessage, CarriesTheFieldsOfAnAcceptedMessage) {
  auto result = parse_bridge_message(message(kGoodKey, kGoodRest), kKey);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->page, "ab12-CD");
  EXPECT_EQ(result->id, 7u);
  EXPECT_EQ(result->command, "echo");
  EXPECT_EQ(result->args, Json::parse(R"({"a":1})"));

  auto without_args = parse_bridge_message(message(kGoodKey, R"("page":"p","id":1,"cmd":"x")"), kKey);
  ASSERT_TRUE(without_args);
  EXPECT_TRUE(without_args->args.is_object());
  EXPECT_TRUE(without_args->args.empty());
}

TEST(BridgeMessage, AnEmptyKeyNeverMatches) {
  EXPECT_FALSE(parse_bridge_message(R"({"key":"","page":"p","id":1,"cmd":"x"})", ""));
}

TEST(BridgeKey, IsFreshHexEveryTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto key = host::gtk::random_bridge_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << key.value();
    keys.insert(key.value());
  }
  EXPECT_EQ(keys.size(), 8u);
}

TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(host::gtk::same_secret("abc", "abc"));
  EXPECT_FALSE(host::gtk::same_secret("abc", "abd"));
  EXPECT_FALSE(host::gtk::same_secret("abc", "ab"));
  EXPECT_FALSE(host::gtk::same_secret("", "a"));
}

// Runs a delivery script in a bare JavaScript context whose page functions record their
// arguments, and gives the recorded calls as JSON.
Json deliver(const std::string& script) {
  JSCContext* context = jsc_context_new();
  std::string setup =
      "var window = globalThis; var calls = [];"
      "function __HOST_ANSWER__() { calls.push(Array.from(arguments)); }"
      "function __HOST_EVENT__() { calls.push(Array.from(arguments)); }";
  g_object_unref(jsc_context_evaluate(context, setup.c_str(), -1));
  JSCValue* ignored = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  JSCException* exception = jsc_context_get_exception(context);
  std::string failure = exception ? jsc_exception_get_message(exception) : "";
  g_object_unref(ignored);
  JSCValue* calls = jsc_context_evaluate(context, "calls", -1);
  char* json = jsc_value_to_json(calls, 0);
  Json result = failure.empty() ? Json::parse(json) : Json("exception: " + failure);
  g_free(json);
  g_object_unref(calls);
  g_object_unref(context);
  return result;
}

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
      Json calls = deliver(host::gtk::answer_script("page-1", 42, ok, text));
      EXPECT_EQ(calls, Json::array({Json::array({"page-1", 42, ok, text})})) << text;
    }
  }
}

TEST(EventScript, HandsTheEventAndPayloadOverUnchanged) {
  for (const auto& text : kAwkwardTexts) {
    Json calls = deliver(host::gtk::event_script("ipc-ready", text));
    EXPECT_EQ(calls, Json::array({Json::array({"ipc-ready", text})})) << text;
  }
  Json odd_name = deliver(host::gtk::event_script("a\"); throw 1; (\"", "null"));
  EXPECT_EQ(odd_name, Json::array({Json::array({"a\"); throw 1; (\"", "null"})}));
}

TEST(DeliveryScripts, DoNothingInAPageWithoutTheBridge) {
  JSCContext* context = jsc_context_new();
  g_object_unref(jsc_context_evaluate(context, "var window = globalThis;", -1));
  for (const std::string& script : {host::gtk::answer_script("p", 1, true, "1"), host::gtk::event_script("e", "1")}) {
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
  }
  g_object_unref(context);
}

}  // namespace
