// Verifying a 200 MB prehashed ("ED") update package, as an install does between download and
// unpacking. The package, its signature and the key are also left in
// $TMPDIR/quillet-bench-verify/ so that `minisign -Vm pkg.tar.gz -p key.pub` can time the same file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/updater/minisign.hpp"
#include "unit/updater/test_signer.hpp"

namespace {

constexpr std::size_t kPackageBytes = 200u * 1024 * 1024;

struct Fixture {
  std::vector<std::uint8_t> package;
  std::string public_key;
  std::string signature;

  Fixture() : package(kPackageBytes) {
    randombytes_buf(package.data(), package.size());
    auto key = updater_test::TestKey::generate();
    auto parts = updater_test::sign_parts(key, package, "timestamp:0\tfile:pkg.tar.gz\tversion:0.3.0", true);
    public_key = key.public_key_setting();
    signature = parts.setting();

    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec) / "quillet-bench-verify";
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "pkg.tar.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    std::ofstream(dir / "pkg.tar.gz.minisig") << parts.file();
    std::ofstream(dir / "key.pub") << key.public_key_file();
    std::fprintf(stderr, "compare: minisign -V -p %s/key.pub -m %s/pkg.tar.gz\n", dir.c_str(), dir.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyPrehashedPackage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = host::updater::verify_update(f.public_key, f.signature, f.package, "0.3.0");
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}
BENCHMARK(BM_VerifyPrehashedPackage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
