/*
 * Native file choosers and message boxes for worker threads. Each public call posts a closure to
 * the UI thread through on_ui_and_wait, which builds the dialog there, then blocks on a future
 * until the dialog's response handler hands back a value. The four file calls go through choose
 * and the two message calls through box; each stores its completion callback on the heap, owned by
 * the signal connection.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <future>
#include <memory>
#include <string>

namespace quarvel {
namespace {

// Returned before anything is posted, because waiting on the future from the UI thread would block
// the loop that has to run the dialog.
constexpr const char* kOnUiThread = "a dialog cannot wait on the UI thread";

// GTK matches patterns case-sensitively off Windows, so "*.jpg" would hide a camera's
// IMG_0001.JPG: each letter matches both cases ("*.[jJ][pP][gG]").
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    // Letters become bracket pairs, while digits and punctuation stay as they are because their
    // lower and upper forms are equal: "mp3" gives "*.[mM][pP]3" and "tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += {'[', lower, upper, ']'};
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  // Each name is a newly allocated string owned by the caller: it is copied into a path and freed,
  // and then the list itself is freed.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(names);
  return paths;
}

// Runs `start` on the UI thread and waits for the value it hands to its callback.
template <class T>
Result<T> on_ui_and_wait(UiQueue& ui, std::function<void(std::function<void(T)>)> start) {
  if (ui.on_ui_thread()) return fail(kOnUiThread);
  // The promise is shared so that it stays alive in both the posted closure and the completion
  // callback, whichever outlives the other.
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  auto posted = ui.post([answer, start = std::move(start)] {
    start([answer](T value) { answer->set_value(std::move(value)); });
  });
  if (!posted) return fail(posted.error());
  return future.get();
}

}  // namespace

struct GtkDialogs::Chooser {
  GtkFileChooserAction action;
  const FileDialogOptions& options;
  bool multiple;
};

Result<std::optional<std::vector<std::filesystem::path>>> GtkDialogs::choose(Chooser request) {
  using Chosen = std::optional<std::vector<std::filesystem::path>>;
  const auto action = request.action;
  // Copied out of the request, whose options are only a reference, so the closure posted to the UI
  // thread captures its own values.
  const FileDialogOptions options = request.options;
  const bool multiple = request.multiple;
  return on_ui_and_wait<Chosen>(ui_, [this, action, options, multiple](std::function<void(Chosen)> done) {
    // An empty title passes null. The parent callback is asked here, on the UI thread.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent_(), action,
                                    nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // Only the save action asks before overwriting and prefills the proposed name.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
    }
    add_filters(chooser, options.filters);
    // A heap copy of the completion owned by the signal connection: the destroy notify below
    // deletes it when the handler is disconnected.
    auto* callback = new std::function<void(Chosen)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
          auto* finish = static_cast<std::function<void(Chosen)>*>(data);
          Chosen chosen;
          // Any response other than accept, such as cancel or closing the dialog, leaves chosen
          // empty, which the callers report as no choice.
          if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_paths(GTK_FILE_CHOOSER(native));
          (*finish)(std::move(chosen));
          g_object_unref(native);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(Chosen)>*>(data); },
        GConnectFlags{});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

Result<std::optional<std::filesystem::path>> GtkDialogs::open_file(const FileDialogOptions& options) {
  auto chosen = choose({GTK_FILE_CHOOSER_ACTION_OPEN, options, false});
  if (!chosen) return fail(chosen.error());
  // Cancelling and an empty selection both become an empty optional. Otherwise the first path is
  // the answer.
  if (!*chosen || (*chosen)->empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{(*chosen)->front()};
}

Result<std::optional<std::vector<std::filesystem::path>>> GtkDialogs::open_files(const FileDialogOptions& options) {
  return choose({GTK_FILE_CHOOSER_ACTION_OPEN, options, true});
}

Result<std::optional<std::filesystem::path>> GtkDialogs::pick_folder(const FileDialogOptions& options) {
  auto chosen = choose({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false});
  if (!chosen) return fail(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{(*chosen)->front()};
}

Result<std::optional<std::filesystem::path>> GtkDialogs::save_file(const FileDialogOptions& options) {
  auto chosen = choose({GTK_FILE_CHOOSER_ACTION_SAVE, options, false});
  if (!chosen) return fail(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{(*chosen)->front()};
}

Result<int> GtkDialogs::box(const MessageBoxOptions& options, bool with_cancel) {
  return on_ui_and_wait<int>(ui_, [this, options, with_cancel](std::function<void(int)> done) {
    // confirm gets the question type with OK and Cancel, and message gets the info type with OK
    // alone. The "%s" keeps the text from being read as a format string.
    GtkWidget* dialog = gtk_message_dialog_new(parent_(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               with_cancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               options.text.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* callback = new std::function<void(int)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
          (*static_cast<std::function<void(int)>*>(data))(response);
          // Destroyed after the answer is handed back; the handler's destroy notify then frees the
          // heap callback.
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

Status GtkDialogs::message(const MessageBoxOptions& options) {
  auto response = box(options, false);
  if (!response) return fail(response.error());
  return {};
}

Result<bool> GtkDialogs::confirm(const MessageBoxOptions& options) {
  auto response = box(options, true);
  if (!response) return fail(response.error());
  // Only the OK button counts as confirmed. Cancel or closing the box gives another response id,
  // and so false.
  return *response == GTK_RESPONSE_OK;
}

}  // namespace quarvel
