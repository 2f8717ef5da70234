/*
 * Builds minisign-format keys and signatures with libsodium. TestKey holds a random Ed25519 key
 * pair and an 8-byte key id, and writes the public-key file. SignatureParts holds each field of a
 * signature file and writes the file out, and sign_parts fills those fields for a given package. A
 * setting is the Base64 of a whole file, which is the form verify_update takes for both the key
 * and the signature.
 */
#pragma once
// Test-only minisign keys and signatures, made with libsodium at run time, so that tests can
// sign packages the way a release would and then break them on purpose.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater_test {

inline std::string to_base64(std::span<const std::uint8_t> bytes) {
  // ENCODED_LEN counts the terminating NUL, so the string is one byte longer than the encoded text
  // until the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string to_base64(std::string_view text) {
  return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The span views the string's bytes in place, so the string must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  // sodium_init must succeed before other libsodium calls; only a negative result is an error, so
  // calling it again for each key is fine.
  static TestKey generate() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    TestKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.id.data(), key.id.size());
    return key;
  }

  // The two-line public-key file; `algorithm` lets tests write other ids.
  std::string public_key_file(std::string_view algorithm = "Ed") const {
    // Line two is the Base64 of the two-byte algorithm id, then the key id, then the public key: 2
    // + 8 + 32 = 42 bytes.
    std::vector<std::uint8_t> raw(algorithm.begin(), algorithm.end());
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), public_key.begin(), public_key.end());
    return "untrusted comment: minisign public key for tests\n" + to_base64(raw) + "\n";
  }
  // What the configuration carries: Base64 of the file (152 characters).
  std::string public_key_setting() const { return to_base64(public_key_file()); }

  // A detached signature is the 64 signature bytes alone, without the message.
  std::array<std::uint8_t, 64> sign_bytes(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
  }
};

struct SignatureParts {
  std::string algorithm = "ED";  // or "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // Line two joins the algorithm id, key id and package signature. The trusted comment follows its
  // prefix as plain text, and the last line is the Base64 of the global signature alone.
  std::string file() const {
    std::vector<std::uint8_t> line2(algorithm.begin(), algorithm.end());
    line2.insert(line2.end(), key_id.begin(), key_id.end());
    line2.insert(line2.end(), signature.begin(), signature.end());
    return "untrusted comment: signature from a test key\n" + to_base64(line2) +
           "\ntrusted comment: " + trusted_comment + "\n" + to_base64(global_signature) + "\n";
  }
  // What the manifest carries: Base64 of the file.
  std::string setting() const { return to_base64(file()); }
};

inline SignatureParts sign_parts(const TestKey& key, std::span<const std::uint8_t> package,
                                 const std::string& trusted_comment, bool prehashed = true) {
  SignatureParts parts;
  // ED signs a 64-byte BLAKE2b digest of the package, since crypto_generichash_BYTES_MAX is used
  // as the digest size; Ed signs the package bytes directly.
  parts.algorithm = prehashed ? "ED" : "Ed";
  parts.key_id = key.id;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    parts.signature = key.sign_bytes(digest);
  } else {
    parts.signature = key.sign_bytes(package);
  }
  parts.trusted_comment = trusted_comment;
  // The global signature covers the package signature followed by the trusted comment, so changing
  // either one breaks it.
  std::vector<std::uint8_t> global(parts.signature.begin(), parts.signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  parts.global_signature = key.sign_bytes(global);
  return parts;
}

inline std::string sign(const TestKey& key, std::span<const std::uint8_t> package, const std::string& trusted_comment,
                        bool prehashed = true) {
  return sign_parts(key, package, trusted_comment, prehashed).setting();
}

}  // namespace updater_test
