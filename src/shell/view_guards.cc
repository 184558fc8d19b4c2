#include "shell/view_guards.h"

#include <nlohmann/json.hpp>

#include "shell/page_uri.h"

namespace tarnwell::shell {
namespace {

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && IsEmbeddedPageUri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Other origins and every new window: the bridge must never be reachable from them.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit asks for the drag data while the pointer moves; the paths are kept until the drop.
struct DropState {
  app::ShellPort* port;
  GdkDragContext* context = nullptr;  // the drag the paths belong to (a weak key)
  std::vector<std::string> paths;
};

void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                        guint, guint, gpointer user_data) {
  auto* state = static_cast<DropState*>(user_data);
  gchar** uris = gtk_selection_data_get_uris(data);
  state->context = context;
  state->paths = uris == nullptr ? std::vector<std::string>() : PathsFromUris(uris);
  g_strfreev(uris);
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user_data) {
  auto* state = static_cast<DropState*>(user_data);
  if (state->context == context && !state->paths.empty()) {
    state->port->Emit("files-dropped", nlohmann::json::array({{{"paths", state->paths}}}));
  }
  state->context = nullptr;
  state->paths.clear();
  return FALSE;  // the page still gets its DOM drop event
}

}  // namespace

void ConnectNavigationPolicy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
}

std::vector<std::string> PathsFromUris(const char* const* uris) {
  std::vector<std::string> paths;
  for (const char* const* uri = uris; *uri != nullptr; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    bool local = host == nullptr || g_strcmp0(host, "localhost") == 0 ||
                 g_strcmp0(host, g_get_host_name()) == 0;
    g_free(host);
    if (path == nullptr) continue;
    if (!local) {
      g_free(path);
      continue;
    }
    // The page only handles text; a name that is not UTF-8 could not reach it intact.
    if (g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

void ConnectFileDrop(WebKitWebView* view, app::ShellPort* port) {
  auto* state = new DropState{port};
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), state, nullptr,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(
      view, "drag-drop", G_CALLBACK(OnDragDrop), state,
      [](gpointer data, GClosure*) { delete static_cast<DropState*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace tarnwell::shell
