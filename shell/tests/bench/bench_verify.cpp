// Verifying a 200 MB prehashed ("ED") update package held in memory, as an install does between
// download and unpacking, beside its floor on the same bytes: the fewest libsodium calls that
// make the same checks (BLAKE2b-512 of the package, Ed25519 over the digest and over the
// signature with its trusted comment). Neither reads a file, so what a file system costs to
// read or map does not enter the comparison.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/updater/minisign.hpp"
#include "unit/updater/test_signer.hpp"

namespace {

constexpr std::size_t kPackageBytes = 200u * 1024 * 1024;

struct Fixture {
  std::vector<std::uint8_t> package;
  updater_test::TestKey key;
  updater_test::SignatureParts parts;
  std::string public_key;  // as the build carries it
  std::string signature;   // as the manifest carries it

  Fixture() : package(kPackageBytes), key(updater_test::TestKey::generate()) {
    randombytes_buf(package.data(), package.size());
    parts = updater_test::sign_parts(key, package, "timestamp:0\tfile:pkg.tar.gz\tversion:0.3.0", true);
    public_key = key.public_key_setting();
    signature = parts.setting();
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

void BM_FewestCallsVerifyFloor(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::uint8_t> global(f.parts.signature.begin(), f.parts.signature.end());
  global.insert(global.end(), f.parts.trusted_comment.begin(), f.parts.trusted_comment.end());
  for (auto _ : state) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, f.package.data(), f.package.size(), nullptr, 0);
    bool valid =
        crypto_sign_verify_detached(f.parts.signature.data(), digest, sizeof digest, f.key.public_key.data()) == 0 &&
        crypto_sign_verify_detached(f.parts.global_signature.data(), global.data(), global.size(),
                                    f.key.public_key.data()) == 0;
    if (!valid) state.SkipWithError("the floor's signature check failed");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}
BENCHMARK(BM_FewestCallsVerifyFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
