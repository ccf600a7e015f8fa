/*
 * Replaces a text file only when its current bytes still hash to the expected SHA-256. It checks
 * the text's limits first, then opens the folders, then checks the hash and the read-only flag
 * under folder_write_lock.
 */
#include "local_agent_files/artifacts/checked_text_save.hpp"

#include <span>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "local_agent_folder/safe_files.hpp"

namespace quarvel {

Status save_text_checked(int root, std::string_view path, std::string_view expected, std::string_view text,
                         FolderOps& ops) {
  if (text.find('\0') != std::string_view::npos || text.size() > kMaxSavedTextBytes) {
    return fail(std::string(kSavedTextRule));
  }
  auto parts = split_relative_path(path);
  if (!parts) return fail(parts.error());
  // The last path part is the file name; the parts before it are opened as folders that must
  // already exist below root.
  const std::string name = std::move(parts->back());
  parts->pop_back();
  auto folder = open_folder_path(root, *parts, /*create=*/false, ops);
  if (!folder) return fail(folder.error());

  auto held = folder_write_lock().lock();
  if (!held) return fail(std::string(kFolderWriteUnavailable));
  auto current = read_utf8_text(folder->get(), name, kMaxSavedTextBytes, ops);
  if (!current) return fail(current.error());
  // hex_encode's lower-case digits are compared exactly, so an expected hash written in upper case
  // never matches.
  if (hex_encode(std::span<const unsigned char>(current->sha256)) != expected) {
    return fail(std::string(kSavedTextChanged));
  }
  if (current->read_only) return fail(std::string(kSavedTextReadOnly));
  return write_text_atomically(folder->get(), name, &*current, text, ops);
}

}  // namespace quarvel
