// The Playwright installer logs of a project's store
// (runtime/install-logs), read whole and only from inside that folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ravel::browser_proof {

/// The text of one installer log named by a relative path ending in ".log".
std::expected<std::string, std::string> read_playwright_install_log(std::string_view project, std::string_view log_id);

}  // namespace ravel::browser_proof
