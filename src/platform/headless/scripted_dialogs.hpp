#pragma once
// Dialogs that answer from a script instead of asking anyone. Each kind has its own
// queue of answers; a dialog with nothing queued is cancelled. Every dialog shown is recorded.
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "platform/dialogs.hpp"

namespace quarvel {

enum class DialogKind { open_file, open_files, pick_folder, save_file, message, confirm };

std::string_view dialog_kind_name(DialogKind kind);
std::optional<DialogKind> dialog_kind_from_name(std::string_view name);

class ScriptedDialogs : public Dialogs {
 public:
  // Queues the answer to the next dialog of this kind: null cancels; a text is the chosen
  // path; a list of texts the chosen files (open_files); true or false answers a confirm.
  // Message boxes need no answer.
  Status script(DialogKind kind, Json answer);
  // Every dialog shown so far, in order, with its options and "kind".
  Json shown() const;

  Result<std::optional<std::filesystem::path>> open_file(const FileDialogOptions& options) override;
  Result<std::optional<std::vector<std::filesystem::path>>> open_files(const FileDialogOptions& options) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const FileDialogOptions& options) override;
  Result<std::optional<std::filesystem::path>> save_file(const FileDialogOptions& options) override;
  Status message(const MessageBoxOptions& options) override;
  Result<bool> confirm(const MessageBoxOptions& options) override;

 private:
  Json take(DialogKind kind, Json request);
  Result<std::optional<std::filesystem::path>> one_path(DialogKind kind, const FileDialogOptions& options);

  mutable std::mutex mutex_;
  std::array<std::deque<Json>, 6> queued_;  // by kind; guarded by mutex_
  Json shown_ = Json::array();              // guarded by mutex_
};

}  // namespace quarvel
