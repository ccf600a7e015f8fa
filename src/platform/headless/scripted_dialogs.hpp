#pragma once
// Dialogs that answer from a script instead of asking anyone. Each kind has its own
// queue of answers; a dialog with nothing queued is cancelled. Every dialog shown is recorded.
#include <array>
#include <condition_variable>
#include <cstdint>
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
  // With `held`, the dialog stays open (its call blocks) until release_held().
  Status script(DialogKind kind, Json answer, bool held = false);
  // Lets every dialog held open so far answer.
  void release_held();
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
  struct Scripted {
    Json answer;
    bool held = false;
  };
  std::array<std::deque<Scripted>, 6> queued_;  // by kind; guarded by mutex_
  std::uint64_t releases_ = 0;                  // guarded by mutex_
  std::condition_variable released_;
  Json shown_ = Json::array();              // guarded by mutex_
};

}  // namespace quarvel
