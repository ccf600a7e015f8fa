#pragma once
// What a file dialog chose, as a local path. Dialogs answer with paths, but a portal or a
// test script may answer with a "file:" address; either way only this computer's files count.
#include <filesystem>
#include <optional>
#include <string>

namespace quarvel {

// An absolute path as it is, a "file:" URL of this computer (no host, or "localhost")
// decoded to its path; none for anything else (another URL, a relative path, a path with a
// zero byte, which would cut it short where the system reads it).
std::optional<std::filesystem::path> dialog_choice_path(const std::string& choice);

}  // namespace quarvel
