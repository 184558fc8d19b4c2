// The window's end of window.tarnwell: each call message runs on a worker thread against the
// method table, and its result or error text is handed back on the main thread. Every message
// gets an answer, so no promise of the page is left waiting.
#pragma once

#include <webkit2/webkit2.h>

#include "app/method_table.h"
#include "shell/call_runner.h"

namespace tarnwell::shell {

class PageBridge {
 public:
  // The table and the view must outlive the bridge.
  PageBridge(WebKitWebView* view, const app::MethodTable* table);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Registers the message handlers and the page script on the view's content manager.
  void Install(WebKitUserContentManager* manager);
  // Waits for every running call.
  void JoinCalls() { runner_.JoinAll(); }

 private:
  static gboolean onCallMessage(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onClipboardMessage(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer self);
  bool fromEmbeddedPage() const;

  WebKitWebView* view_;
  const app::MethodTable* table_;
  WebKitUserContentManager* manager_ = nullptr;
  CallRunner runner_;
};

}  // namespace tarnwell::shell
