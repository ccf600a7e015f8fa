// Runs one terminal command the way the core does, for tests that run it as another user,
// under an outer process limit, on a pseudo-terminal, or kill it mid-command. Arguments: the
// starting folder, the limit in milliseconds and, optionally, a file name in the folder whose
// appearance cancels the run. Standard input: the script, or several separated by NUL bytes (a
// byte no command may hold), run one after the other in this one process. Writes one JSON line
// for each: the command's result, {"stopped":true} for a cancelled run, or {"error"}. Each holds
// "probeHasTty": whether this process itself could open /dev/tty, "elapsedMs": how long the
// call took, and "subreaper": whether this process was still a subreaper after it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include "local_agent/terminal/bash_run.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 3 && argc != 4) return 2;
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) ::close(tty);

  std::stop_source cancel;
  std::jthread canceller;
  if (argc == 4) {
    // The run's cancel signal, given when the script makes the file.
    const std::filesystem::path trigger = std::filesystem::path(argv[1]) / argv[3];
    canceller = std::jthread([trigger, &cancel](std::stop_token done) {
      while (!done.stop_requested()) {
        if (std::filesystem::exists(trigger)) {
          cancel.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  std::string input(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    BashRun run;
    run.script = input.substr(start, end - start);
    run.folder = argv[1];
    run.limit = std::chrono::milliseconds(std::atoll(argv[2]));
    run.cancel = cancel.get_token();
    if (const char* path = std::getenv("PATH")) run.environment.emplace_back("PATH", path);

    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_bash_script(run);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    Json line;
    if (outcome) {
      line = bash_result_json(*outcome);
    } else if (outcome.error().stopped) {
      line = Json{{"stopped", true}};
    } else {
      line = Json{{"error", outcome.error().text}};
    }
    line["probeHasTty"] = tty >= 0;
    line["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    int subreaper = 0;
    line["subreaper"] = ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
    std::cout << write_json(line) << std::endl;
    if (end == input.size()) break;
    start = end + 1;
  }
  return 0;
}
