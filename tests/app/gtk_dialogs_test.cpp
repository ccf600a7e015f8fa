// The native dialogs on a real display: a worker thread waits while the box or chooser
// runs on the UI thread, and gets what the user answered.
#include "platform/gtk/gtk_dialogs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "app/xvfb_display.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// One Xvfb server serves the whole suite, and each test starts GTK on the test thread. SetUp
// builds a UiQueue whose loop that thread pumps in run, then a GtkDialogs over that queue with a
// callback that yields null.
class GtkDialogsTest : public testing::Test {
 protected:
  // GTK keeps its display for the life of the process: one X server for the whole suite.
  static void SetUpTestSuite() { display_ = new test::XvfbDisplay(); }
  // Runs once, after every test in the suite has finished with the display.
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  // The variables must be set before gtk_init_check so that GTK opens the Xvfb display over X11.
  // With the overwrite flag set to 1, they replace whatever the outer environment held.
  void SetUp() override {
    ASSERT_TRUE(display_->started()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (test::test_root() / "no-bus").string()).c_str(), 1);
    // gtk_init_check returns false when the display cannot be opened, and the assertion then ends
    // the test before any dialog is built.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ui_ = std::make_unique<UiQueue>();  // this thread runs the loop below
    // The queue is built first and, being declared first, is destroyed last, so dialogs_ never
    // outlives the queue it posts to.
    dialogs_ = std::make_unique<GtkDialogs>(*ui_, [] { return nullptr; });
  }

  // Runs the main loop until `answer` finds the dialog it is waiting for and answers it,
  // and the worker's call has returned.
  template <class T>
  T run(std::future<T> call, const std::function<bool(GtkWindow*)>& answer) {
    // Once answer has returned true, later rounds only pump the loop until the worker's call
    // returns, so the same dialog is not answered twice.
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // wait_for(0s) polls without blocking. A non-blocking loop iteration then lets the dialog
    // appear and its response reach the worker.
    while (call.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      if (answered) continue;
      // The list is freed with g_list_free after the scan, since only the list itself is owned
      // here.
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item != nullptr && !answered; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Only visible windows are offered. An answer that returns false for a window lets the
        // scan go on to the next toplevel and to later rounds.
        if (gtk_widget_get_visible(GTK_WIDGET(window))) answered = answer(window);
      }
      g_list_free(windows);
      // The short sleep keeps the polling loop from spinning at full speed between iterations.
      std::this_thread::sleep_for(1ms);
    }
    // This is EXPECT rather than ASSERT, so that after a timeout the check on the worker below
    // still runs.
    EXPECT_TRUE(answered);
    // A future from std::async waits in its destructor for the task, so returning while the worker
    // is blocked would hang the test. _Exit ends the process without running destructors.
    if (call.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog call did not return";
      std::_Exit(1);  // the worker still waits on the dialog; nothing else can end it
    }
    // get hands back the worker's result, or rethrows what the worker threw.
    return call.get();
  }

  static inline test::XvfbDisplay* display_ = nullptr;
  std::unique_ptr<UiQueue> ui_;
  std::unique_ptr<GtkDialogs> dialogs_;
};

// Each round starts a fresh worker. OK must give true and Cancel must give false, and both rounds
// must be successful results. The "text" property comes back as a copy, which is freed after the
// check.
TEST_F(GtkDialogsTest, ConfirmShowsTheTextAndAnswersOkOrCancel) {
  for (const auto& [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
    auto call = std::async(std::launch::async, [&] { return dialogs_->confirm({"Quarvel", "继续吗？"}); });
    auto answer = run(std::move(call), [response](GtkWindow* window) {
      if (!GTK_IS_MESSAGE_DIALOG(window)) return false;
      gchar* text = nullptr;
      g_object_get(window, "text", &text, nullptr);
      EXPECT_STREQ(text, "继续吗？");
      EXPECT_STREQ(gtk_window_get_title(window), "Quarvel");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(window), response);
      return true;
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, expected);
  }
}

// answer runs on every round while it returns false. folder_set makes sure the folder is set only
// once per dialog. With ACCEPT the result is the folder joined with the suggested name 笔记.md; with
// CANCEL it is a successful empty optional.
TEST_F(GtkDialogsTest, SaveChooserAnswersThePathOrNothingWhenCancelled) {
  const auto folder = test::make_temp_dir("save");
  const FileDialogOptions options{"导出", {{"Markdown", {"md"}}}, "笔记.md"};
  auto pick = [&](int response) {
    auto call = std::async(std::launch::async, [&] { return dialogs_->save_file(options); });
    bool folder_set = false;
    return run(std::move(call), [&](GtkWindow* window) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(window)) return false;
      auto* chooser = GTK_FILE_CHOOSER(window);
      if (!folder_set) {
        EXPECT_STREQ(gtk_window_get_title(window), "导出");
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        folder_set = true;
      }
      // The chooser takes the folder in asynchronously; answer once it has.
      gchar* chosen = gtk_file_chooser_get_filename(chooser);
      // The filename stays null until the chooser has taken in the folder, so returning false
      // keeps the loop polling.
      if (chosen == nullptr) return false;
      g_free(chosen);
      gtk_dialog_response(GTK_DIALOG(window), response);
      return true;
    });
  };
  auto saved = pick(GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, std::optional(folder / "笔记.md"));
  auto cancelled = pick(GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
}

// The single filter must match extensions whatever their case: .JPG and .Docx match. A longer
// suffix (.JPGX), a trailing .exe, or a bare "JPG" with no dot does not. Cancelling then yields no
// selection.
TEST_F(GtkDialogsTest, OpenChooserFilterMatchesExtensionsInAnyCase) {
  const FileDialogOptions options{"", {{"本机资料", {"txt", "md", "markdown", "csv", "tsv", "json", "pdf", "docx",
                                                 "xlsx", "pptx", "jpg", "jpeg", "png", "webp"}}},
                                  ""};
  const std::vector<std::pair<const char*, bool>> names = {
      {"IMG_0001.JPG", true},   {"Scan.PDF", true},     {"Report.Docx", true},  {"notes.md", true},
      {"Notes.MARKDOWN", true}, {"photo.JpEg", true},   {"image.WEBP", true},   {"table.Tsv", true},
      {"archive.zip", false},   {"IMG_0001.JPGX", false}, {"photo.jpg.exe", false}, {"JPG", false},
  };
  auto call = std::async(std::launch::async, [&] { return dialogs_->open_files(options); });
  auto chosen = run(std::move(call), [&](GtkWindow* window) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window)) return false;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(window));
    EXPECT_EQ(g_slist_length(filters), 1u);
    if (filters != nullptr) {
      auto* filter = GTK_FILE_FILTER(filters->data);
      EXPECT_STREQ(gtk_file_filter_get_name(filter), "本机资料");
      for (const auto& [name, listed] : names) {
        // The info is zero-initialised and carries only the display name, so the filter judges
        // each entry by its name alone.
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, listed) << name;
      }
    }
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    return true;
  });
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_FALSE(chosen->has_value());
}

// The test thread is the one that runs the UiQueue. Calling confirm from it must fail at once with
// this error instead of blocking, so no dialog appears and no loop is pumped.
TEST_F(GtkDialogsTest, RefusesToWaitOnTheUiThread) {
  auto answer = dialogs_->confirm({"Quarvel", "?"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "a dialog cannot wait on the UI thread");
}

}  // namespace
}  // namespace quarvel
