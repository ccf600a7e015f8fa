#include "common/process/adopted_orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/owned_fd.hpp"
#include "common/process/proc_file.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

// A tree cannot be deeper than the system's process count; this only stops a loop that
// should never happen.
constexpr int kMostPasses = 1 << 16;
// The pidfds one pass holds at once, far below the usual open-file limit: a wider tree takes
// more passes.
constexpr std::size_t kMostPerPass = 256;
// Where no eventfd could be made, the reaper thread looks at its list at this interval.
constexpr int kReaperRecheckMs = 100;
// A process that has ended but cannot be reaped yet (a tracer holds its exit) keeps its pidfd
// readable, and nothing tells its parent when the tracer lets it go: it is looked at again
// after this wait, each next wait twice the last, up to the longest.
constexpr Clock::duration kFirstRecheck = std::chrono::milliseconds(10);
constexpr Clock::duration kLongestRecheck = std::chrono::seconds(1);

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
    const auto listed = numbers_in(read_proc_file(std::string("/proc/self/task/") + entry->d_name + "/children"));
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
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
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

// A process an end killed or tried to: the pidfd names it even once its number is freed.
struct Ending {
  OwnedFd process;
  pid_t pid;
  bool exited = false;  // its pidfd polled readable
};

// A process an end could not see end, reaped by the reaper thread once it does.
struct LeftBehind {
  OwnedFd process;  // empty only for a child of our own (leave_killed_child), looked at by its pid
  pid_t pid;
  // Of the end that left it: what passes to us from it is ended the same way. None for a child
  // of our own whose tree nobody adopts.
  std::optional<std::uint64_t> since;
  std::optional<AdoptionWindow> window;  // held for one that took our SIGKILL, until it has ended
  // Set when it is looked at by time rather than by a poll of its pidfd: it has ended but could
  // not be reaped yet, or has no pidfd.
  std::optional<Clock::time_point> recheck_at;
  Clock::duration recheck_wait{};  // the last wait before recheck_at
};

// What our process knows of its adoptions. Lock order: `passes` before `mutex`; `mutex` is never
// held while waiting for a process, nor while an AdoptionWindow is destroyed.
struct Orphans {
  // Shared: a start of a child of our own (OwnChildStart). Exclusive: an end's pass over our
  // children, from listing them to signalling them.
  std::shared_mutex passes;
  std::mutex mutex;
  // Guarded by `mutex`:
  int windows = 0;                      // open AdoptionWindows: a subreaper while above 0
  std::unordered_map<pid_t, int> own;   // children we started ourselves (a count for each pid)
  std::unordered_set<pid_t> taken;      // in an end's hands, or left behind
  std::vector<LeftBehind> left_behind;  // only the reaper thread takes entries out
  bool reaper_running = false;
  // Readable when the list grew; fixed once made.
  const OwnedFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Our process's record, made at its first use. A forked copy of our process is no subreaper and
// has no reaper thread: it starts a record of its own (the old one is left, as it may be locked).
Orphans& orphans() {
  static std::atomic<Orphans*> current{nullptr};
  static const bool forgotten_in_forks =
      ::pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); }) == 0;
  (void)forgotten_in_forks;
  Orphans* record = current.load();
  if (record == nullptr) {
    auto* fresh = new Orphans();
    if (current.compare_exchange_strong(record, fresh)) {
      record = fresh;
    } else {
      delete fresh;
    }
  }
  return *record;
}

void reap_left_behind(Orphans& record);

