/*
 * Reads this process's own argument list from /proc/self/cmdline, where each argument ends in a
 * NUL, and returns it without the program name.
 */
#include "updates/process_arguments.hpp"

#include <fstream>
#include <iterator>

namespace quarvel {

Result<std::vector<std::string>> current_process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) return fail("cannot read /proc/self/cmdline");
  // Each argument ends with a NUL; the first is the program.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    // For "app\0--x\0" this gives "app" and "--x"; the final NUL ends the loop without adding an
    // empty argument.
    arguments.emplace_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return fail("/proc/self/cmdline is empty");
  arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace quarvel
