// The generated asset tables (the sample fixture's and the product's) against
// the folders they were generated from, and the serving rule over them.
#include "main/frontend_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "main/frontend_files.hpp"

namespace quarvel {

namespace frontend_sample {
// Declared here so the sample table can be named beside the product's embedded_frontend table.
const AssetTable& asset_table();
}

namespace {

namespace fs = std::filesystem;

// One parameter row: a display name, the accessor of a generated table, and the folder that table
// must mirror.
struct GeneratedTable {
  const char* name;
  const AssetTable& (*table)();
  fs::path folder;
};

// Lets gtest print a row by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const GeneratedTable& table) { return out << table.name; }

class GeneratedTableTest : public testing::TestWithParam<GeneratedTable> {};

TEST_P(GeneratedTableTest, HoldsEveryFileUnderItsSlashPathAndRoundTrips) {
  const AssetTable& table = GetParam().table();
  // files_below yields "/"-prefixed generic paths in std::map order, e.g. "/assets/a b.css" before
  // "/index.html".
  const auto files = test::files_below(GetParam().folder);

  std::vector<std::string> expected_paths;
  for (const auto& [path, file] : files) expected_paths.push_back(path);
  std::vector<std::string> table_paths;
  // The vectors are compared element by element, so the table must list exactly these paths in
  // byte order, none missing or extra.
  for (const EmbeddedAsset& entry : table.entries) table_paths.emplace_back(entry.path);
  EXPECT_EQ(table_paths, expected_paths);  // std::map order is byte order too

  for (const auto& [path, file] : files) {
    // The lookup must yield the file's exact bytes, even though each entry also holds a brotli
    // form.
    auto content = find_asset(table, path);
    ASSERT_TRUE(content.has_value()) << path;
    EXPECT_EQ(*content, test::read_file(file)) << path;
  }
  for (const EmbeddedAsset& entry : table.entries) {
    // WBITS in the stream header: a set first bit and 5 in the next three bits is a 22-bit window.
    ASSERT_FALSE(entry.brotli.empty()) << entry.path;
    // 0x0B is 1011 in binary: bit 0 set, and bits 1 to 3 read as 101, which is 5.
    EXPECT_EQ(static_cast<unsigned char>(entry.brotli[0]) & 0x0F, 0x0B) << entry.path;
  }
}

TEST_P(GeneratedTableTest, HasOneSortedHashPerScriptFile) {
  const AssetTable& table = GetParam().table();
  std::vector<std::string> expected;
  for (const auto& [path, file] : test::files_below(GetParam().folder)) {
    // Only .js and .mjs files get a hash, taken over the file's bytes as they are on disk.
    if (path.ends_with(".js") || path.ends_with(".mjs")) expected.push_back(test::sha256_source(test::read_file(file)));
  }
  // Sorted so the comparison below requires the table's hash list to be sorted as well.
  std::ranges::sort(expected);
  // Both folders must hold at least one script, or an empty hash list would pass the equality.
  ASSERT_FALSE(expected.empty());

  const std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(actual, expected);
  // 53 characters: "'sha256-" is 8, the base64 of a 32-byte digest is 44, and the closing quote is
  // 1.
  for (const std::string& hash : actual) EXPECT_EQ(hash.size(), 53u) << hash;
}

// Each row runs both TEST_P cases; the lambda names instances after the row, so they show as
// .../sample and .../product.
INSTANTIATE_TEST_SUITE_P(Tables, GeneratedTableTest,
                         testing::Values(GeneratedTable{"sample", &frontend_sample::asset_table,
                                                        QUARVEL_SAMPLE_FRONTEND_DIR},
                                         GeneratedTable{"product", &embedded_frontend::asset_table,
                                                        QUARVEL_FRONTEND_DIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrontendSample, HashesTheEmptyScriptAndKeepsHiddenFiles) {
  const AssetTable& table = frontend_sample::asset_table();
  // SHA-256 of no bytes, a known answer.
  EXPECT_NE(std::ranges::find(table.script_hashes, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            table.script_hashes.end());
  // Files under a dot-named folder and dot-named files are both embedded, not skipped.
  EXPECT_EQ(find_asset(table, "/.vite/manifest.json").value_or(""),
            "{\"index.html\":{\"file\":\"assets/app-4f2a.js\",\"isEntry\":true}}\n");
  EXPECT_EQ(find_asset(table, "/assets/.hidden").value_or(""), "hidden file\n");
}

TEST(AssetLookup, MatchesThePathExactlyOrNothing) {
  const AssetTable& table = frontend_sample::asset_table();
  EXPECT_TRUE(find_asset(table, "/index.html").has_value());
  // Each absent path differs from a present one by case, leading or trailing slash, suffix,
  // trailing space or an undecoded escape, so the lookup itself normalises nothing.
  for (const char* absent : {"/INDEX.html", "index.html", "/index.html/", "/index.htm", "/index.html ", "/assets",
                             "/assets/", "", "/", "/assets/logo.svg", "/assets/a%20b.css"}) {
    EXPECT_FALSE(find_asset(table, absent).has_value()) << absent;
  }
}

struct ServeCase {
  const char* request;
  const char* served;
  const char* type;
};

TEST(ServingRule, AnswersEveryRequestFromTheSampleTable) {
  // Each case is request, served path and content type; e.g. "/assets/a%2520b.css" decodes once to
  // "/assets/a%20b.css", names no file, and so falls back to the start page.
  const std::vector<ServeCase> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      // ".html" and "/index.html" appended, one trailing "/" dropped first.
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/about.html/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      // Client-side routes and missing files get the start page, typed as HTML.
      {"/settings/profile", "/index.html", "text/html"},
      {"/assets/missing-9d1c.js", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      // Case matters.
      {"/About", "/index.html", "text/html"},
      {"/assets/APP-4f2a.js", "/index.html", "text/html"},
      {"/assets/logo.svg", "/index.html", "text/html"},
      {"/assets/Logo.svg", "/assets/Logo.svg", "image/svg+xml"},
      // Percent-escapes are decoded once, before the lookup; broken ones stay as they are.
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"/docs/%C3%BC.txt", "/docs/\xC3\xBC.txt", "text/plain"},
      {"/docs/%c3%bc.txt", "/docs/\xC3\xBC.txt", "text/plain"},
      {"/assets%2Fapp-4f2a.js", "/assets/app-4f2a.js", "text/javascript"},
      {"/%61bout", "/about.html", "text/html"},
      {"/assets/a%2520b.css", "/index.html", "text/html"},
      {"/assets/a%2", "/index.html", "text/html"},
      // Types by extension.
      {"/assets/app-4f2a.js", "/assets/app-4f2a.js", "text/javascript"},
      {"/assets/worker.mjs", "/assets/worker.mjs", "text/javascript"},
      {"/pdfjs/wasm/decoder.wasm", "/pdfjs/wasm/decoder.wasm", "application/wasm"},
      {"/pdfjs/cmaps/78-H.bcmap", "/pdfjs/cmaps/78-H.bcmap", "application/octet-stream"},
      {"/.vite/manifest.json", "/.vite/manifest.json", "application/json"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
  };
  const AssetTable& table = frontend_sample::asset_table();
  for (const ServeCase& c : cases) {
    // While the table has "/index.html", every request gets an answer, since the start page is the
    // fallback.
    auto served = serve_asset_request(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    // is_html follows the content type exactly, so only "text/html" answers are marked as HTML.
    EXPECT_EQ(served->is_html, std::string_view(c.type) == "text/html") << c.request;
    // The bytes must be the table's bytes for the expected path, so a wrong path cannot pass on a
    // right type alone.
    EXPECT_EQ(served->bytes, find_asset(table, c.served).value_or("<absent>")) << c.request;
  }
}

TEST(ServingRule, AnswersFromTheTableBuiltIntoTheProduct) {
  const AssetTable& table = embedded_frontend::asset_table();
  const std::string start_page = find_asset(table, "/index.html").value_or("");
  ASSERT_FALSE(start_page.empty());
  // "/Index.html" differs only in case and falls back like the unknown routes.
  for (const char* request : {"/", "", "/workspace/today", "/assets/missing.js", "/Index.html"}) {
    auto served = serve_asset_request(table, request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(served->path, "/index.html") << request;
    EXPECT_TRUE(served->is_html) << request;
    EXPECT_EQ(served->bytes, start_page) << request;
  }
  // Every script the product embeds is served as a script.
  for (const EmbeddedAsset& entry : table.entries) {
    // Only ".js" is checked here; the ".mjs" type is covered by the sample cases.
    if (!entry.path.ends_with(".js")) continue;
    auto served = serve_asset_request(table, entry.path);
    ASSERT_TRUE(served.has_value()) << entry.path;
    EXPECT_EQ(served->path, entry.path);
    EXPECT_EQ(served->content_type, "text/javascript");
    EXPECT_FALSE(served->is_html);
  }
}

TEST(ServingRule, AnswersNothingWithoutAStartPage) {
  // An empty table has no "/index.html" to fall back to, so even "/" gets no answer.
  EXPECT_FALSE(serve_asset_request(AssetTable{}, "/").has_value());
  EXPECT_FALSE(serve_asset_request(AssetTable{}, "/assets/app.js").has_value());
}

}  // namespace
}  // namespace quarvel
