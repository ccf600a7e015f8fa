// Runs the stand-in services on loopback until stdin closes or the process is killed.
// Prints "listening http://127.0.0.1:PORT/" as its first line.
#include <cstdio>
#include <iostream>
#include <string>

#include "services/fake_services.hpp"
#include "services/service_registry.hpp"

int main() {
  quarvel::fake::ServiceHost host;
  quarvel::fake::register_all_services(host);
  if (!host.start()) {
    std::fputs("quarvel-services: cannot bind a loopback port\n", stderr);
    return 1;
  }
  std::cout << "listening " << host.base_url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  host.stop();
  return 0;
}
