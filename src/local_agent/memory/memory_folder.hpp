#pragma once
// The folder of the agent's long-term memory: below the account folder, the workspace's
// key (SHA-256 hex of its id), then "agent-memory". Each level must be a plain directory,
// never a link. The folder is held open once found, and every file operation on it goes
// through that handle, so a level renamed or replaced by a link afterwards cannot redirect
// a read, write or deletion elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/owned_fd.hpp"
#include "common/result.hpp"

namespace quarvel {

namespace memory_text {
inline constexpr std::string_view kAccountDirInvalid = "本机账户目录无效";
inline constexpr std::string_view kAccountDirUnopenable = "无法打开本机账户目录";
inline constexpr std::string_view kCreateFailed = "无法创建本机记忆目录";
inline constexpr std::string_view kFolderInvalid = "本机记忆目录无效";
inline constexpr std::string_view kFolderUnreadable = "无法读取本机记忆目录";
}  // namespace memory_text

inline constexpr std::string_view kMemoryFolderName = "agent-memory";

struct MemoryFolder {
  std::filesystem::path path;  // canonical: the account folder with its links resolved
  OwnedFd dir;                 // the folder itself
};

// The workspace's memory folder. The account folder must be a directory and not a link
// (kAccountDirInvalid); its canonical path comes from the opened handle
// (kAccountDirUnopenable). With `create`, each missing level is made (kCreateFailed when
// that fails other than by existing). A level that is not a plain directory gives
// kFolderInvalid, unless nothing stands there and `create` is off: then nothing (a
// dangling link counts as nothing). A level that exists but cannot be opened gives
// kFolderUnreadable. Blocks on disk work.
Result<std::optional<MemoryFolder>> memory_dir(const std::filesystem::path& account_dir, std::string_view workspace_id,
                                               bool create);

}  // namespace quarvel
