/*
 * Answers web view requests for the application's own scheme from files embedded in the
 * executable. Registration ties the scheme to a callback on one web context; each request path is
 * then turned into an asset name, looked up, and finished with either a memory stream or a
 * not-found error. The URL helpers share one prefix, so an address built here is also recognised
 * here.
 */
#include "platform/gtk/asset_scheme.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "assets/embedded_assets.h"

namespace ravel {

namespace {

// The closing slash is part of the test: a longer host name that merely begins with localhost does
// not match.
constexpr std::string_view kHostPrefix = "ravel://localhost/";

void answer_asset(WebKitURISchemeRequest* request, gpointer) {
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    // Asset names are plain text, so escapes are undone before the lookup: "/my%20logo.png" is
    // searched as "my logo.png".
    char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
    std::string path = unescaped ? unescaped : "";
    g_free(unescaped);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    EmbeddedAsset const* asset = find_embedded_asset(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes live in the executable: the stream needs no copy and no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    std::string type(asset->mime);
    // Text types name their encoding: "text/html" becomes "text/html; charset=utf-8", while
    // "image/png" stays as it is.
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // This drops only the local references; WebKit holds its own while it reads the body.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kAssetScheme, answer_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

std::string asset_url(std::string_view path) { return std::string(kHostPrefix) + std::string(path); }

bool is_asset_url(std::string_view uri) { return uri.starts_with(kHostPrefix); }

}  // namespace ravel
