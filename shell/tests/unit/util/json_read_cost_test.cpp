// What reading JSON costs beyond one pass over the text: finding repeated keys costs about as
// much per key however many keys an object has, not in proportion to their number, and a text
// that is not JSON is refused with a short error, holding no more memory than reading a text of
// the same size that is.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

// A text and its floor: the same strings, as many, in as many bytes, but as array elements
// "key:value" instead of members "key":value, so reading the floor has no key to compare.
struct KeyedText {
  std::string object;
  std::string floor;
};

KeyedText keyed_text(const std::vector<std::string>& keys) {
  KeyedText text{"{", "["};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string value = std::to_string(i % 10);
    text.object += (i ? ",\"" : "\"") + keys[i] + "\":" + value;
    text.floor += (i ? ",\"" : "\"") + keys[i] + ":" + value + "\"";
  }
  text.object += "}";
  text.floor += "]";
  return text;
}

std::vector<std::string> keys_of(std::size_t count, const std::function<std::string(std::size_t)>& key) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(key(i));
  return keys;
}

struct KeyedCase {
  std::string name;
  std::function<KeyedText()> make;
};

void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.name; }

// The shortest of several reads, taking turns with the floor's, so that load from elsewhere on
// the machine falls on both.
std::pair<double, double> shortest_reads(const KeyedText& text) {
  auto seconds = [](const std::string& input) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = util::parse_json(input);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(parsed) << parsed.error();
    return took.count();
  };
  double object = 1e9, floor = 1e9;
  for (int run = 0; run < 5; ++run) {
    object = std::min(object, seconds(text.object));
    floor = std::min(floor, seconds(text.floor));
  }
  return {object, floor};
}

class JsonKeyCostTest : public testing::TestWithParam<KeyedCase> {};

// Comparing each key with every one before it, as a map that keeps member order does when it
// inserts, takes hundreds of times the floor here (a thousand for 100,000 keys); sorting the keys
// takes about as long as the floor, a few times as long where the memory a merge takes is slow to
// come by. The ratio allowed is far above the second and far below the first, on any machine.
TEST_P(JsonKeyCostTest, StaysWithinAFewTimesTheArrayOfTheSameBytes) {
  const KeyedText text = GetParam().make();
  ASSERT_EQ(text.object.size(), text.floor.size());
  auto [object, floor] = shortest_reads(text);

  EXPECT_LE(object, 30 * floor) << "object " << object * 1e3 << " ms, floor " << floor * 1e3 << " ms";
}

std::string numbered(std::size_t i) { return std::to_string(i); }

