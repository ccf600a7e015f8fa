// bench_json_reader [SUITE_FOLDER]
//
// SUITE_FOLDER: a folder of the public JSON parsing test suite's files (y_, n_ and i_),
// which the repository does not carry; only when it is given: every y_ file must be
// accepted, every n_ file refused, and every i_ file read without a crash (either answer is
// allowed). Then, with or without the folder: a text of a million nested arrays and one of
// a million nested objects, each refused; the time and the peak heap of each parse, beside
// the floor they must stay within. Exits 1 when any figure misses its floor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "support/heap_peak.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run_suite(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (error) {
    std::printf("suite %s: %s\n", folder.c_str(), error.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  int y_total = 0, y_ok = 0, n_total = 0, n_ok = 0, i_total = 0, i_accepted = 0;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const bool accepted = quarvel::parse_json(read_file(file)).has_value();
    if (name.starts_with("y_")) {
      ++y_total;
      if (accepted) ++y_ok; else std::printf("  y_ refused: %s\n", name.c_str());
    } else if (name.starts_with("n_")) {
      ++n_total;
      if (!accepted) ++n_ok; else std::printf("  n_ accepted: %s\n", name.c_str());
    } else if (name.starts_with("i_")) {
      ++i_total;
      if (accepted) ++i_accepted;
    }
  }
  std::printf("suite %s\n", folder.c_str());
  std::printf("  y_ accepted %d of %d\n", y_ok, y_total);
  std::printf("  n_ refused  %d of %d\n", n_ok, n_total);
  std::printf("  i_ read without a crash %d of %d (%d accepted, %d refused)\n", i_total, i_total, i_accepted,
              i_total - i_accepted);
  return y_ok == y_total && n_ok == n_total && y_total > 0 && n_total > 0;
}

// Parses the text, which must be refused; its time and the peak heap beside the floors.
bool refused_within_floors(const char* what, const std::string& text) {
  constexpr double kTimeFloorMs = 1000;
  constexpr double kHeapFloorMiB = 64;
  const std::size_t before = quarvel::bench::start_heap_peak();
  const auto start = Clock::now();
  auto parsed = quarvel::parse_json(text);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double heap_mib = quarvel::bench::heap_peak_mib_since(before);
  const bool refused = !parsed.has_value();
  std::printf("a million nested %-7s (%7.3f MiB of text) %s in %8.3f ms (floor %.0f ms), peak heap %8.4f MiB (floor %.0f MiB)%s%s\n",
              what, static_cast<double>(text.size()) / (1024.0 * 1024.0), refused ? "refused" : "ACCEPTED", ms,
              kTimeFloorMs, heap_mib, kHeapFloorMiB, refused ? ": " : "", refused ? parsed.error().c_str() : "");
  return refused && ms < kTimeFloorMs && heap_mib < kHeapFloorMiB;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  if (argc > 1) {
    ok = run_suite(argv[1]) && ok;
  } else {
    std::printf("no SUITE_FOLDER given (bench_json_reader [SUITE_FOLDER]): the nesting figures only\n");
  }
  constexpr int kLevels = 1'000'000;
  ok = refused_within_floors("arrays", std::string(kLevels, '[')) && ok;
  std::string objects;
  objects.reserve(5 * kLevels);
  for (int i = 0; i < kLevels; ++i) objects += "{\"a\":";
  ok = refused_within_floors("objects", objects) && ok;
  std::printf("%s\n", ok ? "all within their floors" : "SOME FIGURE MISSED ITS FLOOR");
  return ok ? 0 : 1;
}
