// The asset-table generator as the build runs it: its failures, its depfile,
// and its C++ output compiled for folders with awkward names and bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <random>

#include "main/frontend_files.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The exit code of a shell command and everything it printed.
struct ShellRun {
  int exit_code;
  std::string output;  // stdout and stderr
};

// Runs the command under a 120-second timeout with stderr merged into stdout; the exit code is -1
// when the process did not exit normally, such as when killed by a signal.
ShellRun run_shell(const std::string& command) {
  FILE* pipe = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer{};
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Single quotes keep spaces, # and $ in the temporary paths literal for the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Uses the fixed namespace check and header path that kDriver declares and includes.
ShellRun run_generator(const fs::path& input, const fs::path& output, const std::string& extra = "") {
  return run_shell(std::string(QUARVEL_ASSET_TABLE_TOOL) + " --input " + quoted(input) + " --output " +
                   quoted(output) + " --namespace check --header main/frontend_asset_table.hpp" + extra);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Four inputs the tool must refuse: a missing path, a regular file, a folder holding a FIFO, and
// one holding a link to a folder; each must fail with the tool's prefix and leave no output file.
TEST(AssetTableTool, RefusesWhatItCannotEmbedAndWritesNothing) {
  const fs::path base = test::make_temp_dir("refuse");
  write_file(base / "plain-file", "x");
  write_file(base / "with-fifo/index.html", "<html></html>");
  ASSERT_EQ(mkfifo((base / "with-fifo/pipe").c_str(), 0600), 0);
  write_file(base / "with-folder-link/index.html", "<html></html>");
  fs::create_directory_symlink(base / "with-fifo", base / "with-folder-link/linked");

  for (const char* input : {"missing", "plain-file", "with-fifo", "with-folder-link"}) {
    const fs::path output = base / (std::string(input) + ".cpp");
    const ShellRun run = run_generator(base / input, output);
    EXPECT_NE(run.exit_code, 0) << input;
    EXPECT_TRUE(run.output.starts_with("asset_table: ")) << run.output;
    EXPECT_FALSE(fs::exists(output)) << input;
  }
  // Leaving out --output must also fail.
  EXPECT_NE(run_shell(std::string(QUARVEL_ASSET_TABLE_TOOL) + " --input " + quoted(base)).exit_code, 0);
}

TEST(AssetTableTool, DepfileNamesEveryFileAndFolder) {
  const fs::path input = test::make_temp_dir("dep");
  write_file(input / "index.html", "<html></html>");
  write_file(input / "a b/c#d.js", "1");
  write_file(input / ".hidden/x$y", "2");
  const fs::path output = test::make_temp_dir("dep-out") / "table.cpp";
  // fs::path(output) is a copy, so += leaves output itself unchanged.
  const ShellRun run = run_generator(input, output, " --depfile " + quoted(fs::path(output) += ".d"));
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const std::string depfile = test::read_file(fs::path(output) += ".d");
  const std::string root = input.string();
  EXPECT_TRUE(depfile.starts_with(output.string() + ":")) << depfile;
  // Make-style escaping: spaces and # get a backslash and $ is doubled; every folder, the root and
  // the hidden one included, is listed along with the files, and the last name ends the line.
  for (const std::string& listed : {root + " ", root + "/a\\ b ", root + "/a\\ b/c\\#d.js ", root + "/.hidden ",
                                    root + "/.hidden/x$$y ", root + "/index.html\n"}) {
    EXPECT_NE(depfile.find(" " + listed), std::string::npos) << listed << " in\n" << depfile;
  }
}

// Prints "<path size> <content size>\n<path><decompressed content>" per entry,
// then one line per script hash.
constexpr std::string_view kDriver = R"(
#include <brotli/decode.h>
#include <cstdio>
#include <string>
#include "main/frontend_asset_table.hpp"
namespace check { const quarvel::AssetTable& asset_table(); }
int main() {
  for (const auto& entry : check::asset_table().entries) {
    std::string bytes(entry.size, '\0');
    std::size_t size = bytes.size();
    if (BrotliDecoderDecompress(entry.brotli.size(), reinterpret_cast<const uint8_t*>(entry.brotli.data()), &size,
                                reinterpret_cast<uint8_t*>(bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS) return 3;
    std::printf("%zu %zu\n", entry.path.size(), size);
    std::fwrite(entry.path.data(), 1, entry.path.size(), stdout);
    std::fwrite(bytes.data(), 1, size, stdout);
  }
  for (const auto hash : check::asset_table().script_hashes) std::printf("%.*s\n", int(hash.size()), hash.data());
}
)";

TEST(AssetTableTool, GeneratedSourceCompilesCleanAndHoldsTheExactBytes) {
  const fs::path input = test::make_temp_dir("awkward");
  std::string every_byte;
  // All 256 byte values and 300,000 seeded random bytes check that content survives compression
  // and embedding unchanged.
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::mt19937 random(7);
  std::string noise(300'000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write_file(input / "index.html", "<html></html>");
  write_file(input / "quote\"d.js", "\"use strict\";\n");
  write_file(input / "back\\slash.mjs", "export const a = '\\\\';\n");
  // Trigraph-like sequences in a name and its content, which the generated literals must keep as
  // written.
  write_file(input / "\?\?=tri\?graph\?\?/.txt", "\?\?=\?\?(");
  // The literal is split so the 7 is not read as another hex digit of \x01.
  write_file(input / "ctl\x01" "7\x7f.bin", every_byte);
  write_file(input / "\xE5\x90\x8D\xE5\xAD\x97/\xE6\x96\x87.txt", "\xE6\x96\x87");
  write_file(input / "noise.bin", noise);
  write_file(input / "empty", "");

  const fs::path work = test::make_temp_dir("awkward-out");
  ASSERT_EQ(run_generator(input, work / "table.cpp").exit_code, 0);
  write_file(work / "driver.cpp", std::string(kDriver));
  // The generated source must compile with pedantic warnings as errors and link against the Brotli
  // decoder that the driver calls.
  const ShellRun build = run_shell(std::string(QUARVEL_CXX_COMPILER) + " -std=c++2b -Wall -Wextra -Wpedantic -Werror -I" +
                              quoted(test::source_dir() / "src") + " " + quoted(work / "driver.cpp") + " " +
                              quoted(work / "table.cpp") + " -lbrotlidec -o " + quoted(work / "driver"));
  ASSERT_EQ(build.exit_code, 0) << build.output;
  const ShellRun run = run_shell(quoted(work / "driver") + " > " + quoted(work / "dump"));
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const std::string dump = test::read_file(work / "dump");
  std::map<std::string, std::string> entries;
  std::size_t at = 0;
  std::vector<std::string> hashes;
  // One record per input file; paths and contents are cut by their printed sizes because they may
  // contain newlines.
  for (std::size_t i = 0; i < test::files_below(input).size(); ++i) {
    const std::size_t line_end = dump.find('\n', at);
    ASSERT_NE(line_end, std::string::npos);
    std::size_t path_size = 0, content_size = 0;
    ASSERT_EQ(std::sscanf(dump.substr(at, line_end - at).c_str(), "%zu %zu", &path_size, &content_size), 2);
    at = line_end + 1;
    entries[dump.substr(at, path_size)] = dump.substr(at + path_size, content_size);
    at += path_size + content_size;
  }
  // Everything after the entries is one hash per line.
  for (std::size_t end = dump.find('\n', at); end != std::string::npos; at = end + 1, end = dump.find('\n', at)) {
    hashes.push_back(dump.substr(at, end - at));
  }

  std::map<std::string, std::string> expected;
  std::vector<std::string> expected_hashes;
  for (const auto& [path, file] : test::files_below(input)) {
    expected[path] = test::read_file(file);
    // Only .js and .mjs files get a hash; only the expected list is sorted, so the table must
    // already list its hashes in sorted order.
    if (path.ends_with(".js") || path.ends_with(".mjs")) expected_hashes.push_back(test::sha256_source(expected[path]));
  }
  std::ranges::sort(expected_hashes);
  // Comparing maps ignores entry order, but each path must hold its exact bytes.
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(hashes, expected_hashes);
}

}  // namespace
}  // namespace quarvel
