#pragma once
// Detached signatures in the minisign format: the public key that the build carries, the
// signature that the manifest carries, and the check of a package against both.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace host::updater {

inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the package
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is Base64 of the two-line public-key file.
util::Result<PublicKey> decode_public_key(std::string_view text);
// `text` is Base64 of the four-line signature file.
util::Result<Signature> decode_signature(std::string_view text);

// Key id, package signature and global signature. Reads `package` once.
util::Result<void> verify_package(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> package);

// The "version:" field of a verified trusted comment must name the announced version.
util::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version);

// All of the above, in order: decoding, signatures, then the signed version.
util::Result<void> verify_update(std::string_view public_key_base64, std::string_view signature_base64,
                                 std::span<const std::uint8_t> package, std::string_view announced_version);

}  // namespace host::updater
