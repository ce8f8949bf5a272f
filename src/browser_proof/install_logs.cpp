/*
 * Turns a log id into the text of one installer log. The id is first checked as text, then folder
 * and file are both made canonical, and the file is read only if it lies inside the folder. Each
 * failure returns its own message, and bytes that are not UTF-8 are refused rather than repaired.
 */
#include "browser_proof/install_logs.h"

#include <fmt/format.h>

#include "browser_proof/evidence_files.h"
#include "browser_proof/store_layout.h"
#include "core/text.h"

namespace ravel::browser_proof {

namespace {

constexpr std::string_view kInvalidLogId = "Invalid Playwright install log id.";

// Relative, made of plain names and "." steps, ending in ".log"; a NUL byte
// would cut the path short and is refused too.
bool valid_log_id(std::string_view id) {
    if (id.starts_with('/') || id.find('\0') != std::string_view::npos || has_parent_step(id)) return false;
    // A bare ".log" passes: nothing has to precede the suffix.
    return id.size() >= 4 && id.ends_with(".log");
}

}  // namespace

std::expected<std::string, std::string> read_playwright_install_log(std::string_view project, std::string_view log_id) {
    if (!valid_log_id(log_id)) return std::unexpected(std::string(kInvalidLogId));
    fs::path const folder = runtime_dir(project) / "install-logs";
    auto root = canonical_path(folder.native());
    if (!root) return std::unexpected(fmt::format("Failed to read Playwright install logs: {}", root.error()));
    // The id check looks at the text alone and cannot see where a link leads, so the containment
    // test compares the two canonical paths, and the read uses that same canonical path.
    auto log = canonical_path((folder / fs::path(log_id)).native());
    if (!log) return std::unexpected(fmt::format("Failed to read Playwright install log: {}", log.error()));
    if (!path_inside(*root, *log)) return std::unexpected(std::string("Install log path escapes the Browser Proof runtime directory."));
    auto bytes = read_canonical_file(*log);
    if (!bytes) return std::unexpected(fmt::format("Failed to read Playwright install log: {}", bytes.error()));
    if (!is_valid_utf8(*bytes))
        return std::unexpected(std::string("Failed to read Playwright install log: stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

}  // namespace ravel::browser_proof
