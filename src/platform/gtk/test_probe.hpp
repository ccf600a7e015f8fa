#pragma once
// Test builds only: lets smoke tests and benchmarks watch the real application from
// outside. A product build never creates a probe. Environment:
//   QUARVEL_TEST_REPORT       file that receives one JSON line per observation; turns the probe on
//   QUARVEL_TEST_PAGE_SCRIPT  script injected after the bridge, top frame, at document end; it
//                             reports through window.webkit.messageHandlers.quarvelTest
//   QUARVEL_TEST_SNAPSHOT     where a {"snapshot":true} report writes a PNG of the web view
//   QUARVEL_TEST_DIALOGS      JSON list of {"kind","answer"}: scripted dialogs replace the native ones
// A page report {"emit":{"event":NAME,"payload":VALUE}} emits that window event to "main",
// so tests can follow an event through the listeners and channels to the page.
// With the probe on, the opener records what it is asked to open instead of launching it.
// Every line carries "t", the CLOCK_MONOTONIC time in milliseconds.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/dialogs.hpp"
#include "platform/gtk/gtk_headers.hpp"
#include "platform/headless/recording_opener.hpp"
#include "platform/headless/scripted_dialogs.hpp"
#include "platform/opener.hpp"

namespace quarvel {

class TestProbe {
 public:
  static std::unique_ptr<TestProbe> from_environment();

  void report(Json line);
  using Emitter = std::function<void(const std::string& event, const Json& payload)>;
  // Adds the page script and the report handler to the view; before the first load.
  void attach(WebKitWebView* view, Emitter emit);
  // Scripted dialogs when QUARVEL_TEST_DIALOGS names some, else null.
  Dialogs* dialogs() { return dialogs_ ? dialogs_.get() : nullptr; }
  Opener& opener() { return opener_; }
  // What the dialogs showed and the opener was asked, as the last line before exit.
  void report_exit(int code);

 private:
  explicit TestProbe(std::filesystem::path report_file) : report_file_(std::move(report_file)) {}
  static gboolean on_page_report(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self);
  void take_snapshot(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context);

  std::filesystem::path report_file_;
  std::optional<std::filesystem::path> page_script_;
  std::optional<std::filesystem::path> snapshot_file_;
  std::unique_ptr<ScriptedDialogs> dialogs_;
  RecordingOpener opener_;
  WebKitWebView* view_ = nullptr;
  Emitter emit_;
  std::mutex mutex_;  // serialises writes to report_file_
};

}  // namespace quarvel
