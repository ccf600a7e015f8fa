// Runs the stand-in services on loopback until stdin closes or the process is killed.
//   quarvel-services [--port N]
// Prints "listening http://127.0.0.1:PORT/" as its first line. Without --port the system
// picks a free port. The tutor's websocket stand-in answers there and hands every other
// request to the other stand-ins, which listen on a port of their own; "/mcp/demo" there is
// an MCP server (echo, add and a few more tools, listed in pages) to add in the application.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "services/fake_services.hpp"
#include "services/mcp_server.hpp"
#include "services/service_registry.hpp"
#include "services/tutor_stand_in.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 1 || value > 65535) {
        std::fputs("quarvel-services: --port takes a number from 1 to 65535\n", stderr);
        return 2;
      }
      port = static_cast<int>(value);
    } else {
      std::fputs("usage: quarvel-services [--port N]\n", stderr);
      return 2;
    }
  }

  quarvel::fake::ServiceHost host;
  quarvel::fake::register_all_services(host);
  quarvel::fake::McpStandIn mcp;
  mcp.add_server({.name = "demo", .event_stream = true, .extra_tools = 10, .page_size = 8});
  quarvel::fake::TutorStandIn front;
  // The front starts once the others listen, so their ports are known.
  if (!host.start() || !mcp.start() ||
      !front.start({.port = static_cast<std::uint16_t>(port),
                    .backend_port = static_cast<std::uint16_t>(host.port()),
                    .mcp_port = static_cast<std::uint16_t>(mcp.port())})) {
    if (port > 0) {
      std::fprintf(stderr, "quarvel-services: cannot listen on 127.0.0.1:%d (is it in use?)\n", port);
    } else {
      std::fputs("quarvel-services: cannot bind a loopback port\n", stderr);
    }
    return 1;
  }
  std::cout << "listening " << front.base_url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  front.stop();
  mcp.stop();
  host.stop();
  return 0;
}
