// What reading JSON costs beyond one pass over the text: the work of finding repeated keys grows
// with the number of keys, not its square, and a text that is not JSON, however large, is
// refused with a short error and without holding memory in proportion to it.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace {

struct KeyedText {
  std::string name;
  std::function<std::string()> make;
  std::size_t keys;  // member keys in the text, repeated ones included
};

void PrintTo(const KeyedText& c, std::ostream* os) { *os << c.name; }

std::string object_of(std::size_t count, const std::function<std::string(std::size_t)>& key) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i);
  return text + "}";
}

class JsonKeyWorkTest : public testing::TestWithParam<KeyedText> {};

// A search in a line per key, as a map that keeps member order does, costs about keys² / 2
// probes here; a table costs a few per key.
TEST_P(JsonKeyWorkTest, StaysWithinAFewProbesPerKey) {
  util::JsonParseWork work;
  auto parsed = util::parse_json(GetParam().make(), work);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_LE(work.key_probes, 4 * GetParam().keys);
  // The probes are counted at all: every key but the first of an object is compared with something.
  EXPECT_GE(work.key_probes, GetParam().keys / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, JsonKeyWorkTest,
    testing::Values(
        KeyedText{"distinct_keys", [] { return object_of(100'000, [](std::size_t i) { return std::to_string(i); }); },
                  100'000},
        KeyedText{"one_key_repeated", [] { return object_of(100'000, [](std::size_t) { return "k"; }); }, 100'000},
        KeyedText{"every_key_twice",
                  [] { return object_of(100'000, [](std::size_t i) { return std::to_string(i % 50'000); }); }, 100'000},
        // Long keys that share a long prefix.
        KeyedText{
            "long_keys",
            [] { return object_of(20'000, [](std::size_t i) { return std::string(200, 'x') + std::to_string(i); }); },
            20'000},
        KeyedText{"many_small_objects",
                  [] {
                    std::string text = "[";
                    for (std::size_t i = 0; i < 10'000; ++i)
                      text += (i ? "," : "") + object_of(7, [](std::size_t k) { return std::to_string(k); });
                    return text + "]";
                  },
                  70'000},
        KeyedText{"nested_large_objects",
                  [] {
                    std::string inner = object_of(1'000, [](std::size_t i) { return "i" + std::to_string(i); });
                    std::string text = "{";
                    for (std::size_t i = 0; i < 50; ++i)
                      text += (i ? ",\"o" : "\"o") + std::to_string(i) + "\":" + inner;
                    return text + "}";
                  },
                  50 * 1'001}),
    [](const testing::TestParamInfo<KeyedText>& info) { return info.param.name; });

// The most resident memory the process held while `run` ran, beyond what it held before, in
// bytes; nothing if the kernel does not let the peak be reset.
std::optional<std::size_t> peak_growth(const std::function<void()>& run) {
  auto read_status_kib = [](std::string_view field) -> std::size_t {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
    return 0;
  };
  // Memory freed earlier but kept by the allocator would hide what `run` takes; give it back.
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return std::nullopt;
  }
  std::size_t before = read_status_kib("VmRSS:");
  run();
  std::size_t peak = read_status_kib("VmHWM:");
  if (before == 0 || peak == 0) return std::nullopt;
  return (peak > before ? peak - before : 0) * 1024;
}

struct HugeBadText {
  std::string name;
  std::function<std::string()> make;
  std::string error;
};

void PrintTo(const HugeBadText& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kHuge = 32 << 20;

class JsonHugeBadTextTest : public testing::TestWithParam<HugeBadText> {};

TEST_P(JsonHugeBadTextTest, RefusedWithAShortErrorAndLittleMemory) {
  const std::string text = GetParam().make();
  std::optional<util::Result<util::Json>> parsed;
  auto growth = peak_growth([&] { parsed.emplace(util::parse_json(text)); });
  ASSERT_FALSE(*parsed);
  EXPECT_EQ(parsed->error(), GetParam().error);
  if (!growth) GTEST_SKIP() << "the kernel does not let a process reset its peak memory";
  // Reading keeps nothing of a text it refuses; a copy of the text, or of the value read so
  // far, would take at least as much as the text.
  EXPECT_LT(*growth, text.size() / 4) << "bytes held at the peak, for a text of " << text.size();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonHugeBadTextTest,
    testing::Values(HugeBadText{"unterminated_string", [] { return "\"" + std::string(kHuge, 'a'); },
                                "EOF while parsing a string at line 1 column " + std::to_string(kHuge + 1)},
                    HugeBadText{"bad_escape_at_the_end", [] { return "[\"" + std::string(kHuge, 'a') + "\\q\"]"; },
                                "invalid escape or UTF-8 in string at line 1 column " + std::to_string(kHuge + 4)},
                    HugeBadText{"unterminated_list",
                                [] {
                                  std::string text = "[";
                                  for (std::size_t i = 0; i < kHuge / 2; ++i) text += "0,";
                                  return text;
                                },
                                "EOF while parsing a value at line 1 column " + std::to_string(kHuge + 1)},
                    // Members "00000000":["v"], of 17 bytes each, the last comma left out.
                    HugeBadText{"unterminated_object",
                                [] {
                                  std::string text = "{";
                                  char key[16];
                                  for (std::size_t i = 0; i < kHuge / 17; ++i) {
                                    std::snprintf(key, sizeof key, "%08zu", i);
                                    text += "\"" + std::string(key) + "\":[\"v\"],";
                                  }
                                  text.pop_back();
                                  return text;
                                },
                                "EOF while parsing an object at line 1 column " + std::to_string(kHuge / 17 * 17)},
                    HugeBadText{"long_number_without_exponent", [] { return std::string(kHuge, '1') + "e"; },
                                "EOF while parsing a value at line 1 column " + std::to_string(kHuge + 1)}),
    [](const testing::TestParamInfo<HugeBadText>& info) { return info.param.name; });

}  // namespace
