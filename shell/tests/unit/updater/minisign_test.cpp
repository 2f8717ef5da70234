/*
 * Tests verify_update, which checks a minisign signature over an update package against a
 * configured public key and against the version the endpoint announced. Keys and signatures come
 * from the test signer, so each test can sign for real and then change exactly one part. Malformed
 * keys and signatures are checked through verify_update, and also directly through
 * decode_public_key and decode_signature. check_signed_version is tested on its own for the rule
 * that the trusted comment's version field must match the announced one. A last test runs the
 * minisign tool, when it is installed, and its output must pass the same checks.
 */
#include "host/updater/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/updater/test_signer.hpp"

namespace host::updater {
namespace {

using updater_test::bytes_of;
using updater_test::sign;
using updater_test::sign_parts;
using updater_test::TestKey;
using updater_test::to_base64;

// The package includes control bytes, so the signed data is not plain text. The comment's version
// field matches the "0.3.0" passed to verify_update wherever success is expected.
const std::string kPackage = "package bytes \x01\x02\x03 of the new bundle";
const std::string kComment = "timestamp:1700000000\tfile:app.tar.gz\tversion:0.3.0";

class SignatureTest : public ::testing::Test {
 protected:
  // Each test gets a fresh random key pair and key id from generate.
  TestKey key = TestKey::generate();
};

TEST_F(SignatureTest, AcceptsBothAlgorithmsOverTheExactPackage) {
  // true selects the ED form, which signs a BLAKE2b digest of the package; false selects the Ed
  // form, which signs the bytes themselves. The trace labels follow those two ids.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::string signature = sign(key, bytes_of(kPackage), kComment, prehashed);
    EXPECT_TRUE(verify_update(key.public_key_setting(), signature, bytes_of(kPackage), "0.3.0").ok());

    std::string changed = kPackage;
    // Flipping the low bit of the last byte is a one-bit change. It must fail with the generic
    // verification error, not with a decoding error.
    changed.back() ^= 1;
    auto tampered = verify_update(key.public_key_setting(), signature, bytes_of(changed), "0.3.0");
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error(), kVerificationFailed);
  }
}

TEST_F(SignatureTest, AcceptsAnEmptyPackageSignedAsSuch) {
  // An empty span is signed and verified like any other message; verify_update gets the same empty
  // span.
  std::string signature = sign(key, {}, kComment);
  EXPECT_TRUE(verify_update(key.public_key_setting(), signature, {}, "0.3.0").ok());
}

