#include "platform/gtk/bridge.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>
#include <vector>

#include "common/heap_reuse.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/window_handle.hpp"

namespace quarvel {

// What channel sinks need of the page, shared with them: they may outlive the bridge's
// caller but only ever touch the view on the UI thread.
struct Bridge::Page {
  WebKitWebView* view = nullptr;
  std::atomic<std::uint64_t> generation{0};
};

namespace {

// Base64 of `bytes` made by the JavaScript engine of `context` (Uint8Array.prototype.toBase64),
// or null where the engine lacks it. The engine's text needs no conversion from UTF-8, which
// for a preview of 10 MiB cost more than all the rest of the answer; the engine's copy of
// the bytes goes on huge pages, as each fresh small page costs a fault.
JSCValue* engine_base64(JSCContext* context, const std::vector<std::uint8_t>& bytes) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, bytes.size());
  if (array == nullptr) return nullptr;
  JSCValue* result = nullptr;
  JSCValue* method = jsc_value_object_get_property(array, "toBase64");
  if (method != nullptr && jsc_value_is_function(method)) {
    gsize size = 0;
    if (auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &size));
        size == bytes.size() && (size == 0 || data != nullptr)) {
      prefer_huge_pages(data, size);
      if (size > 0) std::memcpy(data, bytes.data(), size);
      result = jsc_value_object_invoke_method(array, "toBase64", G_TYPE_NONE);
      if (result != nullptr && !jsc_value_is_string(result)) g_clear_object(&result);
    }
  }
  if (method != nullptr) g_object_unref(method);
  g_object_unref(array);
  jsc_context_clear_exception(context);
  return result;
}

// One unanswered message. WebKit objects are touched on the UI thread only; a reply
// still open when the loop has ended is left to the process's end.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& envelope) {
    if (reply_ == nullptr) return;
    send(jsc_value_new_string(context_, envelope.c_str()));
  }

  // A byte answer goes as the object {okBytes: BASE64}, which the bridge script takes as it
  // is; as the JSON text where the engine cannot encode it.
  void answer_bytes(const Answer& bytes) {
    if (reply_ == nullptr) return;
    JSCValue* encoded = engine_base64(context_, bytes.bytes().bytes);
    if (encoded == nullptr) return answer(reply_envelope(bytes));
    JSCValue* value = jsc_value_new_object(context_, nullptr, nullptr);
    jsc_value_object_set_property(value, "okBytes", encoded);
    g_object_unref(encoded);
    send(value);
  }

 private:
  void send(JSCValue* value) {
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Checked in the page as well: a document that replaced ours a moment ago gets nothing.
std::string deliver_script(const std::string& origin, ChannelId id, std::string_view json_text) {
  return "if (window.location.origin === " + write_json(Json(origin)) + ") " + std::string(kDeliverFunction) + "(" +
         std::to_string(id) + "," + std::string(json_text) + ");";
}

}  // namespace

Bridge::Bridge(UiQueue& ui, std::string local_origin, Receiver receiver)
    : ui_(ui),
      origin_(std::move(local_origin)),
      token_(new_bridge_token()),
      receiver_(std::move(receiver)),
      page_(std::make_shared<Page>()) {}

Bridge::~Bridge() { page_->view = nullptr; }

void Bridge::attach(WebKitWebView* view) {
  page_->view = view;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string source = bridge_script(token_, origin_);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

void Bridge::page_committed() { ++page_->generation; }

ChannelSink Bridge::channel_sink() const {
  std::weak_ptr<Page> weak = page_;
  const std::uint64_t generation = page_->generation.load();
  UiQueue* ui = &ui_;
  return [weak, generation, ui, origin = origin_](ChannelId id, std::string_view json_text) -> Status {
    auto page = weak.lock();
    if (!page || page->generation.load() != generation) return fail("the page that made the channel is gone");
    std::string script = deliver_script(origin, id, json_text);
    return ui->run([weak, generation, script = std::move(script)] {
      auto page = weak.lock();
      if (!page || page->view == nullptr || page->generation.load() != generation) return;
      webkit_web_view_evaluate_javascript(page->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  };
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  try {
    static_cast<Bridge*>(self)->receive(value, reply);
  } catch (const std::exception& error) {
    // The call's Reply went with the unwinding and has rejected the call already.
    std::fprintf(stderr, "quarvel: a page message failed: %s\n", error.what());
  }
  return TRUE;
}

// Only called for a message that began with this launch's token, which only the top
// frame's bridge script holds; the page may since have left the local origin.
Caller Bridge::identify() const {
  Caller caller;
  caller.window = kMainWindowLabel;
  caller.top_frame = true;
  const char* uri = page_->view != nullptr ? webkit_web_view_get_uri(page_->view) : nullptr;
  caller.local_origin = uri != nullptr && std::string_view(uri).starts_with(origin_ + "/");
  return caller;
}

void Bridge::receive(JSCValue* value, WebKitScriptMessageReply* webkit_reply) {
  auto pending = std::make_shared<PendingReply>(webkit_reply, jsc_value_get_context(value));
  UiQueue* ui = &ui_;
  Reply reply([pending, ui](ReplyOutcome outcome) {
    if (auto* answer = std::get_if<Answer>(&outcome); answer != nullptr && answer->is_bytes()) {
      // Shared, not copied, when the queue copies the function: it may hold 10 MiB.
      auto bytes = std::make_shared<const Answer>(std::move(*answer));
      (void)ui->run([pending, bytes] { pending->answer_bytes(*bytes); });
      return;
    }
    (void)ui->run([pending, envelope = reply_envelope(outcome)] { pending->answer(envelope); });
  });
  if (!jsc_value_is_string(value)) {
    reply.reject(Json(std::string(kRefusedOutsidePage)));
    return;
  }
  // As bytes, so that a NUL character cannot end the text early.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  auto message = read_bridge_message(std::string_view(data != nullptr ? data : "", size), token_);
  if (bytes != nullptr) g_bytes_unref(bytes);
  if (!message) {
    reply.reject(Json(message.error()));
    return;
  }
  receiver_(std::move(*message), identify(), std::move(reply));
}

}  // namespace quarvel
