// Runs one terminal command the way the core does, for tests that run it as another user,
// under an outer process limit, on a pseudo-terminal, or kill it mid-command. Arguments: the
// starting folder and the limit in milliseconds; standard input: the script. Writes one JSON
// line: the command's result, or {"error"}; with "stopped" for a run that was cancelled. Each
// holds "probeHasTty": whether this process itself could open /dev/tty.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "local_agent/terminal/bash_run.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 3) return 2;
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) ::close(tty);

  BashRun run;
  run.script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  run.folder = argv[1];
  run.limit = std::chrono::milliseconds(std::atoll(argv[2]));
  if (const char* path = std::getenv("PATH")) run.environment.emplace_back("PATH", path);

  auto outcome = run_bash_script(run);
  Json line = outcome ? bash_result_json(*outcome) : Json{{"error", outcome.error().text}};
  line["probeHasTty"] = tty >= 0;
  std::cout << write_json(line) << std::endl;
  return 0;
}