// Hands a process over to the reaper thread. Not with `passes` held when `took_kill`.
void leave_behind(OwnedFd process, pid_t pid, std::optional<std::uint64_t> since, bool took_kill) {
  Orphans& record = orphans();
  std::optional<AdoptionWindow> window = took_kill && since ? AdoptionWindow::open() : std::nullopt;
  LeftBehind left{std::move(process), pid, since, std::move(window), std::nullopt, {}};
  if (!left.process) {
    left.recheck_wait = kFirstRecheck;
    left.recheck_at = Clock::now() + kFirstRecheck;
  }
  std::lock_guard lock(record.mutex);
  record.left_behind.push_back(std::move(left));
  if (!record.reaper_running) {
    try {
      // Detached and never joined: it serves the whole process.
      std::thread([&record] { reap_left_behind(record); }).detach();
      record.reaper_running = true;
    } catch (const std::system_error&) {
      // No thread now: the next hand-over tries again.
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(record.wake.get(), &one, sizeof one);
}

// Reaps the process if it has ended; true then (also when someone else reaped it). By its pidfd,
// else by its pid (a child of ours: its number stays ours until it is reaped).
bool reaped(const OwnedFd& process, pid_t pid) {
  const auto by = process ? static_cast<idtype_t>(P_PIDFD) : P_PID;
  const auto id = static_cast<id_t>(process ? process.get() : pid);
  siginfo_t info{};
  int result;
  while ((result = ::waitid(by, id, &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
  }
  return result < 0 || info.si_pid != 0;
}

// Reaps each process of `killed` that ends by `bound`; the others stay in the list.
void reap_until(std::vector<Ending>& killed, Clock::time_point bound) {
  Orphans& record = orphans();
  std::vector<pollfd> ends;
  std::vector<Ending*> polled;
  for (;;) {
    std::erase_if(killed, [&](const Ending& ending) {
      if (!reaped(ending.process, ending.pid)) return false;
      std::lock_guard lock(record.mutex);
      record.taken.erase(ending.pid);
      return true;
    });
    const auto now = Clock::now();
    if (killed.empty() || now >= bound) return;
    // One that has exited and is still unreaped (a tracer holds its exit) would end every poll at
    // once: it is looked at again after a short wait instead.
    ends.clear();
    polled.clear();
    bool held = false;
    for (Ending& ending : killed) {
      if (ending.exited) {
        held = true;
        continue;
      }
      ends.push_back({ending.process.get(), POLLIN, 0});
      polled.push_back(&ending);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        held ? std::min<Clock::duration>(bound - now, kFirstRecheck) : bound - now);
    if (::poll(ends.data(), ends.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i].revents != 0) polled[i]->exited = true;
    }
  }
}

// The reaper thread: waits for the processes left behind to end, without a bound, and reaps them.
void reap_left_behind(Orphans& record) {
  std::vector<pollfd> watched;
  std::vector<LeftBehind> due;
  for (;;) {
    watched.clear();
    std::optional<Clock::time_point> next_recheck;
    {
      std::lock_guard lock(record.mutex);
      watched.push_back({record.wake.get(), POLLIN, 0});
      for (const LeftBehind& left : record.left_behind) {
        if (left.recheck_at) {
          next_recheck = std::min(next_recheck.value_or(*left.recheck_at), *left.recheck_at);
        } else {
          watched.push_back({left.process.get(), POLLIN, 0});
        }
      }
    }
    int timeout = record.wake ? -1 : kReaperRecheckMs;
    if (next_recheck) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::max<Clock::duration>(*next_recheck - Clock::now(), Clock::duration::zero()));
      timeout = timeout < 0 ? static_cast<int>(wait.count()) : std::min(timeout, static_cast<int>(wait.count()));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kReaperRecheckMs));
      continue;
    }
    if (watched.front().revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(record.wake.get(), &count, sizeof count);
    }
    const auto now = Clock::now();
    {
      std::lock_guard lock(record.mutex);
      // Only this thread takes entries out, so each polled descriptor still names the entry it
      // was polled for; entries added since were not polled.
      std::erase_if(record.left_behind, [&](LeftBehind& left) {
        const bool is_due = left.recheck_at ? *left.recheck_at <= now : std::ranges::any_of(watched, [&](const pollfd& fd) {
          return fd.fd == left.process.get() && fd.revents != 0;
        });
        if (is_due) due.push_back(std::move(left));
        return is_due;
      });
    }
    for (LeftBehind& left : due) {
      if (!reaped(left.process, left.pid)) {
        // Ended, as its pidfd says, but a tracer holds its exit; or, looked at by its pid, not
        // ended yet.
        left.recheck_wait = left.recheck_at ? std::min(left.recheck_wait * 2, kLongestRecheck) : kFirstRecheck;
        left.recheck_at = now + left.recheck_wait;
        std::lock_guard lock(record.mutex);
        record.left_behind.push_back(std::move(left));
        continue;
      }
      {
        std::lock_guard lock(record.mutex);
        record.taken.erase(left.pid);
      }
      // What it started passed to us as it ended, while our process was a subreaper.
      if (left.since) end_adopted_tree(*left.since);
    }
    due.clear();  // the windows of those reaped close now, with no lock held
  }
}

}  // namespace

