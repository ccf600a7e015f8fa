/*
 * Reads and creates files through raw descriptors, so every check applies to the opened file
 * rather than to the path. A read stats the descriptor, rejects anything but a regular file and
 * grows a buffer until end of file or one byte past the limit. A write creates the file
 * exclusively, writes in a loop, then runs fsync and checks the result of close.
 */
#include "local_agent_files/limited_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/owned_fd.hpp"

namespace quarvel {
namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// open_error is errno taken right after the open, before anything else can change it.
Result<std::string> read_opened(int fd, int open_error, std::uint64_t limit) {
  if (fd < 0) {
    // O_NOFOLLOW refuses a link with ELOOP: the link itself is what was asked for.
    return fail(std::string(open_error == ELOOP ? kNotARegularFile : kFileUnopenable));
  }
  const OwnedFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(std::string(kFileAttributesUnreadable));
  // O_NONBLOCK keeps the open of a FIFO from hanging, and the FIFO is rejected here.
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotARegularFile));
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length > limit) return fail(std::string(limit == kMaxAttachmentBytes ? kAttachmentTooLarge : kFileOverLimit));

  std::string bytes;
  // The byte beyond the stated length reveals a file that has grown since fstat.
  bytes.resize(static_cast<std::size_t>(length) + 1);
  std::uint64_t filled = 0;
  while (filled <= limit) {
    // With a limit of 100 and a 10-byte stat, the buffer starts at 11 and grows to 22, 44, 88,
    // then 101; filling all 101 bytes ends the loop as too large.
    if (filled == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, filled * 2)));
    const std::size_t room = bytes.size() - static_cast<std::size_t>(filled);
    const ssize_t got = ::read(file.get(), bytes.data() + filled, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(kFileReadFailed));
    }
    if (got == 0) break;
    filled += static_cast<std::uint64_t>(got);
  }
  if (filled > limit) return fail(std::string(kFileGrewOverLimit));
  bytes.resize(static_cast<std::size_t>(filled));
  return bytes;
}

Status write_opened(int fd, std::string_view bytes) {
  if (fd < 0) return fail(std::string(kFileCreateFailed));
  OwnedFd file(fd);
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(kFileWriteFailed));
    }
    // Handles partial writes by resuming after the bytes already written.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(file.get()) != 0) return fail(std::string(kFileWriteFailed));
  // release lets close's own error be seen and stops OwnedFd from closing the descriptor a second
  // time; a failure before this point leaves the created file in place.
  if (::close(file.release()) != 0) return fail(std::string(kFileWriteFailed));
  return {};
}

}  // namespace

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), kReadFlags);
  return read_opened(fd, errno, limit);
}

Result<std::string> read_file_limited_at(int dir, const std::string& name, std::uint64_t limit) {
  const int fd = ::openat(dir, name.c_str(), kReadFlags);
  return read_opened(fd, errno, limit);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_opened(::open(path.c_str(), kCreateFlags, 0600), bytes);
}

Status write_new_file_at(int dir, const std::string& name, std::string_view bytes) {
  return write_opened(::openat(dir, name.c_str(), kCreateFlags, 0600), bytes);
}

}  // namespace quarvel
