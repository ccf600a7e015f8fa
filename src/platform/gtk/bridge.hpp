#pragma once
// The page's way into the core: a reply-capable script message handler on window
// "main"'s web view. Frames of other origins can post to it too, so a message is heard
// only when it begins with this launch's token (kept in the bridge script's closure)
// and fits the size cap, both checked before its JSON is read; its caller is on the
// local origin only while the web view shows a page of it. Answers go back on the UI
// thread, whichever thread produced them.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/bridge_protocol.hpp"
#include "platform/channel.hpp"
#include "platform/gtk/gtk_headers.hpp"
#include "platform/gtk/ui_queue.hpp"
#include "platform/invocation.hpp"

namespace quarvel {

class Bridge {
 public:
  using Receiver = std::function<void(BridgeMessage, Caller, Reply)>;

  Bridge(UiQueue& ui, std::string local_origin, Receiver receiver);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Injects the bridge script and registers the handler; before the first load.
  void attach(WebKitWebView* view);
  // A new document was committed: channels of the old one go quiet.
  void page_committed();
  // Delivers channel messages to the page shown now; fails once that page is gone.
  ChannelSink channel_sink() const;

 private:
  struct Page;
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  Caller identify() const;

  UiQueue& ui_;
  const std::string origin_;
  const std::string token_;
  Receiver receiver_;
  std::shared_ptr<Page> page_;
};

}  // namespace quarvel