std::uint64_t boot_ticks_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / per_second);
}

std::optional<AdoptionWindow> AdoptionWindow::open() {
  Orphans& record = orphans();
  std::lock_guard lock(record.mutex);
  if (record.windows == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::nullopt;
  ++record.windows;
  AdoptionWindow window;
  window.open_ = true;
  return window;
}

AdoptionWindow::AdoptionWindow(AdoptionWindow&& other) noexcept : open_(std::exchange(other.open_, false)) {}

AdoptionWindow& AdoptionWindow::operator=(AdoptionWindow&& other) noexcept {
  if (this != &other) {
    close();
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

AdoptionWindow::~AdoptionWindow() { close(); }

void AdoptionWindow::close() noexcept {
  if (!std::exchange(open_, false)) return;
  Orphans& record = orphans();
  std::lock_guard lock(record.mutex);
  // A window opened before a fork counts in the parent's record only.
  if (record.windows > 0 && --record.windows == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

OwnChildStart::OwnChildStart() : lock_(orphans().passes) {}

void OwnChildStart::started(pid_t pid) {
  Orphans& record = orphans();
  std::lock_guard lock(record.mutex);
  ++record.own[pid];
}

void forget_own_child(pid_t pid) {
  Orphans& record = orphans();
  std::lock_guard lock(record.mutex);
  const auto entry = record.own.find(pid);
  if (entry != record.own.end() && --entry->second == 0) record.own.erase(entry);
}

bool end_adopted_tree(std::uint64_t since) {
  Orphans& record = orphans();
  // Whoever runs the end (the reaper thread too), what the processes it kills started passes to
  // us, not to init, even when the last command's window closes meanwhile.
  const std::optional<AdoptionWindow> window = AdoptionWindow::open();
  const pid_t us = ::getpid();
  const pid_t our_session = ::getsid(0);
  const auto bound = std::chrono::steady_clock::now() + kDyingBound;
  bool whole = true;
  // Each pass ends the tree's topmost processes; what they started passes to us as they die.
  for (int pass = 0; pass < kMostPasses; ++pass) {
    std::vector<Ending> killed;
    {
      std::unique_lock pass_lock(record.passes);
      for (const pid_t child : our_children()) {
        if (killed.size() == kMostPerPass) break;
        // Held from here on, the pidfd names this process even if the number is freed meanwhile.
        OwnedFd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        if (!process) continue;
        const auto marks = marks_of(child);
        if (!marks || marks->parent != us || marks->session == our_session || marks->started < since) continue;
        {
          std::lock_guard lock(record.mutex);
          if (record.own.contains(child) || !record.taken.insert(child).second) continue;
        }
        if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0 && errno == EPERM) {
          // Rights we lack: it runs on, and is reaped when it ends.
          leave_behind(std::move(process), child, since, false);
          whole = false;
          continue;
        }
        killed.push_back({std::move(process), child});
      }
    }
    if (killed.empty()) return whole;
    reap_until(killed, bound);
    for (Ending& stuck : killed) leave_behind(std::move(stuck.process), stuck.pid, since, true);
    whole = whole && killed.empty();
  }
  return whole;
}

void leave_killed_child(OwnedFd process, pid_t pid, std::optional<std::uint64_t> since) {
  leave_behind(std::move(process), pid, since, true);
}

}  // namespace quarvel
