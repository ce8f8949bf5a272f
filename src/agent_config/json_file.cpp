/*
 * Turns a JSON document into text and hands it to the atomic write, after clearing leftovers from
 * the folder and picking up the old file's permission bits.
 */
#include "agent_config/json_file.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

std::expected<void, std::string> replace_json_file(fs::path const& file, Json const& document,
                                                   std::function<void()> const& before_rename) {
    std::string const text = dump_json_pretty(document, 2);
    // A bare file name has an empty parent path, which cannot be opened as a folder.
    fs::path const folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (auto dir = DirHandle::open(folder); dir) {
        // Clearing up is a courtesy: a failure is logged and the write goes on.
        if (auto swept = sweep_stranded_temporaries(*dir); !swept)
            spdlog::warn("could not remove stranded temporary files in {}: {}", folder.string(), swept.error().text());
    }
    AtomicWriteOptions options;
    struct stat existing {};
    // The mask drops the file type: 0100600 becomes 0600.
    if (::stat(file.c_str(), &existing) == 0) options.mode = existing.st_mode & 07777;
    // Set by the hook, so a later failure can be told as one of renaming rather than writing.
    bool whole = false;
    options.before_rename = [&] {
        whole = true;
        if (before_rename) before_rename();
    };
    if (auto written = atomic_write_file(file, text, options); !written)
        return std::unexpected((whole ? "Failed to rename temp file: " : "Failed to write temp file: ") +
                               written.error().text());
    return {};
}

}  // namespace ravel::agent_config
