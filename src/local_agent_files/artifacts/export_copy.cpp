/*
 * Writes exported content to a temporary file in the chosen folder, then renames it over the
 * chosen path. The content callback fills the descriptor with write_all_bytes or
 * copy_remaining_bytes, which both retry on EINTR and loop until done.
 */
#include "local_agent_files/artifacts/export_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/owned_fd.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> system_failure(int error_number) {
  return fail(std::generic_category().message(error_number));
}

}  // namespace

Status write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    // write may accept fewer bytes than asked for; the rest is written on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status copy_remaining_bytes(int from, int to) {
  // Each read uses a 1 MiB buffer (1 << 20 = 1,048,576 bytes), and a read of 0 bytes means end of
  // file.
  std::array<char, 1 << 20> buffer;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) return {};
    if (Status written = write_all_bytes(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

Status export_to_chosen_path(const std::filesystem::path& chosen, const ExportContent& content) {
  if (!chosen.is_absolute() || !chosen.has_filename() || chosen.parent_path().empty()) {
    return fail(std::string(kSaveLocationInvalid));
  }
  const std::filesystem::path folder = chosen.parent_path();
  std::string temporary = (folder / ".tmpXXXXXX").string();
  // mkostemp replaces the six X characters in place, so temporary then holds the real name that
  // rename and unlink use.
  const int created = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (created < 0) return system_failure(errno);
  OwnedFd file(created);

  Status status = content(file.get());
  // Each step runs only while status is still good, so the first failure is the one reported.
  if (status && ::fchmod(file.get(), 0644) != 0) status = system_failure(errno);
  if (status && ::fsync(file.get()) != 0) status = system_failure(errno);
  // release hands the descriptor over, so close's own error can be reported and OwnedFd does not
  // close it a second time.
  if (status && ::close(file.release()) != 0) status = system_failure(errno);
  if (status && ::rename(temporary.c_str(), chosen.c_str()) != 0) {
    status = fail(std::string(kPersistFailedPrefix) + std::generic_category().message(errno));
  }
  // On any failure the temporary name is removed; if the failure came before close, OwnedFd still
  // closes the descriptor on return.
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  // The new name is made durable where the folder can be flushed; the copy is in place either way.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    OwnedFd held(dir);
    (void)::fsync(held.get());
  }
  return {};
}

}  // namespace quarvel
