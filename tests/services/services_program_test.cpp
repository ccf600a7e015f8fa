// The stand-in services as scripts/run starts them: the program on a fixed port, ended by
// closing its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/owned_fd.hpp"
#include "common/process/child_process.hpp"
#include "support/closed_port.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::seconds seconds) { return std::chrono::steady_clock::now() + seconds; }

// Starts the program on `port` and reads its first line (or, when it gives none, what it
// said on its standard error).
struct RunningServices {
  std::optional<ChildProcess> process;
  std::string first_line;
};

RunningServices start_services(int port) {
  ChildSpec spec;
  spec.program = QUARVEL_SERVICES_EXE;
  spec.arguments = {"--port", std::to_string(port)};
  spec.stderr_mode = ChildStdio::pipe;
  auto started = spawn(spec);
  if (!started) return {std::nullopt, "cannot start: " + started.error()};
  RunningServices running{std::move(*started), {}};
  if (auto line = running.process->read_line(4096, in(30s))) {
    running.first_line = *line;
  } else {
    auto complaint = running.process->read_to_end(4096, in(10s), {}, ChildOutput::standard_error);
    running.first_line = complaint ? *complaint : "(nothing)";
  }
  return running;
}

// A client connection to the port that has had one whole answer and stays open.
OwnedFd keep_alive_connection(int port) {
  OwnedFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connection || ::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return OwnedFd();
  }
  const std::string request = "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  if (::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return OwnedFd();
  }
  // The answer's head is enough: the connection has served a request and is kept.
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{connection.get(), POLLIN, 0};
    if (::poll(&readable, 1, 30'000) != 1) return OwnedFd();
    const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return OwnedFd();
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return connection;
}

TEST(ServicesProgram, StartsAgainAtOnceOnItsPortAfterEndingWithAKeptConnectionOpen) {
  int port = 0;
  {
    test::ClosedPort free_port;  // a port nothing listens on, freed for the program
    port = free_port.port();
  }
  ASSERT_GT(port, 0);
  const std::string listening = "listening http://127.0.0.1:" + std::to_string(port) + "/";

  auto first = start_services(port);
  ASSERT_EQ(first.first_line, listening);
  OwnedFd client = keep_alive_connection(port);
  ASSERT_TRUE(client.valid()) << "no answer on a kept connection";

  // The program ends while the client still holds the connection, so the program closes
  // its side first and the connection waits out TIME-WAIT on the program's port.
  first.process->close_stdin();
  auto ended = first.process->wait(in(30s));
  ASSERT_TRUE(ended.has_value()) << "the services did not end when their input closed";
  EXPECT_EQ(ended->code, 0);
  client.reset();

  auto second = start_services(port);
  ASSERT_EQ(second.first_line, listening);
  second.process->close_stdin();
  EXPECT_TRUE(second.process->wait(in(30s)).has_value());
}

}  // namespace
}  // namespace quarvel
