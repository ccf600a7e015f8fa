// bench_memory [RUNS]
//
// The memory store's two costs, each measured in the same run beside its floor, the two
// timed in turn RUNS times (50 by default); medians and slowest times are printed.
//
// - section: memory_prompt_section of a workspace whose memory folder holds 100 topics of
//   16 KiB among 10,000 other files (notes with capital letters, drafts with "_", pictures,
//   temporary files left by interrupted writes). Floors: the 100 topic files opened and read
//   by hand, their names known; and the same after one listing of the folder. Target: within
//   2x of the first floor.
// - write: memory_write of a topic of 16 KiB over an existing one, in a folder of 10 such
//   topics (the topic replaced, the index rebuilt from the listing and replaced). Floor: the
//   topic's and the index's bytes written by hand, each to a temporary file, fsynced and
//   renamed over its target; beside it the same with the one folder fsync that makes both
//   new names durable, as the store does before it reports success. Target: within 1.5x of
//   the first.
//
// The folder is made below $TMPDIR (else /tmp) and removed at the end unless
// QUARVEL_BENCH_KEEP is set; its file system decides what an fsync costs. Exits 1 when a
// target is missed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_prompt.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "support/must.hpp"

namespace {

using namespace quarvel;
using quarvel::bench::must;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kWorkspace = "bench-workspace";

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Times {
  std::vector<double> ms;
  double median() const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double slowest() const { return *std::max_element(ms.begin(), ms.end()); }
};

void report(const char* label, const Times& times) {
  std::printf("  %-52s median %8.3f ms   slowest %8.3f ms\n", label, times.median(), times.slowest());
}

// A body of about 16 KiB of mixed Chinese and English, different for each seed.
std::string body(int seed) {
  std::string text;
  const std::string line = "第" + std::to_string(seed) + "条：已掌握 Python 的列表推导和字典，下一步练习文件读写与异常处理。\n";
  while (text.size() + line.size() <= 16'000) text += line;
  return text;
}

void write_plain(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// Reads the whole file into `into`; what a reader of the topic must at least do.
void read_file(const fs::path& path, std::string& into) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(2);
  into.resize(70'000);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(fd, into.data() + filled, into.size() - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  into.resize(filled);
  ::close(fd);
}

std::size_t list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) std::exit(2);
  std::size_t count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

void sync_folder_by_hand(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::exit(2);
  ::close(fd);
}

// The temporary file, fsync and rename of one file, as a careful writer does by hand.
void replace_by_hand(const fs::path& target, const std::string& bytes) {
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".hand");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::exit(2);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::exit(2);
}

bool within(const char* what, double measured, double floor, double factor) {
  const bool ok = measured <= floor * factor;
  std::printf("  %s: %.2fx its floor (target %.1fx) %s\n", what, measured / floor, factor, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_memory [RUNS]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/quarvel-bench-memory-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  struct statfs fs_info {};
  ::statfs(root.c_str(), &fs_info);
  std::printf("bench_memory: %d runs in %s (file system type 0x%lx)\n", runs, root.c_str(),
              static_cast<unsigned long>(fs_info.f_type));
  bool ok = true;

  // ---- The section over a crowded folder ----
  {
    const fs::path account = root / "section";
    fs::create_directories(account);
    MemoryFolder folder = must(memory_dir(account, kWorkspace, /*create=*/true)).value();
    std::vector<fs::path> topics;
    const char* kinds[] = {"user", "preference", "learning", "project", "reference"};
    for (int i = 0; i < 100; ++i) {
      const std::string name = "topic-" + std::to_string(i);
      const std::string text = "---\nname: " + name + "\ntype: " + kinds[i % 5] + "\ndescription: 主题 " +
                               std::to_string(i) + " 的一句话摘要，写进索引\n---\n\n" + body(i);
      write_plain(folder.path / (name + ".md"), text);
      topics.push_back(folder.path / (name + ".md"));
    }
    const std::string other(200, 'o');
    for (int i = 0; i < 10'000; ++i) {
      static const char* const forms[] = {"Note-%d.md", "draft_%d.md", "scan-%d.png", ".topic-%d.md.tmp-a1b2c3"};
      char name[64];
      std::snprintf(name, sizeof name, forms[i % 4], i);
      write_plain(folder.path / name, other);
    }
    const AccountStore store("u1", nullptr, account, "access");
    const std::string section = must(memory_prompt_section(store, kWorkspace));
    std::printf("section: %zu bytes from 100 topics of %zu bytes among 10,000 other files\n", section.size(),
                fs::file_size(topics[0]));

    Times ours, by_hand, listed_by_hand;
    std::string buffer;
    for (int run = 0; run < runs; ++run) {
      auto start = Steady::now();
      must(memory_prompt_section(store, kWorkspace));
      ours.ms.push_back(ms_since(start));

      start = Steady::now();
      for (const fs::path& topic : topics) read_file(topic, buffer);
      by_hand.ms.push_back(ms_since(start));

      start = Steady::now();
      if (list_folder(folder.path) != 10'102) std::exit(2);
      for (const fs::path& topic : topics) read_file(topic, buffer);
      listed_by_hand.ms.push_back(ms_since(start));
    }
    report("memory_prompt_section", ours);
    report("floor: the 100 files read by hand", by_hand);
    report("floor: the folder listed, then the 100 files read", listed_by_hand);
    ok = within("section", ours.median(), by_hand.median(), 2.0) && ok;
    std::printf("  section beside the floor that lists the folder too: %.2fx\n",
                ours.median() / listed_by_hand.median());
  }

  // ---- One 16 KiB write ----
  {
    const fs::path account = root / "write";
    fs::create_directories(account);
    const AccountStore store("u1", nullptr, account, "access");
    for (int i = 0; i < 10; ++i) {
      must(run_memory_tool(store, kWorkspace, MemoryAction::write,
                           Json{{"name", "topic-" + std::to_string(i)},
                                {"type", "learning"},
                                {"description", "主题 " + std::to_string(i) + " 的一句话摘要"},
                                {"content", body(i)}}));
    }
    MemoryFolder folder = must(memory_dir(account, kWorkspace, /*create=*/false)).value();
    const fs::path hand_folder = root / "by-hand";
    fs::create_directories(hand_folder);
    const std::string topic_text = "---\nname: topic-3\ntype: learning\ndescription: 主题 3 的一句话摘要\n---\n\n" + body(3);
    std::string index_text;
    {
      std::ifstream in(folder.path / "MEMORY.md", std::ios::binary);
      index_text.assign(std::istreambuf_iterator<char>(in), {});
    }
    write_plain(hand_folder / "topic-3.md", topic_text);
    write_plain(hand_folder / "MEMORY.md", index_text);
    std::printf("write: a topic of %zu bytes and an index of %zu bytes, in a folder of 10 topics\n",
                topic_text.size(), index_text.size());

    Times ours, by_hand, synced_by_hand;
    for (int run = 0; run < runs; ++run) {
      const Json arguments = {{"name", "topic-3"},
                              {"type", "learning"},
                              {"description", "主题 3 的一句话摘要"},
                              {"content", body(3 + run % 2)}};
      auto start = Steady::now();
      must(run_memory_tool(store, kWorkspace, MemoryAction::write, arguments));
      ours.ms.push_back(ms_since(start));

      start = Steady::now();
      replace_by_hand(hand_folder / "topic-3.md", topic_text);
      replace_by_hand(hand_folder / "MEMORY.md", index_text);
      by_hand.ms.push_back(ms_since(start));

      start = Steady::now();
      replace_by_hand(hand_folder / "topic-3.md", topic_text);
      replace_by_hand(hand_folder / "MEMORY.md", index_text);
      sync_folder_by_hand(hand_folder);
      synced_by_hand.ms.push_back(ms_since(start));
    }
    report("memory_write (16 KiB, folder of 10 topics)", ours);
    report("floor: topic and index, each fsynced and renamed", by_hand);
    report("floor: the same, then the folder fsynced once", synced_by_hand);
    ok = within("write", ours.median(), by_hand.median(), 1.5) && ok;
    std::printf("  write beside the floor that makes the new names durable too: %.2fx\n",
                ours.median() / synced_by_hand.median());
  }

  if (std::getenv("QUARVEL_BENCH_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return ok ? 0 : 1;
}
