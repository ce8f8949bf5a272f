#include "app/start_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/data_dir_migration.h"
#include "core/app_paths.h"
#include "core/text.h"
#include "git/lifecycle_lock.h"

namespace ravel {

namespace {

constexpr std::string_view kDataFolder = "data directory";

std::string refusal(StartFolder const& folder, std::string const& why) {
    return fmt::format("FATAL: Cannot use {} {}: {}. Nothing was changed; start the application as that user.",
                       folder.what, debug_quote(folder.path.native()), why);
}

// The judgement of one folder; see another_users_folder.
std::optional<std::string> another_users(StartFolder const& folder) {
    uid_t const self = ::geteuid();
    struct ::stat st {};
    if (::stat(folder.path.c_str(), &st) == 0) {
        if (st.st_uid == self) return std::nullopt;
        return refusal(folder, fmt::format("it belongs to another user (uid {})", st.st_uid));
    }
    // What cannot be looked at is left to the step that makes the folder,
    // which says why it cannot.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // A missing folder is made in the nearest folder above it that stands:
    // in another user's tree (a user's home, ~/.local/share), what it makes
    // would be that user's to find and not theirs to change.
    for (std::filesystem::path up = folder.path.parent_path();; up = up.parent_path()) {
        if (::stat(up.c_str(), &st) == 0) {
            if (st.st_uid == self || st.st_uid == 0) return std::nullopt;
            return refusal(folder, fmt::format("it would be made in {}, which belongs to another user (uid {})",
                                               debug_quote(up.native()), st.st_uid));
        }
        if ((errno != ENOENT && errno != ENOTDIR) || up == up.parent_path() || up.empty()) return std::nullopt;
    }
}

}  // namespace

std::vector<StartFolder> start_folders(std::filesystem::path const& data_dir, ShellEnvironment const& env) {
    std::vector<StartFolder> folders;
    // A former identifier's folder is the data the start moves into place:
    // where it stands it is judged first, as the folder the data is in.
    if (auto base = user_data_dir())
        for (auto const& move : legacy_data_dir_moves(*base)) {
            std::error_code ec;
            if (!std::filesystem::is_directory(move.source, ec)) continue;
            folders.push_back({kDataFolder, move.source});
            folders.push_back({kDataFolder, move.target});
        }
    folders.push_back({kDataFolder, data_dir});
    folders.push_back({"log directory", env.log_dir});
    folders.push_back({"window state directory", env.data_dir});
    // The worktrees' folder is the user's own place only under RAVELTHORN_HOME
    // or the home: the fallback with no home known is a name in the shared
    // temporary folder another user may hold first, which refuses the
    // worktree sessions alone (git/lifecycle_lock), never the start.
    if (git::ravelthorn_home_env() || home_dir())
        folders.push_back({"worktrees directory", git::worktree_lifecycle_lock_path().parent_path()});
    return folders;
}

std::optional<std::string> another_users_folder(std::span<StartFolder const> folders) {
    for (auto const& folder : folders)
        if (auto refused = another_users(folder)) return refused;
    return std::nullopt;
}

}  // namespace ravel
