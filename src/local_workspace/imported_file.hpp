#pragma once
// A text file the user picked to import: its kind checked by extension, at most 2 MiB of
// UTF-8 read (never more of a larger file), and the title taken from its name.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace quarvel {

struct ImportedFile {
  std::string title;  // the first 100 characters of the name without its extension
  std::string text;   // the bytes as read; a leading byte-order mark stays
};

// Fails with the page's texts for an extension other than txt, md or markdown (in any
// case), a file over 2,097,152 bytes or text that is not UTF-8, and with the system's error
// text when the file cannot be opened or read. A name that is not valid UTF-8 gets the
// title "导入的资料"; the title is not trimmed or checked here.
Result<ImportedFile> read_imported_file(const std::filesystem::path& path);

}  // namespace quarvel
