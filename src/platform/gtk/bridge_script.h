// The script every page of the application gets before its own scripts run:
// window.__RAVEL__ with invoke(), listen() and the application's name and
// version.
#pragma once

#include <string>
#include <string_view>

namespace ravel {

/// The name of the script message handler the bridge posts to.
inline constexpr char const* kBridgeHandlerName = "ravel";

/// The bridge script for an application of this name and version.
std::string bridge_script(std::string_view app_name, std::string_view app_version);

/// The script that delivers one event (payload_json is JSON text).
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace ravel
