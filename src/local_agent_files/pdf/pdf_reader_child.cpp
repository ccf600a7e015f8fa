#include "local_agent_files/pdf/pdf_reader_child.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/process/file_read_limit.hpp"
#include "common/pipe_writer.hpp"
#include "common/process/system_call_filter.hpp"
#include "local_agent_files/pdf/pdf_page_reader.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"

namespace quarvel {
namespace {

inline constexpr int kExchangeFailed = 101;

OwnedFd own_copy(int fd) { return OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

Status confine_pdf_reader() {
  prepare_pdf_library();
  // Poppler converts dates to local time.
  load_time_zone_for_good();
  const auto reads = limit_file_reads_to({std::string(kPopplerDataFolder)});
  if (!reads) return fail(reads.error());
  SystemCallFilter filter = computing_filter();
  filter.read_only_opens = *reads == FileReadLimit::in_force;
  // A form field whose value its font lacks has poppler look for a system font through
  // fontconfig as it reads the page: fontconfig finds neither its configuration nor a font, and the
  // page reads without that value's missing characters, as pdftotext reads it where no font has
  // them. The XML parser that reads fontconfig's built-in configuration then seeds its hash tables.
  filter.failing_path_lookups = true;
  filter.allowed.push_back(SYS_getrandom);
  return confine_system_calls(filter);
}

int run_pdf_reader_child() {
  PipeWriter output(own_copy(STDOUT_FILENO));
  if (auto confined = confine_pdf_reader(); !confined) return unconfined_exit(confined.error());
  auto request = read_pdf_request(STDIN_FILENO);
  if (!request) return kExchangeFailed;
  ::close(STDIN_FILENO);

  bool written = true;
  const PdfAnswer answer = read_pdf_page(request->bytes, request->page, [&] {
    written = output.write_all(std::string(kPdfParsedLine) + "\n", kNoDeadline, {}).has_value();
  });
  written = written && output.write_all(write_pdf_answer(answer) + "\n", kNoDeadline, {}).has_value();
  // Nothing is left to flush: end here rather than tear down poppler's state.
  std::_Exit(written ? 0 : kExchangeFailed);
}

}  // namespace quarvel
