// Reading a JSON object of 100,000 keys against its floor: an array of 100,000 strings of the
// same byte size, read by the same reader. The object costs a key to read and a repeated-key
// check per member on top of what an element costs; the ratio shows whether that check stays
// constant per key.

#include <benchmark/benchmark.h>

#include <cstdio>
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

void BM_ParseObjectKeys(benchmark::State& state) { parse(state, true); }
void BM_ParseArrayElementsFloor(benchmark::State& state) { parse(state, false); }
BENCHMARK(BM_ParseObjectKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseArrayElementsFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
