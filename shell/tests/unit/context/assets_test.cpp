/*
 * Checks the page built into the program through embedded_assets(), and BrotliAssetSource over
 * small tables made here with the brotli encoder. read_file loads the generated page that the
 * embedded copy must match byte for byte. compress makes the streams for the custom tables, and
 * as_text turns decoded bytes into a string for comparison. The tests cover exact key lookup, a
 * new buffer for each get, the stored stream that iterate returns, empty policy hashes, and
 * streams that fail to decode.
 */
#include "context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/brotli_asset_source.hpp"

namespace context {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // This is EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. An unreadable file gives an empty result, which the page test rejects with its
  // ASSERT_FALSE.
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(std::string_view text) {
  // The encoder's worst-case size plus a margin; size goes in as the capacity and comes back as
  // the number of bytes written.
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // Quality 5 and a 22-bit window, the same window the header check expects of the embedded
  // stream.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedAssets, PageIsTheSubstitutedPageByteForByte) {
  Bytes expected = read_file(QUILLET_GENERATED_PAGE);
  ASSERT_FALSE(expected.empty());
  auto page = embedded_assets()->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, expected);
  // The placeholder must not survive in the generated page.
  EXPECT_EQ(as_text(*page).find("@@PRODUCTION_HOST@@"), std::string::npos);
}

TEST(EmbeddedAssets, EveryGetDecodesIntoAFreshBuffer) {
  auto assets = embedded_assets();
  auto first = assets->get("/index.html");
  ASSERT_TRUE(first.has_value());
  Bytes original = *first;
  (*first)[0] ^= 0xff;  // a caller owns its buffer and may change it
  auto second = assets->get("/index.html");
  ASSERT_TRUE(second.has_value());
  // Different data pointers show that the two results do not share storage.
  EXPECT_NE(first->data(), second->data());
  EXPECT_EQ(*second, original);
}

TEST(EmbeddedAssets, OnlyTheWholeKeyFindsThePage) {
  auto assets = embedded_assets();
  // Lookup is exact: no prefix, letter case, trailing slash, doubled slash or query variant
  // matches.
  for (std::string_view key : {"/", "", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "//index.html",
                               "/index.html?x=1", "/other.js"}) {
    EXPECT_FALSE(assets->get(key).has_value()) << "key '" << key << "'";
  }
}

TEST(EmbeddedAssets, IterateListsTheOnePageWithItsStoredStream) {
  auto assets = embedded_assets();
  auto entries = assets->iterate();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  auto decoded = brotli_decode(entries[0].second);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, read_file(QUILLET_GENERATED_PAGE));
  // The stored stream must be smaller than the page it decodes to, which shows that it is
  // compressed.
  EXPECT_LT(entries[0].second.size(), decoded->size());
  // Stream header (RFC 7932 WBITS): low bit set, next three bits 5, i.e. a 22-bit window.
  EXPECT_EQ(entries[0].second[0] & 0x0f, 0x0b);
}

TEST(EmbeddedAssets, NoPolicyHashesForAnyPage) {
  auto assets = embedded_assets();
  for (std::string_view key : {"/index.html", "index.html", "", "/missing"})
    EXPECT_TRUE(assets->policy_hashes(key).empty()) << "key '" << key << "'";
}

// A source over a table of its own: damaged streams and a second key.
class CustomTable : public ::testing::Test {
 protected:
  static constexpr std::string_view kPage = "<!doctype html><p>page</p>";
  static constexpr std::string_view kScript = "console.log('script');";

  Bytes page_ = compress(kPage);
  Bytes script_ = compress(kScript);

  // Puts one stream under the key "/a" in a fresh source and looks up key, which defaults to that
  // same key.
  static std::optional<Bytes> get_from(const Bytes& stream, std::string_view key = "/a") {
    std::array<embedded::StoredAsset, 1> table{{{"/a", stream}}};
    return BrotliAssetSource(table).get(key);
  }
};

TEST_F(CustomTable, EachKeyDecodesItsOwnStream) {
  std::array<embedded::StoredAsset, 2> table{{{"/index.html", page_}, {"/app.js", script_}}};
  BrotliAssetSource source(table);
  EXPECT_EQ(as_text(source.get("/index.html").value()), kPage);
  EXPECT_EQ(as_text(source.get("/app.js").value()), kScript);
  // "/app" is a prefix of "/app.js" and still finds nothing.
  EXPECT_FALSE(source.get("/app").has_value());
}

TEST_F(CustomTable, ValidStreamDecodes) { EXPECT_EQ(as_text(get_from(page_).value()), kPage); }

TEST_F(CustomTable, StreamThatDoesNotDecodeGivesNone) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  Bytes truncated(page_.begin(), page_.begin() + static_cast<long>(page_.size() / 2));
  Bytes trailing = page_;
  // A complete stream with one extra byte after it must also give none, not the decoded text.
  trailing.push_back(0x00);
  Bytes garbage(64, 0xff);
  std::vector<Case> cases{{"empty", {}}, {"truncated", truncated}, {"trailing byte", trailing}, {"garbage", garbage}};
  for (const Case& c : cases) EXPECT_FALSE(get_from(c.stream).has_value()) << c.name;
}

TEST_F(CustomTable, OutputMuchLargerThanTheStreamDecodesWhole) {
  // Highly compressible input forces several rounds of output growth.
  std::string big(200000, 'q');
  Bytes stream = compress(big);
  // 200000 equal letters must compress more than a hundredfold, to fewer than 2000 bytes.
  ASSERT_LT(stream.size() * 100, big.size());
  auto decoded = get_from(stream);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(as_text(*decoded), big);
}

TEST_F(CustomTable, PolicyHashesStayEmpty) {
  std::array<embedded::StoredAsset, 1> table{{{"/index.html", page_}}};
  EXPECT_TRUE(BrotliAssetSource(table).policy_hashes("/index.html").empty());
}

}  // namespace
}  // namespace context
