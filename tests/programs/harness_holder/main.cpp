// Starts a harness as the core does and holds it, so that tests can kill this stand-in
// core and watch what becomes of the harness. Usage:
//   quarvel-harness-holder HARNESS LOCAL_DATA_FOLDER REPLIES
// Reads one JSON line from standard input and sends it to the harness, then writes
// {"harness": PID, "runFolder": PATH} and the harness's next REPLIES messages, a line
// each, to standard output. Then it waits for the end of its input, ends the harness as a
// turn would and exits 0. Any failure: its text on standard error, exit 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "local_agent/sidecar/sidecar_transport.hpp"

namespace {

int failed(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 4) return failed("usage: quarvel-harness-holder HARNESS LOCAL_DATA_FOLDER REPLIES");
  std::string line;
  if (!std::getline(std::cin, line)) return failed("no message on standard input");
  auto message = parse_json(line);
  if (!message) return failed(message.error());

  auto harness = spawn_harness(argv[1], HarnessLaunch{std::filesystem::path(argv[2])});
  if (!harness) return failed(harness.error());
  std::cout << write_json(Json{{"harness", harness->pid()}, {"runFolder", harness->run_folder().string()}}) << '\n';
  if (auto sent = sidecar_send(*harness, *message); !sent) return failed(sent.error().text);
  for (int replies = std::atoi(argv[3]); replies > 0; --replies) {
    auto reply = sidecar_recv(*harness);
    if (!reply) return failed(reply.error().text);
    std::cout << write_json(*reply) << '\n';
  }
  std::cout.flush();
  while (std::getline(std::cin, line)) {
  }
  sidecar_wait(*harness);
  return 0;
}
