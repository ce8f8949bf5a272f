#include "preview/console_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/fd_lines.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/json.h"
#include "preview/preview_records.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConsoleLogLines = 200;
constexpr std::size_t kConsoleWriteBuffer = 8 * 1024;

std::string console_entry_line(ConsoleLogEntry const& e) { return dump_json(console_log_entry_json(e)) + "\n"; }

}  // namespace

void write_console_log_file(std::vector<ConsoleLogEntry> const& buffer, std::optional<fs::path> home) {
    if (!home) home = home_dir();
    if (!home) return;
    std::vector<ConsoleLogEntry const*> selected;
    for (auto const& e : buffer)
        if (e.level == "warn" || e.level == "error") selected.push_back(&e);
    if (selected.size() > kConsoleLogLines) selected.erase(selected.begin(), selected.end() - kConsoleLogLines);

    fs::path const dir = *home / ".ravelthorn";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        spdlog::debug("Failed to create log dir: {}", ec.message());
        return;
    }
    ::chmod(dir.c_str(), 0700);
    fs::path const file = dir / "preview-console.log";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        spdlog::debug("Failed to create preview-console.log: {}", os_error_text(errno));
        return;
    }
    ::fchmod(fd.get(), 0600);  // a file left by an older build keeps no wider mode
    std::string pending;
    for (auto const* e : selected) {
        pending += console_entry_line(*e);
        if (pending.size() < kConsoleWriteBuffer) continue;
        if (!write_all_bytes(fd.get(), pending)) {
            spdlog::warn("[preview] Failed to write console log entry: {}", os_error_text(errno));
            return;
        }
        pending.clear();
    }
    if (!write_all_bytes(fd.get(), pending))
        spdlog::warn("[preview] Failed to write console log entry: {}", os_error_text(errno));
}

}  // namespace ravel
