// Build-time tool: turns a front-end output folder into a C++ source holding
// every file Brotli-compressed, sorted by path, plus the sorted script hashes.
//
//   asset_table --input DIR --output FILE.cpp --namespace NS --header INCLUDE [--depfile FILE.d]
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "cpp_table_writer.hpp"
#include "depfile_writer.hpp"
#include "folder_scan.hpp"
#include "output_file.hpp"
#include "table_builder.hpp"

namespace {

using quarvel::Result;
using quarvel::Status;
namespace at = quarvel::asset_table;

// The build runs this beside other jobs; a few threads are enough.
constexpr unsigned kMaxThreads = 4;

// Reads argv as "--name value" pairs; a later repeat of a name overwrites the earlier one, a name
// without "--" or without a value fails, the four required names must be present, and only depfile
// may be added.
Result<std::map<std::string, std::string>> parse_arguments(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return quarvel::fail("bad argument: " + std::string(name));
    options[std::string(name.substr(2))] = argv[i + 1];
  }
  for (const char* required : {"input", "output", "namespace", "header"}) {
    if (!options.contains(required)) return quarvel::fail(std::string("missing --") + required);
  }
  for (const auto& [name, value] : options) {
    if (name != "input" && name != "output" && name != "namespace" && name != "header" && name != "depfile") {
      return quarvel::fail("unknown option --" + name);
    }
  }
  return options;
}

// Parses the options, scans the input folder, builds the table, writes the C++ source and, if
// asked, the depfile; the first failure stops the run and is returned.
Status run(int argc, char** argv) {
  auto options = parse_arguments(argc, argv);
  if (!options) return quarvel::fail(options.error());
  const std::filesystem::path input = (*options)["input"];
  const std::filesystem::path output = (*options)["output"];

  auto scan = at::scan_folder(input);
  if (!scan) return quarvel::fail(scan.error());
  // hardware_concurrency may report 0, so the count is at least 1 and at most kMaxThreads: 0 gives
  // 1, 16 gives 4.
  const unsigned threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  auto built = at::build_table(scan->files, threads);
  if (!built) return quarvel::fail(built.error());

  at::TableSource source{(*options)["namespace"], (*options)["header"], std::move(built->entries),
                         std::move(built->script_hashes)};
  // The source is written before the depfile, so a failed write of it leaves no new depfile.
  if (auto written = at::write_file_atomically(output, at::render_table_source(source)); !written) return written;

  if (options->contains("depfile")) {
    // The depfile lists every folder as well as every file, so adding or removing a file also
    // reruns the tool.
    std::vector<std::filesystem::path> inputs = scan->folders;
    for (const auto& file : scan->files) inputs.push_back(file.source_path);
    return at::write_file_atomically((*options)["depfile"], at::render_depfile(output, inputs));
  }
  return {};
}

}  // namespace

// A failure is printed to stderr with the tool's name and gives exit code 1.
int main(int argc, char** argv) {
  if (auto done = run(argc, argv); !done) {
    std::fprintf(stderr, "asset_table: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
