/*
 * Checks an update package against a minisign public key and detached signature, using libsodium.
 * Both inputs arrive as Base64 of a whole minisign file. Decoding yields the file's text, split
 * into lines, and the second line is itself Base64 of an algorithm tag, an 8-byte key id and the
 * key or signature. verify_package compares the key ids, verifies the Ed25519 signature over the
 * package (or over its BLAKE2b hash for "ED"), then verifies the global signature over the
 * signature plus the trusted comment. check_signed_version then matches the comment's version
 * field to the announced version. verify_update runs these steps in that order and stops at the
 * first failure.
 */
#include "host/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "context/semver.hpp"

namespace host::updater {
namespace {

// Two tag bytes, an 8-byte key id and a 32-byte Ed25519 public key: 42 decoded bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// The same tag and key id, followed by a 64-byte signature: 74 decoded bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Hashing in slices keeps the hash streamed however the package is held.
constexpr std::size_t kHashSlice = 1 << 20;

// sodium_init runs once, on the first call, through the function-local static. Later calls return
// the stored outcome, including a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Base64 yields at most 3 bytes per 4 characters, and the +3 covers an unpadded final group.
  // E.g. a 56-character key line gets a 45-byte buffer for its 42 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // `length` holds the number of bytes actually written, so the buffer's spare room is dropped.
  out.resize(length);
  return out;
}

// The lines of a minisign file; a trailing carriage return (files written on Windows) is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // An empty text gives no lines. A final newline adds no empty line, because the loop ends once
  // the text is used up.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line that decodes to the wrong length is rejected like bad Base64, so the fixed offsets that
// callers read stay within the bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != expected_size) return std::nullopt;
  return bytes;
}

// Removes every leading 'v', as the manifest parser does.
std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace

// The first line (the untrusted comment) is never read. From the second line, bytes 0–1 are the
// tag, 2–9 the key id and 10–41 the key.
util::Result<PublicKey> decode_public_key(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return util::fail(std::string(kInvalidEncoding));
  std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return util::fail(std::string(kInvalidEncoding));
  auto bytes = decode_line(lines[1], kKeyBytes);
  if (!bytes) return util::fail(std::string(kInvalidEncoding));
  // Both "Ed" and "ED" are accepted as key tags.
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return util::fail(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

util::Result<Signature> decode_signature(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return util::fail("The signature could not be decoded: it is not valid Base64 text");
  std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = split_lines(file_text);
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // global signature.
  if (lines.size() < 4) return util::fail(std::string(kInvalidEncoding));
  auto bytes = decode_line(lines[1], kSignatureBytes);
  if (!bytes) return util::fail(std::string(kInvalidEncoding));
  Signature sig;
  // With "Ed" the signature covers the package bytes directly; with "ED" it covers their hash. Any
  // other tag is rejected.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return util::fail(std::string(kUnsupportedAlgorithm));
  }
  std::copy_n(bytes->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(bytes->begin() + 10, sig.signature.size(), sig.signature.begin());
  // The rest of the third line after the prefix is kept as text, both for the global signature and
  // for the version check.
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return util::fail(std::string(kInvalidEncoding));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  auto global = decode_line(lines[3], sig.global_signature.size());
  if (!global) return util::fail(std::string(kInvalidEncoding));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

util::Result<void> verify_package(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> package) {
  // Key ids are compared with sodium_memcmp, and a mismatch fails before any signature work.
  if (!sodium_ready()) return util::fail("the signature library could not be initialised");
  if (sodium_memcmp(key.key_id.data(), signature.key_id.data(), key.key_id.size()) != 0)
    return util::fail(std::string(kDifferentKey));

  bool package_ok;
  if (signature.prehashed) {
    // For "ED", the package is hashed unkeyed into a 64-byte BLAKE2b digest, fed in slices: a 2.5
    // MiB package goes in as 1, 1 and 0.5 MiB. An empty package skips the loop.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    for (std::size_t offset = 0; offset < package.size(); offset += kHashSlice) {
      std::size_t n = std::min(kHashSlice, package.size() - offset);
      crypto_generichash_update(&state, package.data() + offset, n);
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    package_ok =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    package_ok =
        crypto_sign_verify_detached(signature.signature.data(), package.data(), package.size(), key.key.data()) == 0;
  }
  if (!package_ok) return util::fail(std::string(kVerificationFailed));

  // The global signature covers the 64 signature bytes followed by the trusted comment. A comment
  // changed after signing therefore fails here, even when the package signature holds.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return util::fail(std::string(kVerificationFailed));
  return {};
}

// Splits the comment at tabs and takes the first field that starts with "version:", e.g.
// "timestamp:1\tversion:v1.2.0" yields "v1.2.0".
util::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  while (true) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kField)) {
      signed_version = field.substr(kField.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // A comment with no version field passes this check.
  if (!signed_version) return {};

  auto signed_parsed = context::parse_version(strip_leading_v(*signed_version));
  auto announced_parsed = context::parse_version(strip_leading_v(announced_version));
  // When both sides parse, they are compared as versions with leading v's dropped, so "v1.2.0"
  // matches "1.2.0". Otherwise the raw texts must be identical.
  bool equal =
      signed_parsed && announced_parsed ? *signed_parsed == *announced_parsed : *signed_version == announced_version;
  if (equal) return {};
  return util::fail("The update was signed for version " + std::string(*signed_version) +
                    " but the update endpoint announced version " + std::string(announced_version) +
                    ". The endpoint response may have been tampered with to force installing a different release.");
}

util::Result<void> verify_update(std::string_view public_key_base64, std::string_view signature_base64,
                                 std::span<const std::uint8_t> package, std::string_view announced_version) {
  // The version check comes last, so the trusted comment it reads has already passed the global
  // signature.
  auto key = decode_public_key(public_key_base64);
  if (!key) return util::fail(key.error());
  auto signature = decode_signature(signature_base64);
  if (!signature) return util::fail(signature.error());
  if (auto verified = verify_package(key.value(), signature.value(), package); !verified) return verified;
  return check_signed_version(signature->trusted_comment, announced_version);
}

}  // namespace host::updater
