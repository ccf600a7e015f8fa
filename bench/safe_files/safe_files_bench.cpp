// bench_safe_files [FOLDER [READS [WRITES]]]
//
// In FOLDER (default: a new folder in the system's temporary folder; give one on the disk
// whose speed matters), side by side in one run, alternating so that both sides see the same
// machine:
//   - a 2 KiB file eight folders deep, read READS times (default 20,000) through the walk
//     (read_text_in_folder: a lookup and a no-follow open per folder, the file's lookup,
//     open and fstat checks) beside its floor, open(2) of the whole path and read(2);
//     target: within 3x;
//   - 64 KiB rewritten WRITES times (default 300) with write_text_atomically and an unchanged
//     state (temporary file, write, chmod, fsync, close, re-read of the target, rename,
//     folder fsync) beside its floor, the same bytes written to a temporary file, fsynced,
//     renamed over the target and the folder fsynced, by hand; target: within 1.5x.
// Prints medians and the ratios; exits 1 when a ratio misses its target.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "support/must.hpp"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using quarvel::bench::must;

constexpr double kReadTarget = 3.0;
constexpr double kWriteTarget = 1.5;

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(2);
  }
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs each side `runs` times, alternating, and gives the median microseconds of each.
std::pair<double, double> side_by_side(int runs, const std::function<void()>& ours, const std::function<void()>& floor) {
  std::vector<double> a, b;
  for (int run = 0; run < runs; ++run) {
    for (int side = 0; side < 2; ++side) {
      const bool first = (run + side) % 2 == 0;
      const auto start = SteadyClock::now();
      (first ? ours : floor)();
      (first ? a : b).push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
  }
  return {median(a), median(b)};
}

// The floor of a read: the whole path opened by the kernel's own walk.
std::string plain_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open");
  std::string bytes(4096, '\0');
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// The floor of a write: temporary file, write, fsync, rename, folder fsync.
void plain_write(const fs::path& folder, int folder_fd, const std::string& name, const std::string& bytes) {
  const std::string temp = (folder / (".plain-" + quarvel::new_uuid_text() + ".tmp")).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(fd >= 0, "open");
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  check(::fsync(fd) == 0, "fsync");
  check(::close(fd) == 0, "close");
  check(::rename(temp.c_str(), (folder / name).c_str()) == 0, "rename");
  check(::fsync(folder_fd) == 0, "fsync folder");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int reads = argc > 2 ? std::atoi(argv[2]) : 20'000;
  const int writes = argc > 3 ? std::atoi(argv[3]) : 300;
  const fs::path folder = base / ("bench-safe-files-" + quarvel::new_uuid_text());
  fs::create_directories(folder);
  const quarvel::OwnedFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  check(root.valid(), "open folder");

  // Reads.
  const std::string relative = "d1/d2/d3/d4/d5/d6/d7/d8/notes.md";
  fs::create_directories(folder / "d1/d2/d3/d4/d5/d6/d7/d8");
  const std::string small(2048, 'r');
  {
    const int fd = ::open((folder / relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    check(fd >= 0 && ::write(fd, small.data(), small.size()) == static_cast<ssize_t>(small.size()), "write");
    ::close(fd);
  }
  const std::string whole = (folder / relative).string();
  const auto [walk_us, open_us] = side_by_side(
      reads,
      [&] {
        if (must(quarvel::read_text_in_folder(root.get(), relative, 1 << 20)).size() != small.size()) std::exit(2);
      },
      [&] {
        if (plain_read(whole).size() != small.size()) std::exit(2);
      });

  // Writes.
  const std::string big(64 * 1024, 'w');
  plain_write(folder, root.get(), "ours.md", big);
  plain_write(folder, root.get(), "plain.md", big);
  const auto [ours_us, plain_us] = side_by_side(
      writes,
      [&] {
        const auto current = must(quarvel::read_utf8_text(root.get(), "ours.md", quarvel::kMaxCheckedReread));
        must(quarvel::write_text_atomically(root.get(), "ours.md", &current, big));
      },
      [&] { plain_write(folder, root.get(), "plain.md", big); });
  // The rewrite's timing above includes the caller's read that every edit makes first; the
  // write alone, measured the same way:
  const auto [write_only_us, plain_again_us] = side_by_side(
      writes,
      [&] {
        static const auto current = must(quarvel::read_utf8_text(root.get(), "ours.md", quarvel::kMaxCheckedReread));
        must(quarvel::write_text_atomically(root.get(), "ours.md", &current, big));
      },
      [&] { plain_write(folder, root.get(), "plain.md", big); });

  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const double read_ratio = walk_us / open_us;
  const double write_ratio = write_only_us / plain_again_us;
  std::printf("folder: %s\n", base.c_str());
  std::printf("read 2 KiB eight folders deep (%d runs, medians):\n", reads);
  std::printf("  through the walk      %8.2f us\n", walk_us);
  std::printf("  open + read (floor)   %8.2f us   ratio %.2f (target %.1f)\n", open_us, read_ratio, kReadTarget);
  std::printf("rewrite 64 KiB (%d runs, medians):\n", writes);
  std::printf("  write_text_atomically %8.1f us\n", write_only_us);
  std::printf("  by hand (floor)       %8.1f us   ratio %.2f (target %.1f)\n", plain_again_us, write_ratio,
              kWriteTarget);
  std::printf("  read, then write      %8.1f us   beside by hand %8.1f us\n", ours_us, plain_us);
  const bool ok = read_ratio <= kReadTarget && write_ratio <= kWriteTarget;
  std::printf("%s\n", ok ? "within the targets" : "MISSED a target");
  return ok ? 0 : 1;
}
