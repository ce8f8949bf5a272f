#include "app/data_dir_privacy.h"

#include <fmt/format.h>

#include "core/private_tree.h"
#include "core/text.h"

namespace ravel {

namespace {

// By name, so that a data folder shared with other things (one
// RAVELTHORN_APP_DATA_DIR points at) keeps the modes of what is not ours.
constexpr std::string_view kDataFolderEntries[] = {
    // The database, its journal, log and shared memory, the start-up backup
    // and the clean-exit marker.
    "ravelthorn.db", "ravelthorn.db-wal", "ravelthorn.db-shm", "ravelthorn.db-journal", "ravelthorn.db.backup",
    "ravelthorn.db.clean",
    // Settings with their sealed keys, the secret box's key and the other
    // key and secret files.
    "settings.json", "settings.lock", ".zq.key", "loop-metrics.key", "monitor-secrets.json",
    "preflight_secrets.json", "keychain",
    // Records of the processes this application owns.
    "process-ownership", "ravelthorn.pids",
    // Project-context stores, wire logs, the panic log, the log folder used
    // when no state folder is known, shared-board files, the window bounds.
    "project-context", "codex-wire-logs", "opencode-wire-logs", "panic.log", "logs", "shared-task-assets",
    "window-state.json",
};

}  // namespace

std::span<std::string_view const> data_folder_entries() { return kDataFolderEntries; }

void make_data_folder_private(std::filesystem::path const& data_dir,
                              std::function<void(std::string const&)> const& print) {
    auto const report = tighten_private_tree(data_dir, data_folder_entries());
    for (auto const& problem : report.problems)
        print(fmt::format("WARNING: Could not make the data directory private: {}", problem));
    // A settings.json that links into the user's dotfiles is still read
    // through the link; the tightening leaves it, and what it names, as they are.
    for (auto const& left : report.left)
        print(fmt::format("[startup] Left as it is in making the data directory private: {} {}",
                          debug_quote(left.path.native()), left.why));
}

}  // namespace ravel
