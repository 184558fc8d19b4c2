/*
 * Serves the embedded page to the web view from memory through a URI scheme of its own.
 * RegisterPageScheme ties the scheme to an AssetSet; for each request OnPageRequest reduces the
 * URI to a path and looks it up, and Respond sends the bytes or a 404. The asset set is passed as
 * a bare pointer, so it must live as long as the context can make requests.
 */
#include "shell/scheme_handler.h"

#include <libsoup/soup.h>

#include <string>

#include "shell/page_uri.h"

namespace tarnwell::shell {
namespace {

constexpr std::string_view kNotFound = "not found";

void Respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string_view body) {
  // The bytes are the program's own (or a constant) and outlive the response.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(kContentSecurityPolicy);
  // The 404 carries the same headers, since both kinds of answer are built here.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void OnPageRequest(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* assets = static_cast<const AssetSet*>(user_data);
  std::optional<std::string> path = EmbeddedPagePath(webkit_uri_scheme_request_get_uri(request));
  // A URI outside the embedded page and a path without an asset both end in the 404 below.
  const Asset* asset = path ? assets->Find(*path) : nullptr;
  if (asset == nullptr) {
    Respond(request, 404, "text/plain; charset=utf-8", kNotFound);
    return;
  }
  Respond(request, 200, asset->content_type, asset->bytes);
}

}  // namespace

void RegisterPageScheme(WebKitWebContext* context, const AssetSet* assets) {
  std::string scheme(kPageScheme);
  // The cast only fits the untyped user data parameter; OnPageRequest reads the set through a
  // const pointer again.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), OnPageRequest,
                                         const_cast<AssetSet*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Keeps WebKit from treating the page as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tarnwell::shell
