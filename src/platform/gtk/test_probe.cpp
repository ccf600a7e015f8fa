/*
 * A test-only reporter: in a testing build with QUARVEL_TEST_REPORT set, it appends one JSON line
 * per event to that file, each stamped with milliseconds. Once attached to the web view, it takes
 * page messages on the "quarvelTest" handler and replies to each one. A snapshot request writes
 * the visible view to a PNG, an emit request passes an event on through the emitter, and anything
 * else is logged. It also holds scripted dialog answers from QUARVEL_TEST_DIALOGS and records the
 * dialogs shown and the items opened at exit.
 */
#include "platform/gtk/test_probe.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>

#include "common/build_config.hpp"

namespace quarvel {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty variables both count as absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const char* text) {
  JSCValue* value = jsc_value_new_string(context, text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct SnapshotRequest {
  TestProbe* probe;
  std::filesystem::path file;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

std::unique_ptr<TestProbe> TestProbe::from_environment() {
  if constexpr (!build::kTesting) {
    return nullptr;
  } else {
    auto report = env_path("QUARVEL_TEST_REPORT");
    if (!report) return nullptr;
    std::unique_ptr<TestProbe> probe(new TestProbe(*report));
    probe->page_script_ = env_path("QUARVEL_TEST_PAGE_SCRIPT");
    probe->snapshot_file_ = env_path("QUARVEL_TEST_SNAPSHOT");
    if (const char* dialogs = std::getenv("QUARVEL_TEST_DIALOGS"); dialogs != nullptr) {
      // A set variable creates scripted dialogs even if its text is not a JSON array. Entries
      // whose kind has no known name are skipped.
      probe->dialogs_ = std::make_unique<ScriptedDialogs>();
      auto script = parse_json(dialogs);
      if (script && script->is_array()) {
        for (const auto& entry : *script) {
          auto kind = dialog_kind_from_name(entry.value("kind", std::string()));
          if (kind) (void)probe->dialogs_->script(*kind, entry.value("answer", Json(nullptr)));
        }
      }
    }
    return probe;
  }
}

void TestProbe::report(Json line) {
  // Monotonic microseconds divided by 1000: 12345678 becomes 12345.
  line["t"] = g_get_monotonic_time() / 1000;
  const std::string text = write_json(line) + "\n";
  // The lock is taken before the file is opened in append mode, so lines written from different
  // threads do not interleave.
  std::lock_guard lock(mutex_);
  std::ofstream out(report_file_, std::ios::binary | std::ios::app);
  out << text;
}

void TestProbe::report_exit(int code) {
  report(Json{{"exit", code},
              {"dialogs", dialogs_ ? dialogs_->shown() : Json::array()},
              {"opened", opener_.opened()}});
}

void TestProbe::attach(WebKitWebView* view, Emitter emit) {
  view_ = view;
  emit_ = std::move(emit);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(manager, "script-message-with-reply-received::quarvelTest", G_CALLBACK(&TestProbe::on_page_report),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quarvelTest", nullptr);
  // The handler is registered whether or not a page script is given. A script that cannot be read
  // is reported and not injected.
  if (!page_script_) return;
  auto source = read_text(*page_script_);
  if (!source) {
    report(Json{{"error", "cannot read the page script " + page_script_->string()}});
    return;
  }
  WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

gboolean TestProbe::on_page_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* probe = static_cast<TestProbe*>(self);
  JSCContext* context = jsc_value_get_context(value);
  char* text = jsc_value_to_string(value);
  // A null string from JavaScriptCore is parsed as empty text, and so is answered as not an
  // object.
  auto parsed = parse_json(text != nullptr ? text : "");
  g_free(text);
  if (!parsed || !parsed->is_object()) {
    answer(reply, context, "not a JSON object");
    return TRUE;
  }
  auto snapshot = parsed->find("snapshot");
  // A true snapshot flag wins over every other key, and the reply is answered only when the
  // snapshot finishes.
  if (snapshot != parsed->end() && snapshot->is_boolean() && snapshot->get<bool>()) {
    probe->take_snapshot(probe->view_, reply, context);
    return TRUE;
  }
  try {
    auto emit = parsed->find("emit");
    // Without an emitter, the emit request falls through and is logged as a page line.
    if (emit != parsed->end() && emit->is_object() && probe->emit_) {
      probe->emit_(emit->value("event", std::string()), emit->value("payload", Json(nullptr)));
      answer(reply, context, "ok");
      return TRUE;
    }
    probe->report(Json{{"page", std::move(*parsed)}});
  } catch (const std::exception& error) {
    // A failure here is printed, and the page still gets "ok".
    std::fprintf(stderr, "quarvel: test report failed: %s\n", error.what());
  }
  answer(reply, context, "ok");
  return TRUE;
}

void TestProbe::take_snapshot(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context) {
  if (!snapshot_file_ || view == nullptr) {
    report(Json{{"snapshot", nullptr}, {"error", "no snapshot file"}});
    answer(reply, context, "no snapshot file");
    return;
  }
  // The reply and context are referenced and the file is copied because the asynchronous callback
  // uses them after this call returns. The callback releases them and deletes the request.
  auto* request = new SnapshotRequest{this, *snapshot_file_, webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(context))};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<SnapshotRequest*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Json line{{"snapshot", request->file.string()}};
        if (surface == nullptr) {
          line["error"] = error != nullptr ? error->message : "no snapshot";
          if (error != nullptr) g_error_free(error);
        } else {
          if (cairo_surface_write_to_png(surface, request->file.c_str()) != CAIRO_STATUS_SUCCESS) {
            line["error"] = "cannot write the snapshot";
          }
          // The size is recorded even when writing the PNG failed.
          line["width"] = cairo_image_surface_get_width(surface);
          line["height"] = cairo_image_surface_get_height(surface);
          cairo_surface_destroy(surface);
        }
        request->probe->report(line);
        // Any error in the line, from capture or from writing, answers "failed".
        answer(request->reply, request->context, line.contains("error") ? "failed" : "ok");
        webkit_script_message_reply_unref(request->reply);
        g_object_unref(request->context);
        delete request;
      },
      request);
}

}  // namespace quarvel
