/*
 * Works out which files a session has changed by running git in its workspace and folding several
 * listings into one map keyed by path. The order of the passes matters: the comparison with the
 * base tree comes first, untracked files only fill gaps, unmerged paths override the status, and
 * ignored files are listed apart if they are not already changes. The outer function finds the
 * workspace record, runs the git work on its own task and stores a newly found base tree. The
 * change map and the ignored list are each capped at kManifestLimit.
 */
#include "session/session_change_manifest.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_read.h"
#include "runtime/own_task.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"

namespace ravel::session {

namespace {

// Matches a whole path component, case-sensitively: "target" is skipped but "targets" is not.
bool skipped_component(std::string_view c) {
    static constexpr std::array<std::string_view, 15> names = {
        ".git",        "venv",        ".venv",       ".next",    ".nuxt",
        "node_modules", "target",     ".turbo",      ".cache",   ".DS_Store",
        "__pycache__", ".svelte-kit", ".ravelthorn", "coverage", ".angular"};
    return std::find(names.begin(), names.end(), c) != names.end();
}

// Splits on NUL and drops empty pieces, so "a\0b\0" gives "a" and "b". Callers rely on this when
// they read a piece's first or last character unchecked. The pieces are views into the output and
// must not outlive it.
std::vector<std::string_view> nul_pieces(std::string_view output) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        if (end > start) out.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

SessionFileStatus status_of(char letter) {
    switch (letter) {
        case 'A': return SessionFileStatus::Added;
        case 'M': return SessionFileStatus::Modified;
        case 'D': return SessionFileStatus::Deleted;
        case 'R': return SessionFileStatus::Renamed;
        case 'C': return SessionFileStatus::Copied;
        case 'U': return SessionFileStatus::Unmerged;
        case 'T': return SessionFileStatus::TypeChanged;
        default: return SessionFileStatus::Unknown;
    }
}

// Inserts a new entry while the map has room; false when it had none.
bool insert_new(ManifestChanges& changes, SessionFileChange change) {
    // Callers look the path up first. For a path already present, emplace would keep the old entry
    // and this would still return true.
    if (changes.by_path.size() >= kManifestLimit) return false;
    std::string key = change.path;
    changes.by_path.emplace(std::move(key), std::move(change));
    return true;
}

// The tree of a revision, none where git says there is none, or the text
// naming the run that gave no answer.
std::expected<std::optional<std::string>, std::string> tree_of(std::filesystem::path const& dir,
                                                               std::string const& revision) {
    auto tree = worktree::read_tree_id(dir, revision);
    if (!tree) return std::unexpected(tree.error().message());
    return *tree;
}

SessionChangeManifest empty_manifest(std::string const& session_id) { return SessionChangeManifest{session_id, {}, {}, {}, false}; }

// With a recorded worktree the directory comes from the mapping alone; the checks further down
// apply only to a session that works in its project path.
std::expected<std::filesystem::path, std::string> workspace_directory(SessionWorkspaceInfo const& info) {
    if (info.worktree_path) {
        auto mapped = worktree::resolve_worktree_project_path(info.project_path, *info.worktree_path);
        if (!mapped) return std::unexpected(mapped.error());
        return std::filesystem::path(*mapped);
    }
    std::error_code ec;
    // With an error code is_directory does not throw; a path that cannot be examined gives false
    // and is reported as missing.
    if (!std::filesystem::is_directory(info.project_path, ec))
        return std::unexpected(fmt::format("Session workspace does not exist: {}", info.project_path));
    auto canonical = std::filesystem::canonical(info.project_path, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve session workspace: {}", os_error_text(ec)));
    if (!is_valid_utf8(canonical.native())) return std::unexpected(std::string("Session workspace path is not valid UTF-8"));
    return canonical;
}

// The tree the session's changes are counted from: the recorded one, else
// the fork point of an isolated checkout with its project, else HEAD's; none
// with no commits yet.
std::expected<std::optional<std::string>, std::string> base_tree(std::filesystem::path const& dir,
                                                                 SessionWorkspaceInfo const& info) {
    if (info.base_tree_sha) {
        // A failed read ends here with its error, and a tree that was found is returned. Only a
        // recorded tree that git does not have falls through to the choices below.
        auto tree = tree_of(dir, *info.base_tree_sha);
        if (!tree || *tree) return tree;
    }
    if (info.isolation == "worktree") {
        auto head = worktree::read_head_commit(info.project_path);
        if (!head) return std::unexpected(head.error().message());
        if (!*head) return std::optional<std::string>();
        // Histories that share no commit: status 1, no words.
        auto base = git::read_git_lookup(dir, {"merge-base", **head, "HEAD"}, git::GitExitAnswer{1, {}});
        if (!base) return std::unexpected(base.error().message());
        // If the project has moved from commit P1 to P2 since the checkout forked at P1, the merge
        // base is P1, so the project's own P2 changes are not counted as the session's. Without a
        // common commit the project's HEAD serves as the base.
        return tree_of(dir, *base && !(*base)->empty() ? **base : **head);
    }
    return tree_of(dir, "HEAD");
}

}  // namespace

// Gives one spelling per path so that the git listings agree on their keys: "src\a.cpp" becomes
// "src/a.cpp" and "a//b/./c" becomes "a/b/c". Absolute paths, a leading ".", and ".." or ".git"
// anywhere give none.
std::optional<std::string> normalized_git_path(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text.front() == '/' || text.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> components;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view c(text.data() + start, end - start);
        start = end + 1;
        if (c.empty()) continue;
        if (c == ".") {
            // The flag stays true until a real component is seen, so "./a" is refused while the
            // dot in "a/./b" is merely dropped.
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        if (c == ".." || c == ".git") return std::nullopt;
        components.emplace_back(c);
    }
    if (components.empty()) return std::nullopt;
    return join(components, "/");
}

// Each record is a status and a path, or for renames and copies a status, the old path and the new
// one. "R087", "a.txt", "b.txt" thus becomes a rename of a.txt, stored under b.txt; the digits are
// ignored.
void parse_name_status(std::string_view output, ManifestChanges& changes) {
    auto pieces = nul_pieces(output);
    for (std::size_t i = 0; i < pieces.size();) {
        char letter = pieces[i][0];
        ++i;
        std::optional<std::string> old_path;
        if (letter == 'R' || letter == 'C') {
            // A record cut off at the end of the output is dropped, and the entries before it
            // stay.
            if (i >= pieces.size()) return;
            old_path = normalized_git_path(pieces[i++]);
        }
        if (i >= pieces.size()) return;
        auto path = normalized_git_path(pieces[i++]);
        // Both path pieces have been consumed by now, so skipping an unusable path leaves the loop
        // on the next status.
        if (!path) continue;
        SessionFileChange change{*path, std::move(old_path), status_of(letter)};
        // A repeated path replaces its earlier entry even when the map is full; only a new path
        // that finds no room marks the result as truncated.
        if (auto it = changes.by_path.find(*path); it != changes.by_path.end()) {
            it->second = std::move(change);
        } else if (!insert_new(changes, std::move(change))) {
            changes.truncated = true;
        }
    }
}

void parse_untracked(std::string_view output, ManifestChanges& changes) {
    for (auto piece : nul_pieces(output)) {
        auto path = normalized_git_path(piece);
        // A path already recorded keeps its status and old path. Checking this first also means
        // that a known path never counts as truncation.
        if (!path || changes.by_path.contains(*path)) continue;
        if (!insert_new(changes, SessionFileChange{*path, std::nullopt, SessionFileStatus::Added})) changes.truncated = true;
    }
}

void mark_unmerged(std::string_view output, ManifestChanges& changes) {
    for (auto piece : nul_pieces(output)) {
        auto path = normalized_git_path(piece);
        if (!path) continue;
        // Only the status is replaced, so an old path found by the comparison survives.
        if (auto it = changes.by_path.find(*path); it != changes.by_path.end())
            it->second.status = SessionFileStatus::Unmerged;
        else
            insert_new(changes, SessionFileChange{*path, std::nullopt, SessionFileStatus::Unmerged});
    }
}

std::vector<std::string> present_ignored_files(std::string_view output, ManifestChanges& changes) {
    std::vector<std::string> present;
    std::unordered_set<std::string> taken;
    for (auto piece : nul_pieces(output)) {
        // Git ends a collapsed directory with a slash. The test must use the raw piece, because
        // normalising removes that slash and the directory would pass for a file.
        if (piece.back() == '/' || piece.back() == '\\') continue;
        auto path = normalized_git_path(piece);
        if (!path) continue;
        bool skipped = false;
        // One listed component anywhere is enough: "app/.cache/x.bin" is skipped, "app/local.env"
        // is kept.
        for (std::size_t start = 0; start <= path->size() && !skipped;) {
            auto end = path->find('/', start);
            if (end == std::string::npos) end = path->size();
            skipped = skipped_component(std::string_view(*path).substr(start, end - start));
            start = end + 1;
        }
        if (skipped || changes.by_path.contains(*path) || taken.contains(*path)) continue;
        // Reached only by a file that would have been kept, so a list of exactly kManifestLimit
        // files is not marked as truncated.
        if (present.size() >= kManifestLimit) {
            changes.truncated = true;
            break;
        }
        // The set takes its copy before the path is moved into the result.
        taken.insert(*path);
        present.push_back(std::move(*path));
    }
    return present;
}

std::expected<SessionChangeManifest, std::string> session_change_manifest_inner(std::string const& session_id,
                                                                                SessionWorkspaceInfo const& info) {
    auto dir = workspace_directory(info);
    if (!dir) return std::unexpected(dir.error());
    auto inside = worktree::read_work_tree(*dir);
    if (!inside) return std::unexpected(inside.error());
    // A directory outside any git work tree is a normal case: the result has no changes and no
    // base tree.
    if (!*inside) return empty_manifest(session_id);

    SessionChangeManifest manifest = empty_manifest(session_id);
    auto base = base_tree(*dir, info);
    if (!base) return std::unexpected(base.error());
    manifest.base_tree_sha = *base;
    ManifestChanges changes;
    if (manifest.base_tree_sha) {
        // Comparing the working tree with the base covers committed, staged and unstaged changes
        // at once. The --relative option makes the paths start at this directory, as those of
        // ls-files do, so the passes share keys.
        auto diff = worktree::git_stdout(
            *dir, {"diff", "--relative", "--name-status", "-z", "-M", "-C", *manifest.base_tree_sha, "--", "."});
        if (!diff) return std::unexpected(diff.error());
        parse_name_status(*diff, changes);
    } else {
        // With no base to compare against, every path in the index counts as added.
        auto cached = worktree::git_stdout(*dir, {"ls-files", "-z", "--cached", "--", "."});
        if (!cached) return std::unexpected(cached.error());
        parse_untracked(*cached, changes);
    }
    auto untracked = worktree::git_stdout(*dir, {"ls-files", "-z", "--others", "--exclude-standard", "--", "."});
    if (!untracked) return std::unexpected(untracked.error());
    parse_untracked(*untracked, changes);
    auto unmerged = worktree::git_stdout(*dir, {"diff", "--relative", "--name-only", "-z", "--diff-filter=U", "--", "."});
    if (!unmerged) return std::unexpected(unmerged.error());
    mark_unmerged(*unmerged, changes);
    // The --directory option reports a wholly ignored directory as a single name, so its contents
    // are not listed one by one.
    auto ignored = worktree::git_stdout(
        *dir, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory", "--", "."});
    if (!ignored) return std::unexpected(ignored.error());
    manifest.present = present_ignored_files(*ignored, changes);

    manifest.changes.reserve(changes.by_path.size());
    for (auto& [path, change] : changes.by_path) manifest.changes.push_back(std::move(change));
    manifest.truncated = changes.truncated;
    return manifest;
}

std::expected<SessionChangeManifest, std::string> session_change_manifest(TaskPool& pool, AppState& state,
                                                                          std::string const& session_id) {
    auto stored = get_session_workspace_info(*state.db, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    SessionWorkspaceInfo info;
    bool record_base = false;
    if (*stored) {
        info = **stored;
        // Fixes the base at the first successful manifest: for a session working in its project,
        // later commits move HEAD, yet their changes still show. A base that is already recorded
        // is not overwritten.
        record_base = !info.base_tree_sha;
    } else {
        // The live record serves only when there is no stored row. It is copied, and the table is
        // unlocked before git runs.
        auto sessions = state.sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return std::unexpected(AppError::session_not_found(session_id).message());
        SessionInfo const& live = it->second;
        info = SessionWorkspaceInfo{live.project_path, live.isolation, live.worktree_path, live.branch,
                                    live.base_tree_sha};
    }
    // Two results are nested: the outer error means that the task itself failed, the inner one
    // comes from building the manifest.
    auto manifest = run_on_own_task(pool, [&] { return session_change_manifest_inner(session_id, info); });
    if (!manifest) return std::unexpected("Session manifest task failed: " + manifest.error());
    if (!*manifest) return std::unexpected(manifest->error());
    if (record_base && (*manifest)->base_tree_sha)
        if (auto recorded = set_session_base_tree_sha(*state.db, session_id, (*manifest)->base_tree_sha); !recorded)
            return std::unexpected(recorded.error().message());
    return std::move(**manifest);
}

}  // namespace ravel::session
