// Opens an address in the system browser, detached from the application.
#pragma once

#include <functional>
#include <string>

namespace ravel::cloud {

/// Opens url; false when the opener could not be started.
using BrowserOpener = std::function<bool(std::string const& url)>;

/// Starts "xdg-open <url>" from PATH in a session of its own with null
/// streams; a waiter thread reaps it.
bool open_in_system_browser(std::string const& url);

}  // namespace ravel::cloud
