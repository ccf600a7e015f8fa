#include "common/process/adopted_orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quarvel {
namespace {

// A tree cannot be deeper than the system's process count; this only stops a loop that
// should never happen.
constexpr int kMostPasses = 1 << 16;

std::string read_small_file(const std::string& path) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<pid_t> numbers_in(std::string_view text) {
  std::vector<pid_t> numbers;
  while (!text.empty()) {
    const auto start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc()) numbers.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return numbers;
}

// Every thread's children: the kernel lists a child under the thread that started it, and an
// adopted one under a thread it picks.
std::vector<pid_t> our_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const auto listed = numbers_in(read_small_file(std::string("/proc/self/task/") + entry->d_name + "/children"));
    children.insert(children.end(), listed.begin(), listed.end());
  }
  ::closedir(tasks);
  return children;
}

struct ProcessMarks {
  pid_t parent;
  pid_t session;
  std::uint64_t started;  // boot ticks
};

std::optional<ProcessMarks> marks_of(pid_t pid) {
  const std::string line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold anything; the fields after its closing one are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(line).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // From field 3 (the state) on: the parent is field 4, the session 6, the start time 22.
  if (fields.size() < 20) return std::nullopt;
  auto number = [&](std::size_t field) {
    std::uint64_t value = 0;
    const std::string_view text = fields[field - 3];
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  return ProcessMarks{static_cast<pid_t>(number(4)), static_cast<pid_t>(number(6)), number(22)};
}

// Kills and reaps one child left by a dead guard; false when `pid` is not one.
bool end_if_left_behind(pid_t pid, std::uint64_t since) {
  // Held from here on, the pidfd names this process even if the number is freed meanwhile.
  OwnedFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return false;
  const auto marks = marks_of(pid);
  if (!marks || marks->parent != ::getpid() || marks->session == ::getsid(0) || marks->started < since) return false;
  ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  return true;
}

}  // namespace

std::uint64_t boot_ticks_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / per_second);
}

bool adopt_orphaned_descendants() {
  static const bool adopted = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  return adopted;
}

void end_adopted_tree(std::uint64_t since) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // Each pass ends the tree's topmost processes; what they started passes to us as they die.
  for (int pass = 0; pass < kMostPasses; ++pass) {
    bool ended_any = false;
    for (pid_t child : our_children()) ended_any = end_if_left_behind(child, since) || ended_any;
    if (!ended_any) return;
  }
}

}  // namespace quarvel
