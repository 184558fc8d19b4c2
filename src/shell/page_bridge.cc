/*
 * Connects the web view's script messages to the method table and the clipboard. A call message is
 * checked and parsed in the signal handler, Dispatch runs on a CallRunner thread, and the Reply
 * travels back in a task posted to the main thread, which settles it. Clipboard messages skip the
 * worker and are answered within the signal handler. Both handlers reject messages unless the view
 * is showing the embedded page. No message is received until Install has connected the signals.
 */
#include "shell/page_bridge.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/bridge_script.h"
#include "shell/dispatcher.h"
#include "shell/main_thread.h"
#include "shell/native_port.h"
#include "shell/page_uri.h"

namespace tarnwell::shell {
namespace {

// A pending answer to one message; the last reference is dropped on the main thread.
class Reply {
 public:
  // Takes its own references, since a call may be answered long after the signal handler that
  // received these objects has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Main thread only. `json_text` is handed to the page as a string it parses itself.
  void Resolve(const std::string& json_text) {
    JSCValue* value = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void Reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }
  void Settle(const base::Result<std::string>& result) {
    if (result) {
      Resolve(*result);
    } else {
      Reject(result.error().Text());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

base::Result<std::string> MessageText(JSCValue* message) {
  if (!jsc_value_is_string(message)) return base::Fail("bridge message must be a JSON string");
  // The caller owns this string, so it is copied and then freed with g_free.
  gchar* text = jsc_value_to_string(message);
  std::string result(text);
  g_free(text);
  return result;
}

}  // namespace

PageBridge::PageBridge(WebKitWebView* view, const app::MethodTable* table)
    : view_(view), table_(table) {
  // Cleared when the view goes away before the bridge does.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

PageBridge::~PageBridge() {
  // A live view must forget the address of view_, or GObject would write to it after the bridge is
  // gone.
  if (view_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  if (manager_ != nullptr) {
    // The manager may outlive the bridge, and its handlers carry this as their data.
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }
  // Comes after the disconnect, so no new message can start a call. Workers use the method table
  // until they return.
  runner_.JoinAll();
}

void PageBridge::Install(WebKitUserContentManager* manager) {
  // The reference keeps the manager valid until the destructor has disconnected the handlers.
  manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kCallHandlerName,
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kClipboardHandlerName, nullptr);
  // The part after "::" is the handler name, so each callback receives only its own messages.
  std::string call_signal = std::string("script-message-with-reply-received::") + kCallHandlerName;
  std::string clipboard_signal =
      std::string("script-message-with-reply-received::") + kClipboardHandlerName;
  g_signal_connect(manager, call_signal.c_str(), G_CALLBACK(onCallMessage), this);
  g_signal_connect(manager, clipboard_signal.c_str(), G_CALLBACK(onClipboardMessage), this);

  std::string script(WindowBridgeScript());
  std::string page_pattern = std::string(kPageUri) + "*";
  const gchar* allow[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

// False once the view is gone or while it has no URI.
bool PageBridge::fromEmbeddedPage() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && IsEmbeddedPageUri(uri);
}

gboolean PageBridge::onCallMessage(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // Shared because the task is stored in a std::function, which needs a copyable closure, and
  // Reply cannot be copied.
  auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(message));
  if (!bridge->fromEmbeddedPage()) {
    answer->Reject("the bridge only answers the embedded page");
    return TRUE;
  }
  auto text = MessageText(message);
  auto call = text ? ParseCallMessage(*text) : std::unexpected(text.error());
  if (!call) {
    answer->Reject(call.error().Text());
    return TRUE;
  }
  // The closure holds the table pointer and the parsed call rather than the bridge, so the worker
  // does not touch the bridge's members.
  bridge->runner_.Start(
      [table = bridge->table_, call = std::move(*call), answer = std::move(answer)]() mutable {
        base::Result<std::string> result = Dispatch(*table, call);
        // The answer moves with the task, so its GObjects are released on the main thread.
        PostToMainThread(
            [answer = std::move(answer), result = std::move(result)] { answer->Settle(result); });
      });
  return TRUE;
}

gboolean PageBridge::onClipboardMessage(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  Reply answer(reply, jsc_value_get_context(message));
  if (!bridge->fromEmbeddedPage()) {
    answer.Reject("the bridge only answers the embedded page");
    return TRUE;
  }
  auto text = MessageText(message);
  if (!text) {
    answer.Reject(text.error().Text());
    return TRUE;
  }
  // Invalid JSON yields a discarded value, which is not an object, so the check below covers it
  // too.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) {
    answer.Reject("clipboard message has no text");
    return TRUE;
  }
  SetClipboardText(parsed["text"].get<std::string>());
  // Answers are JSON text that the page parses, so a call without a result sends null.
  answer.Resolve("null");
  return TRUE;
}

}  // namespace tarnwell::shell
