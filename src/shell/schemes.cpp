/*
 * Answers the two custom URI schemes of the web views and vets their navigations. A tessera:
 * request from the program's own origin gets the embedded page that `serve_asset` finds for its
 * path, and an asset: request gets a local image streamed from an already opened descriptor.
 * Failures of either go back through `finish_with_status` as plain-text error responses.
 * `register_schemes` installs both handlers on a web context, and `on_decide_policy` keeps each
 * view on its own pages, handing only user-clicked web and mail links to the desktop.
 */
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "shell/app_impl.h"
#include "shell/assets.h"
#include "shell/local_files.h"

namespace tessera::shell {
namespace {

// Builds a plain-text response with the given status and text. `cors` adds an Allow-Origin header
// so that a page fetching an asset: URL can read the error text. The response references the
// stream and the stream the bytes, so the three unrefs at the end drop only this function's
// references.
void finish_with_status(WebKitURISchemeRequest* req, int status, const char* reason,
                        const std::string& text, bool cors = false) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, text.size());
  webkit_uri_scheme_response_set_status(r, status, reason);
  webkit_uri_scheme_response_set_content_type(r, "text/plain");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", "text/plain");
  if (cors) soup_message_headers_append(h, "Access-Control-Allow-Origin", "tessera://localhost");
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_tessera_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // Any URI outside the program's own origin, and any request made while there is no app, gets a
  // 404 before `impl_of()` is reached.
  if (!g_app || !uri || !is_own_origin(uri)) {
    finish_with_status(req, 404, "Not Found", "not found");
    return;
  }
  const AssetTable* table = impl_of().ctx.assets;
  // A context without an asset table is answered like an unknown path: a 404 with the text "no
  // pages are embedded".
  auto served = table ? serve_asset(*table, webkit_uri_scheme_request_get_path(req))
                      : Result<ServedAsset>(fail("no pages are embedded"));
  if (!served) {
    finish_with_status(req, 404, "Not Found", served.error());
    return;
  }
  // The body moves to the heap so GBytes can point at it without a copy. The free function deletes
  // the string once the last reference to the bytes drops, which can be after this returns, while
  // WebKit still reads the stream.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(r, 200, "OK");
  webkit_uri_scheme_response_set_content_type(r, served->mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", served->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_asset_scheme(WebKitURISchemeRequest* req, gpointer) {
  // A failure's text goes back as a 404 with the CORS header, so the page can show why.
  auto image = open_local_image(webkit_uri_scheme_request_get_uri(req));
  if (!image) {
    finish_with_status(req, 404, "Not Found", image.error(), true);
    return;
  }
  // The message gives the limit in whole GiB: a limit of 2147483648 bytes, shifted right by 30,
  // prints "2 GiB".
  if (image->size() > kMaxServedImageBytes) {
    finish_with_status(req, 413, "Content Too Large",
                       "the file is larger than " + std::to_string(kMaxServedImageBytes >> 30) +
                           " GiB, more than any image the pages show",
                       true);
    return;
  }
  // The very file whose type was checked is served, whatever happens to its path meanwhile.
  GInputStream* stream = g_unix_input_stream_new(image->release_fd(), TRUE);
  // From here the stream owns the descriptor and closes it when finalized, so `image` supplies
  // only its size and type.
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(image->size()));
  webkit_uri_scheme_response_set_status(r, 200, "OK");
  webkit_uri_scheme_response_set_content_type(r, image->mime().c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", image->mime().c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
}

}  // namespace

// The tessera scheme is marked secure and CORS-enabled in the security manager. The asset scheme
// is not, so its responses carry their own Allow-Origin header instead.
void register_schemes(WebKitWebContext* web_context) {
  webkit_web_context_register_uri_scheme(web_context, "tessera", on_tessera_scheme, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context, "asset", on_asset_scheme, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "tessera");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "tessera");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions and any other kinds return FALSE, leaving them to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // A request without a URI becomes "", which is not the own origin and matches no web prefix, so
  // it is ignored.
  const std::string uri =
      webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // The views show the program's pages and nothing else: not even an empty page
  // (about:blank, about:srcdoc), which would take the program's page away until a restart.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link that the user follows to a web page opens in the default browser.
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Only http, https and mailto leave the program. A clicked file: or javascript: link, for
  // example, is simply dropped.
  const bool web =
      uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
  // Without a user gesture, such as a window.open from script, nothing is launched.
  if (link && web && webkit_navigation_action_is_user_gesture(action))
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  // Every navigation that reaches this point is ignored in the view, including one just handed to
  // the browser. Returning TRUE tells WebKit the decision is made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace tessera::shell