TEST_F(SignatureTest, RejectsBrokenSignaturesAndForeignKeys) {
  // Each variant below copies the good parts and changes one field, so each case exercises a
  // single check.
  auto good = sign_parts(key, bytes_of(kPackage), kComment);
  TestKey other = TestKey::generate();

  auto comment_changed = good;
  comment_changed.trusted_comment = "timestamp:1700000000\tfile:app.tar.gz\tversion:0.4.0";
  auto global_changed = good;
  global_changed.global_signature[0] ^= 1;
  auto signature_changed = good;
  signature_changed.signature[10] ^= 1;
  auto other_id = good;
  other_id.key_id = other.id;
  auto signed_by_other = sign_parts(other, bytes_of(kPackage), kComment);
  signed_by_other.key_id = key.id;  // same id, wrong key: only the signature check can tell

  // A public key or key id that does not match is reported as kDifferentKey. Every other change
  // gives kVerificationFailed. That includes a changed trusted comment, which only the global
  // signature covers.
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string_view error;
  } cases[] = {
      {"another key", other.public_key_setting(), good.setting(), kDifferentKey},
      {"key id changed", key.public_key_setting(), other_id.setting(), kDifferentKey},
      {"trusted comment changed", key.public_key_setting(), comment_changed.setting(), kVerificationFailed},
      {"global signature changed", key.public_key_setting(), global_changed.setting(), kVerificationFailed},
      {"package signature changed", key.public_key_setting(), signature_changed.setting(), kVerificationFailed},
      {"same id, other secret", key.public_key_setting(), signed_by_other.setting(), kVerificationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_update(c.public_key, c.signature, bytes_of(kPackage), "0.3.0");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Every malformed input must be rejected with a decoding or algorithm error. Bad signatures are
// rebuilt line by line from a good file, so only one line is wrong at a time.
TEST(MinisignDecoding, ReportsMalformedKeysAndSignatures) {
  TestKey key = TestKey::generate();
  auto parts = sign_parts(key, bytes_of(kPackage), kComment);
  std::string file = parts.file();
  auto line = [&](int n) {
    std::istringstream in(file);
    std::string text;
    for (int i = 0; i <= n; ++i) std::getline(in, text);
    return text;
  };
  auto other_alg = parts;
  // EX is neither ED nor Ed, so this signature is well formed in every other respect but names an
  // unknown algorithm.
  other_alg.algorithm = "EX";
  std::string good_key = key.public_key_setting();

  // A key that is not Base64 gets kInvalidEncoding, while a signature that is not Base64 gets its
  // own message. Inner faults, such as a short line or a missing trusted comment prefix, share
  // kInvalidEncoding.
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string error;
  } cases[] = {
      {"key not Base64", "not base64!", parts.setting(), std::string(kInvalidEncoding)},
      {"key file of one line", to_base64("untrusted comment: only\n"), parts.setting(), std::string(kInvalidEncoding)},
      {"key line too short", to_base64("c\nRWQAAAA=\n"), parts.setting(), std::string(kInvalidEncoding)},
      {"key line not Base64", to_base64("c\n%%%%\n"), parts.setting(), std::string(kInvalidEncoding)},
      {"key algorithm unknown", to_base64(key.public_key_file("Xd")), parts.setting(),
       std::string(kUnsupportedAlgorithm)},
      {"signature not Base64", good_key, "&&& not base64 &&&",
       "The signature could not be decoded: it is not valid Base64 text"},
      {"signature of three lines", good_key, to_base64(line(0) + "\n" + line(1) + "\n" + line(2) + "\n"),
       std::string(kInvalidEncoding)},
      {"signature line too short", good_key,
       to_base64(line(0) + "\n" + to_base64("EDshort") + "\n" + line(2) + "\n" + line(3) + "\n"),
       std::string(kInvalidEncoding)},
      {"signature algorithm unknown", good_key, other_alg.setting(), std::string(kUnsupportedAlgorithm)},
      {"no trusted comment prefix", good_key, to_base64(line(0) + "\n" + line(1) + "\ncomment: x\n" + line(3) + "\n"),
       std::string(kInvalidEncoding)},
      {"global signature too short", good_key,
       to_base64(line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + to_base64("short") + "\n"),
       std::string(kInvalidEncoding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_update(c.public_key, c.signature, bytes_of(kPackage), "0.3.0");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The public key's algorithm id may be ED as well as Ed, and lines may end in CR LF. The decoded
// key, key id and trusted comment must come out exactly as signed, with no CR left on the comment.
TEST(MinisignDecoding, AcceptsAKeyMarkedWithACapitalSecondLetterAndCrLfLines) {
  TestKey key = TestKey::generate();
  auto decoded = decode_public_key(to_base64(key.public_key_file("ED")));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->key, key.public_key);
  EXPECT_EQ(decoded->key_id, key.id);

  auto parts = sign_parts(key, bytes_of(kPackage), kComment);
  std::string crlf;
  // Every LF, including the last one, becomes CR LF.
  for (char c : parts.file()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto signature = decode_signature(to_base64(crlf));
  ASSERT_TRUE(signature.ok()) << signature.error();
  EXPECT_EQ(signature->trusted_comment, kComment);
  // sign_parts defaults to the ED form, so the decoded signature must report itself as prehashed.
  EXPECT_TRUE(signature->prehashed);
}

// A comment that is empty or has no version field is accepted. When a version field is present, it
// must equal the announced version. Both sides are compared as semantic versions after their
// leading v letters are dropped, with build metadata counted and case kept. When either side does
// not parse, the two texts are compared exactly as written.
TEST(SignedVersion, MustNameTheAnnouncedVersion) {
  struct Case {
    std::string comment;
    std::string announced;
    bool accepted;
  } cases[] = {
      {"timestamp:1\tversion:0.3.0", "0.3.0", true},
      {"version:v0.3.0", "0.3.0", true},
      {"version:vv0.3.0\tfile:x", "v0.3.0", true},
      {"timestamp:1\tfile:app.tar.gz", "0.3.0", true},  // no version field
      {"", "0.3.0", true},
      {"version:0.3.0+build.1", "0.3.0+build.1", true},
      {"version:0.3.0+build.1", "0.3.0+build.2", false},
      {"version:0.3.0", "0.3.0+build.2", false},
      {"version:0.3.0-beta.1", "0.3.0", false},
      {"version:0.4.0", "0.3.0", false},
      {"version:0.3.0\tversion:0.4.0", "0.3.0", true},  // the first field decides
      {"version:0.4.0\tversion:0.3.0", "0.3.0", false},
      {"versions:0.4.0\tversion:0.3.0", "0.3.0", true},  // "versions:" is not the field
      {"version:nightly", "nightly", true},              // not semantic: compared as text
      {"version:nightly", "Nightly", false},
      {"version:v1", "1", false},  // one side unparsable: the texts as they stand
      {"version:", "0.3.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " vs " + c.announced);
    auto result = check_signed_version(c.comment, c.announced);
    EXPECT_EQ(result.ok(), c.accepted);
  }
}

TEST(SignedVersion, NamesBothVersionsWhenTheyDiffer) {
  // The message quotes the signed version as written, with its v, next to the announced version.
  auto result = check_signed_version("timestamp:1\tversion:v0.4.0", "0.3.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "The update was signed for version v0.4.0 but the update endpoint announced version 0.3.0. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

// Signatures made by the reference tool must pass, and the same files changed must not.
TEST(MinisignInterop, AcceptsSignaturesOfTheMinisignTool) {
  // command -v exits non-zero when minisign is absent, and the test is then skipped rather than
  // failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the directory it
  // created.
  char pattern[] = "/tmp/quillet-minisign-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path dir(pattern);
  std::string d = dir.string();
  { std::ofstream(dir / "pkg.tar.gz", std::ios::binary) << kPackage; }
  // -G makes a key pair, and -W leaves the secret key without a password, so signing below needs
  // no input.
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1").c_str()), 0);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The .pub file is the whole two-line key file, Base64-encoded in the same form as
  // public_key_setting.
  std::string key = to_base64(read(dir / "k.pub"));
  // -l: the legacy form that signs the bytes themselves; without it the package is prehashed.
  for (std::string flags : {"", "-l"}) {
    SCOPED_TRACE("flags: " + flags);
    // -t sets the trusted comment to the version field alone, and reading from /dev/null keeps the
    // tool from waiting on the terminal.
    std::string cmd = "minisign -S " + flags + " -s " + d + "/k.key -m " + d + "/pkg.tar.gz -t 'version:0.3.0' " +
                      "</dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string signature = to_base64(read(dir / "pkg.tar.gz.minisig"));
    auto good = verify_update(key, signature, bytes_of(kPackage), "0.3.0");
    EXPECT_TRUE(good.ok()) << good.error();
    // This is the same valid signature, but its trusted comment names 0.3.0 while 0.3.1 is
    // announced, so it must be refused.
    auto wrong_version = verify_update(key, signature, bytes_of(kPackage), "0.3.1");
    EXPECT_FALSE(wrong_version.ok());
    std::string changed = kPackage + "!";
    auto tampered = verify_update(key, signature, bytes_of(changed), "0.3.0");
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error(), kVerificationFailed);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host::updater
