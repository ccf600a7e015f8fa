// quarvel-office: Quarvel's Office generator. "--visual-system" reads a design request on
// standard input and prints the design on standard output; a refusal is one line on
// standard error and exit code 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "visual_system.hpp"

namespace {

// Far above what the core sends (8 KiB), so a request is never cut.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

int refuse(std::string_view reason) {
  std::cerr << reason << '\n';
  return 2;
}

int visual_system() {
  std::string request;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    request.append(buffer, got);
    if (request.size() > kMaxRequestBytes) return refuse("请求过大");
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stdin) != 0) return refuse("无法读取请求");
  // Limits the depth the parser will follow, so a hostile request cannot exhaust the stack.
  int depth = 0;
  bool too_deep = false;
  const auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      too_deep = too_deep || ++depth > 64;
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      --depth;
    }
    return !too_deep;
  };
  nlohmann::json parsed = nlohmann::json::parse(request, callback, false);
  if (too_deep || parsed.is_discarded()) return refuse("请求不是有效的 JSON");
  auto design = quarvel::office::make_visual_design(parsed);
  if (const auto* refusal = std::get_if<quarvel::office::VisualRefusal>(&design)) return refuse(refusal->reason);
  std::cout << std::get<nlohmann::json>(design).dump() << '\n';
  std::cout.flush();
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--visual-system") return visual_system();
  return refuse("用法：quarvel-office --visual-system");
}
