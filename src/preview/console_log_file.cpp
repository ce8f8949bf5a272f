#include "preview/console_log_file.h"

#include <string>

#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "json/json.h"
#include "preview/preview_records.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConsoleLogLines = 200;
constexpr char kLogFolder[] = ".ravelthorn";
constexpr char kLogFile[] = "preview-console.log";

std::string console_entry_line(ConsoleLogEntry const& e) { return dump_json(console_log_entry_json(e)) + "\n"; }

}  // namespace

void write_console_log_file(std::vector<ConsoleLogEntry> const& buffer, std::optional<fs::path> home) {
    if (!home) home = home_dir();
    if (!home) return;
    std::vector<ConsoleLogEntry const*> selected;
    for (auto const& e : buffer)
        if (e.level == "warn" || e.level == "error") selected.push_back(&e);
    if (selected.size() > kConsoleLogLines) selected.erase(selected.begin(), selected.end() - kConsoleLogLines);
    std::string text;
    for (auto const* e : selected) text += console_entry_line(*e);

    // The folder is the application's own, reached from the home without
    // following a link as every writer of it reaches it (made 0700 where
    // missing); a stranger there (a link, another user's folder) is left and
    // named.
    auto folder = open_own_folder_in_home(*home, kLogFolder);
    if (!folder) {
        if (folder.error().stranger)
            spdlog::warn("Failed to create log dir: {}", folder.error().with_path());
        else
            spdlog::debug("Failed to create log dir: {}", folder.error().text());
        return;
    }
    // A rewrite a crash cut short leaves its temporary: it goes first.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::debug("[preview] The stranded temporaries of {} could not be swept: {}",
                      debug_quote(folder->path().native()), swept.error().text());
    // The file is written whole under a name of its own and takes the log's
    // name in one step: what stood there is never opened, truncated or
    // waited on, and a stranger is moved aside whole and named.
    std::vector<MovedAside> moved_aside;
    auto written = replace_own_file(*folder, kLogFile, text, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[preview] The console log {} {}; it was moved aside to {} and the log written anew",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!written) spdlog::warn("[preview] Failed to write console log entry: {}", written.error().with_path());
}

}  // namespace ravel
