// Memory of document saves, each through `save_document` as the page calls it, in this
// order in one process: a 2 KiB note saved and saved again (the floor), then a 2 MiB
// document of random Chinese characters saved and saved again with another such body (the
// trigram index then drops the old body's trigrams and adds the new one's), then the note
// once more.
//
//   bench_document_memory
//
// For each save: how far the process's resident memory rose above what it was before the
// save at its peak (VmHWM, reset before each save through /proc/self/clear_refs; in
// brackets the whole peak), how much of that stayed once the answer was back (VmRSS),
// SQLite's own heap at its peak and after, and the time taken. The note's figures are the
// floor the large document's stand beside. The folder is made below $TMPDIR (else /tmp)
// and removed at the end.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/page_account.hpp"

namespace {

using namespace quarvel;

constexpr std::size_t kLargeBodyBytes = 2 * 1024 * 1024;
constexpr std::size_t kNoteBodyBytes = 2 * 1024;

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double mib_bytes(sqlite3_int64 bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Random CJK unified ideographs (U+4E00 to U+9FFF, three bytes each), `bytes` at most.
std::string random_chinese(std::mt19937& random, std::size_t bytes) {
  std::uniform_int_distribution<char32_t> pick(0x4E00, 0x9FFF);
  std::string text;
  text.reserve(bytes);
  while (text.size() + 3 <= bytes) {
    const char32_t c = pick(random);
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

struct Saved {
  std::string id;
  std::int64_t revision = 0;
};

// One save_document call, measured.
Saved save(bench::PageAccount& account, const char* label, const std::string& body, const Saved* previous) {
  Json input{{"workspaceId", account.workspace}, {"kind", "note"}, {"title", label}, {"body", body},
             {"status", "draft"}};
  if (previous != nullptr) {
    input["id"] = previous->id;
    input["expectedRevision"] = previous->revision;
  }
  Json args{{"accessId", account.access_id}, {"input", std::move(input)}};
  const long before = status_kib("VmRSS");
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size\n");
    std::exit(2);
  }
  (void)sqlite3_memory_highwater(1);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = bench::call_command(account, "save_document", std::move(args));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM");
  const long after = status_kib("VmRSS");
  if (!bench::succeeded(outcome)) {
    std::fprintf(stderr, "save failed: %s\n", bench::error_of(outcome).c_str());
    std::exit(2);
  }
  std::printf("  %-28s peak +%6.1f MiB (%6.1f MiB)   stays +%6.1f MiB   SQLite heap peak %6.1f MiB, after %5.1f MiB"
              "   %6.0f ms\n",
              label, mib(peak - before), mib(peak), mib(after - before), mib_bytes(sqlite3_memory_highwater(0)),
              mib_bytes(sqlite3_memory_used()), ms);
  const Json& stored = std::get<Answer>(outcome).json();
  return Saved{stored["id"].get<std::string>(), stored["revision"].get<std::int64_t>()};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarvel-bench-memory-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  {
    bench::PageAccount account = bench::sign_in_page_account(root);
    std::mt19937 random(20240611);
    const std::string note = random_chinese(random, kNoteBodyBytes);
    const std::string large = random_chinese(random, kLargeBodyBytes);
    const std::string large_again = random_chinese(random, kLargeBodyBytes);
    std::printf("bench_document_memory: resident %.1f MiB before the first save\n", mib(status_kib("VmRSS")));
    std::printf("each save, growth of the process's resident memory over what it was just before:\n");
    const Saved first_note = save(account, "2 KiB note, new", note, nullptr);
    save(account, "2 KiB note, saved again", note, &first_note);
    const Saved first_large = save(account, "2 MiB document, new", large, nullptr);
    save(account, "2 MiB document, saved again", large_again, &first_large);
    save(account, "2 KiB note, after them", note, nullptr);
    std::printf("resident at the end: %.1f MiB\n", mib(status_kib("VmRSS")));
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
