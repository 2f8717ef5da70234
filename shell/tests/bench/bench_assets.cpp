// Decoding the setup page from the embedded assets, as the page's scheme handler does on every
// request (the page is stored Brotli-compressed and decoded per request). No floor: an absolute
// figure per request.

#include <benchmark/benchmark.h>

#include "context/assets.hpp"

namespace {

void BM_DecodePageAsset(benchmark::State& state) {
  auto assets = context::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = assets->get("/index.html");
    if (!page) {
      state.SkipWithError("the page asset did not decode");
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodePageAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
