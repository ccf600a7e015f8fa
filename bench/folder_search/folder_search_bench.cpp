// bench_folder_search [FOLDER [RUNS]]
//
// The folder tools' grep over FOLDER (default: the g++ 12 standard library headers,
// /usr/include/c++/12, about 800 entries and 13 MiB: inside every limit of a search) beside
// its floor, ripgrep over the same folder as one process with the same choices
// (rg -j1 --no-ignore --hidden --no-follow --max-filesize 2M -n), side by side in one run,
// alternating, RUNS times each (default 15), for a literal, a regular expression and one of
// Unicode classes (\w and \s, which ripgrep takes in their Unicode sense too), with fewer
// than 60 hits each. The hit sets (path, line, first 200 characters) must be equal.
// Target: within 3x of the floor. Prints medians and ratios; exits 1 when the sets differ or
// a ratio misses its target, 2 when ripgrep (Debian package ripgrep) cannot run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "local_agent_folder/folder_tools.hpp"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Hits = std::set<std::string>;

constexpr double kTarget = 3.0;

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// "path:line:text" with the text cut to 200 characters, as grep shows a hit.
std::string hit_key(std::string_view path, std::string_view line, std::string_view text) {
  return std::string(path) + ":" + std::string(line) + ":" + std::string(quarvel::prefix_chars(text, 200));
}

Hits ours(quarvel::FolderReadState& folder, const std::string& pattern) {
  auto found = quarvel::folder_tool_body(folder, quarvel::FolderTool::grep, quarvel::Json{{"pattern", pattern}});
  if (!found) {
    std::fprintf(stderr, "grep failed: %s\n", found.error().c_str());
    std::exit(2);
  }
  Hits hits;
  for (const auto& hit : (*found)["results"]) {
    hits.insert(hit_key(hit["path"].get<std::string>(), std::to_string(hit["line"].get<int>()),
                        hit["text"].get<std::string>()));
  }
  if ((*found)["truncated"] == true) hits.insert("(truncated)");
  return hits;
}

// ripgrep in `folder`, its output read whole: "./path:line:text" per hit.
Hits floor_rg(const std::string& folder, const std::string& pattern) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> args = {"rg",         "-j1", "--no-ignore", "--hidden", "--no-follow", "--max-filesize",
                                   "2M",         "-n",  "--no-heading", "--color", "never",       "-e",
                                   pattern,      "./"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run rg (apt-get install ripgrep)\n");
    std::exit(2);
  }
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Hits hits;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("./")) line.remove_prefix(2);
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    std::string_view hit_text = line.substr(second + 1);
    if (hit_text.ends_with('\r')) hit_text.remove_suffix(1);
    hits.insert(hit_key(line.substr(0, first), line.substr(first + 1, second - first - 1), hit_text));
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/usr/include/c++/12";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  quarvel::FolderReadState state;
  state.root.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state.root.get() < 0) {
    std::perror(folder.c_str());
    return 2;
  }
  struct Case {
    const char* name;
    std::string pattern;
  };
  const std::vector<Case> cases = {{"literal", "uninitialized_copy_n"},
                                   {"regex", R"(\bstatic_assert\(.*sizeof\.\.\.)"},
                                   {"classes", R"(\w+_traits<\w+>::\w+_type\s+\w+\s*=)"}};
  bool ok = true;
  std::printf("grep over %s, %d runs each side, medians\n", folder.c_str(), runs);
  for (const Case& c : cases) {
    const Hits mine = ours(state, c.pattern);
    const Hits theirs = floor_rg(folder, c.pattern);
    const bool same = mine == theirs;
    std::vector<double> a, b;
    for (int run = 0; run < runs; ++run) {
      for (int side = 0; side < 2; ++side) {
        const bool first = (run + side) % 2 == 0;
        const auto start = SteadyClock::now();
        if (first) {
          ours(state, c.pattern);
        } else {
          floor_rg(folder, c.pattern);
        }
        (first ? a : b).push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
      }
    }
    const double ratio = median(a) / median(b);
    std::printf("%-8s %-36s hits %3zu (rg %3zu, %s)  grep %8.2f ms  rg %8.2f ms  ratio %.2f (target %.1f)\n", c.name,
                c.pattern.c_str(), mine.size(), theirs.size(), same ? "same" : "DIFFERENT", median(a), median(b), ratio,
                kTarget);
    ok = ok && same && ratio <= kTarget && !mine.empty() && mine.size() < 60;
  }
  return ok ? 0 : 1;
}