INSTANTIATE_TEST_SUITE_P(
    Objects, JsonKeyCostTest,
    testing::Values(
        KeyedCase{"distinct_keys", [] { return keyed_text(keys_of(100'000, numbered)); }},
        KeyedCase{"distinct_keys_in_no_order",
                  [] {
                    auto keys = keys_of(100'000, numbered);
                    std::shuffle(keys.begin(), keys.end(), std::mt19937(23));
                    return keyed_text(keys);
                  }},
        KeyedCase{"one_key_repeated", [] { return keyed_text(keys_of(100'000, [](std::size_t) { return "k"; })); }},
        KeyedCase{"every_key_twice",
                  [] { return keyed_text(keys_of(100'000, [](std::size_t i) { return numbered(i % 50'000); })); }},
        // Long keys that share a long prefix.
        KeyedCase{"long_keys",
                  [] {
                    return keyed_text(
                        keys_of(20'000, [](std::size_t i) { return std::string(200, 'x') + numbered(i); }));
                  }},
        KeyedCase{"nested_large_objects",
                  [] {
                    // 50 objects of 1,000 members in one; the floor is one array of as many strings.
                    KeyedText inner = keyed_text(keys_of(1'000, [](std::size_t i) { return "i" + numbered(i); }));
                    KeyedText text{"{", "["};
                    for (std::size_t i = 0; i < 50; ++i) {
                      std::string key = "o" + numbered(i / 10) + numbered(i % 10);
                      text.object += (i ? ",\"" : "\"") + key + "\":" + inner.object;
                      text.floor +=
                          (i ? ",\"" : "\"") + key + "\"," + inner.floor.substr(1, inner.floor.size() - 2) + "  ";
                    }
                    text.object += "}";
                    text.floor += "]";
                    return text;
                  }}),
    [](const testing::TestParamInfo<KeyedCase>& info) { return info.param.name; });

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
  std::function<std::string()> make_whole;  // a text of about the same size that reads
  std::string error;
};

void PrintTo(const HugeBadText& c, std::ostream* os) { *os << c.name; }

// Eight times the largest text the shell reads.
constexpr std::size_t kHuge = 8 << 20;

class JsonHugeBadTextTest : public testing::TestWithParam<HugeBadText> {};

TEST_P(JsonHugeBadTextTest, RefusedWithAShortErrorAndNoMoreMemoryThanAWholeText) {
  const std::string text = GetParam().make();
  const std::string whole = GetParam().make_whole();
  // The whole text's value is dropped within the measure, as a refused text's part read is:
  // nlohmann moves a list's items aside to destroy them, which takes as much again.
  bool whole_read = false;
  auto whole_growth = peak_growth([&] { whole_read = util::parse_json(whole).ok(); });
  ASSERT_TRUE(whole_read);
  std::optional<util::Result<util::Json>> parsed;
  auto growth = peak_growth([&] { parsed.emplace(util::parse_json(text)); });
  ASSERT_FALSE(*parsed);
  EXPECT_EQ(parsed->error(), GetParam().error);
  if (!growth || !whole_growth) GTEST_SKIP() << "the kernel does not let a process reset its peak memory";
  // What was read before the fault is dropped, not kept or copied into the error.
  EXPECT_LE(*growth, *whole_growth * 3 / 2 + (1 << 20)) << "bytes held at the peak, for a text of " << text.size()
                                                        << "; reading a whole text of that size held " << *whole_growth;
}

// Members "00000000":["v"], of 17 bytes each.
std::string object_of_lists() {
  std::string text = "{";
  char key[16];
  for (std::size_t i = 0; i < kHuge / 17; ++i) {
    std::snprintf(key, sizeof key, "%08zu", i);
    text += "\"" + std::string(key) + "\":[\"v\"],";
  }
  return text;
}

std::string list_of_zeros() {
  std::string text = "[";
  for (std::size_t i = 0; i < kHuge / 2; ++i) text += "0,";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonHugeBadTextTest,
    testing::Values(HugeBadText{"unterminated_string", [] { return "\"" + std::string(kHuge, 'a'); },
                                [] { return "\"" + std::string(kHuge - 1, 'a') + "\""; },
                                "EOF while parsing a string at line 1 column " + std::to_string(kHuge + 1)},
                    HugeBadText{"bad_escape_at_the_end", [] { return "[\"" + std::string(kHuge, 'a') + "\\q\"]"; },
                                [] { return "[\"" + std::string(kHuge, 'a') + "\\n\"]"; },
                                "invalid escape or UTF-8 in string at line 1 column " + std::to_string(kHuge + 4)},
                    HugeBadText{"unterminated_list", list_of_zeros,
                                [] {
                                  std::string whole = list_of_zeros();
                                  whole.back() = ']';
                                  return whole;
                                },
                                "EOF while parsing a value at line 1 column " + std::to_string(kHuge + 1)},
                    // The last comma left out.
                    HugeBadText{"unterminated_object", [] { return object_of_lists().erase(kHuge / 17 * 17); },
                                [] {
                                  std::string whole = object_of_lists();
                                  whole.back() = '}';
                                  return whole;
                                },
                                "EOF while parsing an object at line 1 column " + std::to_string(kHuge / 17 * 17)},
                    HugeBadText{"long_number_without_exponent", [] { return std::string(kHuge, '1') + "e"; },
                                [] { return "0." + std::string(kHuge - 1, '1'); },
                                "EOF while parsing a value at line 1 column " + std::to_string(kHuge + 1)}),
    [](const testing::TestParamInfo<HugeBadText>& info) { return info.param.name; });

}  // namespace
