// quarvel-confinement-probe CHILD ACTION [LINE]: confines itself through the function the child
// CHILD (javascript, workflow, pdf, image) uses, reads its request as that child does (the
// script to its end, the workflow's first line, the PDF's or image's sized request), writes LINE
// when given, then makes the call ACTION:
//   open      open /etc/passwd for reading
//   connect   a TCP socket connected to 127.0.0.1:PORT (LINE's place holds PORT)
//   exec      run /bin/true
//   fork      start a process
//   none      nothing: the request read and LINE written, it exits 0
// A call the filter lets through is reported on standard output ("open returned 3") and the
// probe exits 0; the filter kills it with SIGSYS before the call does anything. Exits 3 when it
// cannot be confined, 2 on bad arguments or a request it cannot read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/sized_request.hpp"
#include "local_agent/javascript/sandbox_child.hpp"
#include "local_agent/workflow/workflow_child.hpp"
#include "local_agent_files/images/image_decoder_child.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"

namespace {

void say(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(2);
}

// The request as the child reads it; false when it cannot be read.
bool read_request(std::string_view child) {
  if (child == "pdf" || child == "image") return quarvel::read_sized_request(STDIN_FILENO, 16u << 20).has_value();
  const bool one_line = child == "workflow";
  for (char c = 0;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0 || (one_line && c == '\n')) return true;
  }
}

quarvel::Status confine(std::string_view child) {
  if (child == "javascript") return quarvel::confine_javascript_child();
  if (child == "workflow") return quarvel::confine_workflow_child();
  if (child == "pdf") return quarvel::confine_pdf_reader();
  if (child == "image") return quarvel::confine_image_decoder();
  return quarvel::fail("no such child");
}

std::string returned(std::string_view action, long result) {
  return std::string(action) + " returned " + std::to_string(result) + (result < 0 ? std::string(" ") + std::strerror(errno) : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view child = argv[1], action = argv[2];
  if (auto confined = confine(child); !confined) {
    std::fprintf(stderr, "%s\n", confined.error().c_str());
    return 3;
  }
  if (!read_request(child)) return 2;
  if (argc > 3 && action != "connect") say(argv[3]);

  if (action == "open") {
    say(returned(action, ::open("/etc/passwd", O_RDONLY | O_CLOEXEC)));
  } else if (action == "connect") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 9));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    say(returned("socket", fd));
    say(returned(action, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)));
  } else if (action == "exec") {
    char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const environment[] = {nullptr};
    say(returned(action, ::execve("/bin/true", arguments, environment)));
  } else if (action == "fork") {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(0);
    say(returned(action, pid));
  } else if (action != "none") {
    return 2;
  }
  return 0;
}
