// The custom URI scheme that serves the embedded front end to the web view.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace ravel {

/// The scheme of the application's own pages.
inline constexpr char const* kAssetScheme = "ravel";

/// Registers the scheme on the context: every path is answered from the
/// embedded assets ("/" serves index.html), anything else is "not found".
void register_asset_scheme(WebKitWebContext* context);

/// The address of an embedded file, e.g. "ravel://localhost/index.html".
std::string asset_url(std::string_view path);

/// True when uri belongs to the application's own pages.
bool is_asset_url(std::string_view uri);

}  // namespace ravel
