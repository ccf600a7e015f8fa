// quarvel-command-host: runs the core's commands headless, for tests.
//   quarvel-command-host [--resource-dir DIR] [--dialogs FILE] [--credentials memory|libsecret]
//                        [--reveal-after MS] [--manual-clock] [--manual-run-clock]
// Reads one JSON request a line on stdin until end of input, then waits for every
// call to be answered and exits 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "command_host.hpp"
#include "local_agent/javascript/sandbox_child.hpp"
#include "local_agent/workflow/workflow_child.hpp"
#include "local_agent_files/images/image_decoder_child.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"
#include "main/mode_switch.hpp"
#include "platform/resource_dir.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: quarvel-command-host [--resource-dir DIR] [--dialogs FILE] [--credentials memory|libsecret]"
      " [--reveal-after MS] [--manual-clock] [--manual-run-clock]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The turns' tools start this program again as their sandbox, PDF reader and image decoder
  // children, as they do the application (which opens the images of the last two; the host links
  // them in).
  switch (quarvel::choose_process_mode(argc, argv)) {
    case quarvel::ProcessMode::workflow_child:
      return quarvel::run_workflow_child();
    case quarvel::ProcessMode::javascript_child:
      return quarvel::run_javascript_child();
    case quarvel::ProcessMode::pdf_child:
      return quarvel::run_pdf_reader_child();
    case quarvel::ProcessMode::image_child:
      return quarvel::run_image_decoder_child();
    case quarvel::ProcessMode::application:
      break;
  }
  quarvel::host::CommandHost::Options options;
  if (auto here = quarvel::executable_dir()) options.resource_dir = *here;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--resource-dir" && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else if (arg == "--dialogs" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      auto script = quarvel::parse_json(text.str());
      if (!file || !script) {
        std::fprintf(stderr, "quarvel-command-host: cannot read the dialog script %s\n", argv[i]);
        return 2;
      }
      options.dialog_script = std::move(*script);
    } else if (arg == "--credentials" && i + 1 < argc) {
      std::string kind = argv[++i];
      if (kind == "memory") {
        options.credentials = quarvel::host::CommandHost::Credentials::memory;
      } else if (kind == "libsecret") {
        options.credentials = quarvel::host::CommandHost::Credentials::libsecret;
      } else {
        return usage();
      }
    } else if (arg == "--reveal-after" && i + 1 < argc) {
      char* end = nullptr;
      long long ms = std::strtoll(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms < 0) return usage();
      options.reveal_after = std::chrono::milliseconds(ms);
    } else if (arg == "--manual-clock") {
      options.manual_clock = true;
    } else if (arg == "--manual-run-clock") {
      options.manual_run_clock = true;
    } else {
      return usage();
    }
  }

  auto host = quarvel::host::CommandHost::start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "quarvel-command-host: %s\n", host.error().c_str());
    return 2;
  }
  // Requests can be tens of megabytes; a stream synchronised with stdio reads them a
  // character at a time. Replies go out through stdio, not std::cout.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    (*host)->handle_line(line);
  }
  (*host)->finish();
  return 0;
}
