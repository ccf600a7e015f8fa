// The PDF reader child's work without the executable's mode switch and image loading: one
// request on standard input, its answer line on standard output. With --confined it confines
// itself as the reader does (confine_pdf_reader: path rule and filter); without, it only makes
// poppler and the time zone ready as that function does. The two differ by the confinement alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/process/system_call_filter.hpp"
#include "local_agent_files/pdf/pdf_page_reader.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

int main(int argc, char** argv) {
  // Standard error goes nowhere, as the reader child's does: fontconfig complains there when it
  // finds no configuration.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--confined") {
    if (!quarvel::confine_pdf_reader()) return 3;
  } else {
    quarvel::prepare_pdf_library();
    quarvel::load_time_zone_for_good();
  }
  auto request = quarvel::read_pdf_request(STDIN_FILENO);
  if (!request) return 2;
  const std::string line =
      quarvel::write_pdf_answer(quarvel::read_pdf_page(request->bytes, request->page, [] {})) + "\n";
  const bool written = ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  std::_Exit(written ? 0 : 1);
}
