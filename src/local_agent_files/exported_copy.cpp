#include "local_agent_files/exported_copy.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "common/atomic_file.hpp"
#include "common/ids.hpp"

namespace quarvel {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// Names taken by others are drawn again; this many taken in a row means something else is wrong.
constexpr int kCreateAttempts = 100;

}  // namespace

Status write_exported_copy(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  const std::filesystem::path folder = target.parent_path();
  const std::filesystem::path name = target.filename();
  if (folder.empty() || name.empty() || name == "." || name == "..") return fail(std::string(kExportLocationInvalid));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kCreateAttempts; ++attempt) {
    temp = (folder / (".tmp" + random_alphanumeric(6))).string();
    // 0666: the kernel takes the umask off, as for any file the user's programs create.
    fd = ::open(temp.c_str(), kCreateFlags, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(std::string(kExportCreateFailed));

  if (!write_sync_close(ops, fd, bytes, temp)) {
    (void)ops.remove(temp);
    return fail(std::string(kExportWriteFailed));
  }
  if (!ops.rename(temp, target.string())) {
    (void)ops.remove(temp);
    return fail(std::string(kExportReplaceFailed));
  }
  // The copy is in place and whole; a folder that cannot be flushed only leaves its new name
  // less sure to survive a crash, which is no reason to call the save failed.
  (void)sync_folder(folder, ops);
  return {};
}

}  // namespace quarvel
