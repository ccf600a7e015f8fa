#pragma once
// What /proc says of a process a test started or watches.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace quarvel::test {

struct ProcessState {
  char letter = '?';  // of /proc/PID/stat: 'Z' a zombie, 'T' stopped; '?' once the process is gone
  pid_t parent = -1;
};

inline ProcessState process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold anything, a ')' too.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  ProcessState state;
  rest >> state.letter >> state.parent;
  return state;
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const char letter = process_state(pid).letter;
  return letter == 'Z' || letter == '?';
}

}  // namespace quarvel::test
