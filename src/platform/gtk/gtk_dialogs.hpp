#pragma once
// Native file choosers (GtkFileChooserNative) and message boxes (GtkMessageDialog).
// Each call blocks its worker thread while the dialog runs on the UI thread; a call
// made on the UI thread itself is refused rather than left to deadlock.
#include <functional>

#include "platform/dialogs.hpp"
#include "platform/gtk/gtk_headers.hpp"
#include "platform/gtk/ui_queue.hpp"

namespace quarvel {

class GtkDialogs : public Dialogs {
 public:
  // `parent` is asked on the UI thread for the window the dialogs belong to (may be null).
  GtkDialogs(UiQueue& ui, std::function<GtkWindow*()> parent) : ui_(ui), parent_(std::move(parent)) {}

  Result<std::optional<std::filesystem::path>> open_file(const FileDialogOptions& options) override;
  Result<std::optional<std::vector<std::filesystem::path>>> open_files(const FileDialogOptions& options) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const FileDialogOptions& options) override;
  Result<std::optional<std::filesystem::path>> save_file(const FileDialogOptions& options) override;
  Status message(const MessageBoxOptions& options) override;
  Result<bool> confirm(const MessageBoxOptions& options) override;

 private:
  struct Chooser;
  Result<std::optional<std::vector<std::filesystem::path>>> choose(Chooser chooser);
  Result<int> box(const MessageBoxOptions& options, bool with_cancel);

  UiQueue& ui_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace quarvel
