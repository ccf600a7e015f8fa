/*
 * Reads a file of JSON lines that the running application keeps appending to. Each call to lines()
 * reads the whole file again from the start. wait_for and with both work on that fresh list, and
 * wait_for polls every 20 ms until a line matches.
 */
#include "app/app_report.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace quarvel::test {

std::vector<Json> AppReport::lines() const {
  std::ifstream in(file_, std::ios::binary);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches eof only on a last line that has no newline yet, so a half-written tail is
    // left for the next read.
    if (in.eof()) break;  // a line still being written
    // Lines that don't parse are dropped without notice.
    if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<Json> AppReport::wait_for(const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines()) {
      if (match(line)) return line;
    }
    // Matching comes before the deadline check, so a zero timeout still searches the file once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Json> AppReport::with(const char* key) const {
  std::vector<Json> out;
  for (const auto& line : lines()) {
    if (line.contains(key)) out.push_back(line);
  }
  return out;
}

}  // namespace quarvel::test
