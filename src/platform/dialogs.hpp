#pragma once
// Native file dialogs and message boxes. Every call blocks until the user answers,
// so callers run them on a worker thread, never on the UI thread.
// A cancelled dialog is an empty optional, not an error.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quarvel {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::string title;                 // empty: the platform's own title
  std::vector<FileFilter> filters;   // empty: every file
  std::string proposed_name;         // save dialogs only
};

struct MessageBoxOptions {
  std::string title;
  std::string text;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::optional<std::filesystem::path>> open_file(const FileDialogOptions& options) = 0;
  virtual Result<std::optional<std::vector<std::filesystem::path>>> open_files(const FileDialogOptions& options) = 0;
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const FileDialogOptions& options) = 0;
  virtual Result<std::optional<std::filesystem::path>> save_file(const FileDialogOptions& options) = 0;
  virtual Status message(const MessageBoxOptions& options) = 0;
  // True for OK, false for Cancel.
  virtual Result<bool> confirm(const MessageBoxOptions& options) = 0;
};

}  // namespace quarvel
