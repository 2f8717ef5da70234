// Minisign public keys and signatures. Fields separated by a zero byte: the public key (Base64),
// the signature (Base64), the announced version, and the package (the rest). Decoding never
// reads past its input, and a package that verifies stops verifying once any byte of it changes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "host/updater/minisign.hpp"

using namespace host::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = fuzz::split_fields(fuzz::as_text(data, size), '\0', 4);
  std::string_view key_text = fields[0], signature_text = fields[1], version = fields[2];
  std::vector<std::uint8_t> package(fields[3].begin(), fields[3].end());

  // Each decoder on its own also sees the whole input, zero bytes and all.
  (void)decode_public_key(fuzz::as_text(data, size));
  (void)decode_signature(fuzz::as_text(data, size));

  auto verified = verify_update(key_text, signature_text, package, version);
  if (!verified) return 0;

  auto key = decode_public_key(key_text);
  auto signature = decode_signature(signature_text);
  FUZZ_REQUIRE(key.ok() && signature.ok());
  FUZZ_REQUIRE(check_signed_version(signature->trusted_comment, version).ok());
  auto refused = [&] {
    auto result = verify_package(key.value(), signature.value(), package);
    return !result && result.error() == kVerificationFailed;
  };
  // One flipped bit anywhere, or one byte more, and the signature no longer covers the package.
  std::size_t where = package.empty() ? 0 : data[0] % package.size();
  if (!package.empty()) {
    package[where] ^= 0x01;
    FUZZ_REQUIRE(refused());
    package[where] ^= 0x01;
  }
  package.push_back(0);
  FUZZ_REQUIRE(refused());
  return 0;
}
