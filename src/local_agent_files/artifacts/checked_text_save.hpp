#pragma once
// Saving text the user edited over a produced file or a note: only when the file still
// holds what the user was shown, compared by its SHA-256.
#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_folder/folder_ops.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxSavedTextBytes = 2'097'152;

inline constexpr std::string_view kSavedTextRule = "仅能保存 2 MiB 以内的 UTF-8 文本。";
inline constexpr std::string_view kSavedTextChanged = "文件已被修改。请先复制需要保留的改动，再重新读取原文件。";
inline constexpr std::string_view kSavedTextReadOnly = "原文件为只读。";

// Replaces the file at the relative `path` below the folder `root` with `text` when its
// current content (a UTF-8 text of at most 2 MiB) has the lower-case hex SHA-256
// `expected`, compared exactly. Text with a zero byte or over 2 MiB gives kSavedTextRule;
// another content kSavedTextChanged; a file without the owner's write bit
// kSavedTextReadOnly. Under folder_write_lock (poisoned: kFolderWriteUnavailable) from the
// read to the end of the write; the write itself checks the content once more. Folders on
// the way are not made. Blocking; any thread.
Status save_text_checked(int root, std::string_view path, std::string_view expected, std::string_view text,
                         FolderOps& ops = system_folder_ops());

}  // namespace quarvel
