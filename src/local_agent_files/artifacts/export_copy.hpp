#pragma once
// Writing a copy of a file to the place the user chose in a save dialog: outside every work
// folder, so none of the folder rules apply; all or nothing, replacing what is there.
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kSaveLocationInvalid = "保存位置无效";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

// Writes the content into the open file and returns the system's text on failure.
using ExportContent = std::function<Status(int fd)>;

// An absolute path with a folder and a file name (kSaveLocationInvalid otherwise) gets the
// content: a new temporary file ".tmpXXXXXX" in that folder (mode 0600 until it is complete,
// then 0644), filled, flushed to disk and renamed over the path; a failed rename gives
// kPersistFailedPrefix and the system's text. Any failure removes the temporary file and
// leaves the path as it was. Failures of the system are its own English description.
// Blocking; any thread.
Status export_to_chosen_path(const std::filesystem::path& chosen, const ExportContent& content);

// Content writers: all of `bytes`; every byte the open file `from` still holds.
Status write_all_bytes(int fd, std::string_view bytes);
Status copy_remaining_bytes(int from, int to);

}  // namespace quarvel
