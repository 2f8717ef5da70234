// Reading a JSON object of 100,000 keys against its floor: an array of 100,000 strings of the
// same byte size, read by the same reader. The object costs a key to read and a repeated-key
// check per member on top of what an element costs; the ratio shows whether that check stays
// constant per key. Beside it, the reader against nlohmann::json::parse on one object of 1 MiB
// with values of every kind.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json.hpp"

namespace {

constexpr std::size_t kCount = 100'000;

// Members "k000000":0 … and elements "k000000:0" …: the same bytes but for where the quote sits.
std::string text(bool object) {
  std::string out = object ? "{" : "[";
  char item[32];
  for (std::size_t i = 0; i < kCount; ++i) {
    std::snprintf(item, sizeof item, object ? "%s\"k%06zu\":%zu" : "%s\"k%06zu:%zu\"", i ? "," : "", i, i % 10);
    out += item;
  }
  return out + (object ? "}" : "]");
}

void parse(benchmark::State& state, bool object) {
  const std::string input = text(object);
  for (auto _ : state) {
    auto parsed = util::parse_json(input);
    if (!parsed || parsed->size() != kCount) {
      state.SkipWithError("the text did not read as 100,000 members or elements");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_bytes"] = static_cast<double>(input.size());
}

// Members "k000000":<value> until the text holds 1 MiB, the values taking turns at every kind.
std::string mixed_object() {
  static constexpr const char* kValues[] = {"42",      "\"a string value\"",   "-3.25e2", "true", "null",
                                            "[1,2,3]", "{\"a\":1,\"b\":\"x\"}"};
  std::string out = "{";
  char key[16];
  for (std::size_t i = 0; out.size() < (1 << 20) - 32; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%06zu\":", i ? "," : "", i);
    out += key;
    out += kValues[i % std::size(kValues)];
  }
  return out + "}";
}

template <typename Read>
void parse_mixed(benchmark::State& state, Read read) {
  const std::string input = mixed_object();
  for (auto _ : state) benchmark::DoNotOptimize(read(input));
  state.counters["text_bytes"] = static_cast<double>(input.size());
}

void BM_ParseObjectKeys(benchmark::State& state) { parse(state, true); }
void BM_ParseArrayElementsFloor(benchmark::State& state) { parse(state, false); }
BENCHMARK(BM_ParseObjectKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseArrayElementsFloor)->Unit(benchmark::kMillisecond);

void BM_ParseMixedObject(benchmark::State& state) {
  parse_mixed(state, [](const std::string& input) { return util::parse_json(input).value(); });
}
// nlohmann's own reader into its default value type (members in key order): its ordered type,
// which ours reads into, checks every key against all before it and takes seconds here.
void BM_NlohmannParseMixedObject(benchmark::State& state) {
  parse_mixed(state, [](const std::string& input) { return nlohmann::json::parse(input); });
}
BENCHMARK(BM_ParseMixedObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseMixedObject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
