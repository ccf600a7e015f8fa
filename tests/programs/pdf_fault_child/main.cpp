// quarvel-pdf-fault-child: plays the PDF reader child badly, as a hostile file could make the
// real one behave. It reads the request as the real child does, then by its first argument:
//   crash-before | crash-after        abort, before or after reporting the document parsed
//   sleep-before | sleep-after        never answer
//   exhaust-memory                    report parsed, then allocate and touch up to 2 GiB
//   answer LINE                       report parsed, then answer with LINE
//   answer-text-of BYTES              report parsed, then a page text of that many letters
//   answer-unparsed LINE              answer with LINE alone
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

namespace {

void say(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!quarvel::read_pdf_request(STDIN_FILENO)) return 2;
  if (mode == "crash-before") std::abort();
  if (mode == "sleep-before") sleep_forever();
  if (mode == "answer-unparsed" && argc > 2) {
    say(argv[2]);
    return 0;
  }
  say(quarvel::kPdfParsedLine);
  if (mode == "crash-after") std::abort();
  if (mode == "sleep-after") sleep_forever();
  if (mode == "answer" && argc > 2) {
    say(argv[2]);
    return 0;
  }
  if (mode == "answer-text-of" && argc > 2) {
    say(R"({"pages":1,"text":")" + std::string(std::strtoul(argv[2], nullptr, 10), 'a') + "\"}");
    return 0;
  }
  if (mode == "exhaust-memory") {
    constexpr std::size_t kChunk = 64u << 20;
    std::vector<void*> held;
    for (std::size_t total = 0; total < (std::size_t{2} << 30); total += kChunk) {
      void* block = std::malloc(kChunk);
      if (block == nullptr) std::abort();  // as an allocation that fails inside the parser
      std::memset(block, 1, kChunk);
      held.push_back(block);
    }
    say(R"({"pages":1,"text":"allocated 2 GiB"})");
    return 0;
  }
  return 2;
}
