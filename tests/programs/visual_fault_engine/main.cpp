// A visual design engine that misbehaves on request: quarvel-visual-fault-engine MODE FOLDER
// --visual-system. The tests start it through a small script that names the mode.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string read_request() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[3]) != "--visual-system") return 64;
  const std::string_view mode = argv[1];
  const std::filesystem::path folder = argv[2];
  const std::string request = read_request();

  if (mode == "null") {
    std::cout << "null\n";
  } else if (mode == "array") {
    std::cout << "[1,2]\n";
  } else if (mode == "not-json") {
    std::cout << "{\"name\":\n";
  } else if (mode == "oversized") {
    // One byte more than the core keeps.
    std::cout << std::string(64 * 1024 + 1, ' ');
  } else if (mode == "at-limit") {
    // A design padded to exactly what the core keeps.
    const std::string head = "{\"name\":\"";
    const std::string tail = "\"}";
    std::cout << head << std::string(64 * 1024 - head.size() - tail.size(), 'x') << tail;
  } else if (mode == "exit-silent") {
    return 2;
  } else if (mode == "crlf-reason") {
    std::cerr << "第一行原因\r\n第二行原因\r\n";
    return 1;
  } else if (mode == "long-reason") {
    std::string line;
    for (int i = 0; i < 300; ++i) line += "长";
    std::cerr << "前面的行\n" << line << "\n\n";
    return 3;
  } else if (mode == "hang") {
    std::ofstream(folder / "hanging") << getpid() << '\n';
    std::this_thread::sleep_for(std::chrono::minutes(5));
  } else if (mode == "gate") {
    // Two engines at once: each waits (at most 20 s) until both have started, then answers
    // with the request's brief as its name.
    std::ofstream(folder / "starts", std::ios::app) << getpid() << '\n';
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_in(folder / "starts") < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto at = request.find("\"brief\":\"");
    const auto end = request.find('"', at + 9);
    std::cout << "{\"name\":\"" << request.substr(at + 9, end - at - 9) << "\"}\n";
  } else {
    std::cerr << "unknown mode\n";
    return 64;
  }
  return 0;
}
