/*
 * Builds the table entries. Each scanned file is read, Brotli-compressed and, if it is a script,
 * hashed from the uncompressed bytes. Worker threads take indexes from a shared atomic counter and
 * store each result at its own index, so the entries keep the scan's order. Once the workers are
 * joined, the results are gathered in order, and the first failure in scan order ends the build.
 */
#include "table_builder.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "brotli_stream.hpp"
#include "script_hash.hpp"

namespace quarvel::asset_table {
namespace {

struct BuiltEntry {
  TableEntry entry;
  std::optional<std::string> script_hash;
};

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Result<BuiltEntry> build_entry(const ScannedFile& file) {
  auto bytes = read_file(file.source_path);
  if (!bytes) return fail(bytes.error());
  auto compressed = compress_brotli(*bytes);
  if (!compressed) return fail(compressed.error() + ": " + file.source_path.string());
  BuiltEntry built{{file.table_path, std::move(*compressed), bytes->size()}, std::nullopt};
  if (is_script_path(file.table_path)) built.script_hash = sha256_policy_source(*bytes);
  return built;
}

}  // namespace

Result<BuiltTable> build_table(const std::vector<ScannedFile>& files, unsigned threads) {
  // Each slot starts as a failure and is written only by the one worker that took its index.
  std::vector<Result<BuiltEntry>> results(files.size(), fail("not built"));
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    // A thread count of 0 still starts one worker.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      workers.emplace_back([&] {
        for (std::size_t at = next++; at < files.size(); at = next++) results[at] = build_entry(files[at]);
      });
    }
  }
  // The jthreads join as the block above ends, so every slot is written before it is read here.
  BuiltTable table;
  table.entries.reserve(files.size());
  for (auto& result : results) {
    if (!result) return fail(result.error());
    if (result->script_hash) table.script_hashes.push_back(std::move(*result->script_hash));
    table.entries.push_back(std::move(result->entry));
  }
  std::ranges::sort(table.script_hashes);
  return table;
}

}  // namespace quarvel::asset_table
