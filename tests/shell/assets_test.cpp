// Serving the embedded pages: the lookup with its fallbacks, MIME types, Brotli bodies, and
// the table that the generator made from the tests' own pages.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "shell/assets.h"

namespace tessera::config {
// Gives the table that the generator built from tests/shell/pages; the GeneratedAssetTable tests
// check it against those files.
const shell::AssetTable& test_assets();
}

namespace {

using namespace tessera::shell;
namespace fs = std::filesystem;

// Compresses at quality 9 in text mode into a buffer sized by the encoder's worst-case bound plus
// 16 spare bytes. BrotliEncoderCompress sets size to the bytes it actually wrote, and the resize
// keeps only those. A failed compression is recorded as a test failure, not thrown.
std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table in the generator's form: keys sorted, one body shared by two keys.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> files;
  // Owns the compressed bytes; entries hold raw pointers into these strings, so they must stay
  // unchanged for as long as the table is used.
  std::vector<std::string> bodies;
  std::vector<AssetEntry> entries;
  AssetTable table;
  Fixture() {
    // Listed in byte order: "/ü dir" sorts last because ü begins with the byte 0xC3 in UTF-8,
    // above every ASCII character. The two not-found keys carry the same text.
    files = {
        {"/404.html", "not found page"},
        {"/_not-found.html", "not found page"},
        {"/assets/app-1a2b.js", "console.log(1)"},
        {"/docs/index.html", "docs index"},
        {"/index.html", "main page"},
        {"/preview.html", "preview page"},
        {"/ü dir/a #1.txt", "special"},
    };
    bodies.reserve(files.size());
    for (const auto& [key, body] : files) bodies.push_back(brotli(body));
    // The pointers are taken only after every body is in place, so no later push_back can move a
    // buffer that an entry points into.
    for (size_t i = 0; i < files.size(); ++i)
      entries.push_back({files[i].first, reinterpret_cast<const unsigned char*>(bodies[i].data()),
                         bodies[i].size()});
    table.entries = entries;
  }
};

TEST(AssetServing, PathsFindTheirFiles) {
  Fixture f;
  // An empty path or / gives /index.html. A name without an extension also finds name.html or
  // name/index.html (/preview, /docs). Backslashes and %2F count as slashes, and %XX escapes are
  // decoded before the lookup. Anything unmatched, including a different case, a .htm suffix or a
  // malformed %zz escape, gets the main page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "main page"},
      {"", "main page"},
      {"/index.html", "main page"},
      {"/preview", "preview page"},
      {"/preview/", "preview page"},
      {"/preview.html", "preview page"},
      {"/docs", "docs index"},
      {"/docs/", "docs index"},
      {"/assets/app-1a2b.js", "console.log(1)"},
      {"/assets\\app-1a2b.js", "console.log(1)"},
      {"/assets%2Fapp-1a2b.js", "console.log(1)"},
      {"/%C3%BC%20dir/a%20%231.txt", "special"},
      {"/404.html", "not found page"},
      // names that match nothing fall back to the main page, not to the not-found page
      {"/nothing", "main page"},
      {"/preview.htm", "main page"},
      {"/PREVIEW", "main page"},
      {"/assets/", "main page"},
      {"/%zz", "main page"},
  };
  for (const auto& [path, body] : cases) {
    auto served = serve_asset(f.table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, body) << path;
  }
}

TEST(AssetServing, KeyForm) {
  // Forms the key without a lookup: / becomes /index.html, a trailing slash is dropped, %2F and
  // backslashes become slashes, and a missing leading slash is added. A % that is not followed by
  // two hex digits is kept as it is, so /100% stays /100%.
  EXPECT_EQ(asset_key_for_path("/"), "/index.html");
  EXPECT_EQ(asset_key_for_path("/a/b/"), "/a/b");
  EXPECT_EQ(asset_key_for_path("/a%2Fb"), "/a/b");
  EXPECT_EQ(asset_key_for_path("a\\b"), "/a/b");
  EXPECT_EQ(asset_key_for_path("/100%"), "/100%");
}

TEST(AssetServing, MimeTypesByExtension) {
  // Extensions match whatever their case (.MJS), and a dot in a folder name does not count, so
  // /a.b/LICENSE is still octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/a/x.js", "text/javascript"},
      {"/a/x.MJS", "text/javascript"},
      {"/a/x.css", "text/css"},
      {"/a/x.json", "application/json"},
      {"/a/x.woff2", "font/woff2"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/a/x.svg", "image/svg+xml"},
      {"/a/x.png", "image/png"},
      {"/a/LICENSE", "application/octet-stream"},
      {"/a.b/LICENSE", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for(name), mime) << name;
  Fixture f;
  // The type comes from the key that was resolved, /preview.html, not from the extensionless
  // request.
  EXPECT_EQ(serve_asset(f.table, "/preview")->mime, "text/html");
}

TEST(AssetServing, CorruptOrTruncatedBodyIsRefused) {
  // The 5003 bytes compress to a short stream. Half of that stream, and bytes that are not Brotli
  // at all, must each give no result at all rather than partial output.
  std::string good = brotli(std::string(5000, 'x') + "end");
  auto ok = brotli_decompress(reinterpret_cast<const unsigned char*>(good.data()), good.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 5003u);
  std::string cut = good.substr(0, good.size() / 2);
  EXPECT_FALSE(brotli_decompress(reinterpret_cast<const unsigned char*>(cut.data()), cut.size()));
  std::string junk = "\xff\xff\xff\xff not brotli";
  EXPECT_FALSE(brotli_decompress(reinterpret_cast<const unsigned char*>(junk.data()), junk.size()));
}

TEST(AssetServing, MissingMainPageIsAFailure) {
  AssetTable empty;
  // With no /index.html to fall back to, serving fails.
  EXPECT_FALSE(serve_asset(empty, "/"));
}

// The table generated from tests/shell/pages at build time.
TEST(GeneratedAssetTable, HoldsEveryFileUnderItsPath) {
  // The keys must be sorted. Every regular file under the pages folder must be served by its
  // relative path with a leading slash, with the same bytes once decompressed. The entry count
  // must equal the file count, so the table holds no extra entries.
  const AssetTable& t = tessera::config::test_assets();
  std::vector<std::string> keys;
  for (const auto& e : t.entries) keys.emplace_back(e.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const fs::path pages = fs::path(TESSERA_SOURCE_DIR) / "tests/shell/pages";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(pages)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(entry.path(), pages).generic_string();
    auto served = serve_asset(t, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->body, shell_test::read_text(entry.path())) << key;
  }
  EXPECT_EQ(t.entries.size(), files);
  // A percent-encoded request for a name with spaces, ü and # reaches the same entry that the raw
  // key does.
  EXPECT_EQ(serve_asset(t, "/dir%20with%20space/%C3%BC%20%231.txt")->body, "spaced\n");
}

TEST(GeneratedAssetTable, CarriesTheHashOfEachScript) {
  const AssetTable& t = tessera::config::test_assets();
  ASSERT_EQ(t.script_hashes.size(), 1u);  // app.js
  const std::string js = serve_asset(t, "/app.js")->body;
  // The expected value is the SHA-256 of the decompressed script, encoded as padded standard
  // base64 and wrapped as 'sha256-…' in single quotes. A 32-byte digest gives 44 characters plus
  // the terminator, well inside the 64-byte buffer.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(t.script_hashes[0], std::string("'sha256-") + b64 + "'");
}

}  // namespace
