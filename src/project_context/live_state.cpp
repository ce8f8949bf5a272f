/*
 * Takes a picture of a workspace: git's status, an unfinished merge or rebase, and fingerprints of
 * changed and requested paths, from which one dirty generation is made. snapshot runs collect_core
 * on its own task and waits no longer than its budget allows. collect_core publishes its state
 * into a shared cell at several points, so a caller that runs out of time still gets what was
 * ready, marked incomplete. The status must come first, because its lists decide which files are
 * fingerprinted and which marker an unreadable one gets.
 */
#include "project_context/live_state.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "project_context/evidence/exclusions.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/normalize.h"
#include "project_context/evidence/porcelain.h"
#include "project_context/scanner.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"

namespace ravel::project_context {

namespace fs = std::filesystem;

std::vector<std::string> LiveRepositoryState::changed_paths() const {
    std::vector<std::string> out;
    // Views into this object's own strings, which stay in place during the call. A path that is
    // both staged and unstaged is listed once, at its first position. The order matters to
    // collect_core, which cuts the list from its end, so untracked paths are the first to go.
    std::set<std::string_view> seen;
    auto add = [&](std::string const& path) {
        if (!path.empty() && seen.insert(path).second) out.push_back(path);
    };
    for (auto const& p : staged) add(p);
    for (auto const& p : unstaged) add(p);
    for (auto const& p : deleted) add(p);
    for (auto const& [from, to] : renamed) {
        add(from);
        add(to);
    }
    for (auto const& p : untracked) add(p);
    return out;
}

namespace live_state {

// The meeting point of the worker and the waiting caller. The whole state is replaced or copied
// under the mutex, so a reader sees one published stage and not a mix of two.
struct PublicationCell {
    std::mutex mutex;
    LiveRepositoryState state;
};

namespace {

constexpr std::size_t kGitDirSearchFolders = 25;

void publish(PublicationCell* cell, LiveRepositoryState const& state) {
    if (!cell) return;
    std::lock_guard lock(cell->mutex);
    cell->state = state;
}

LiveRepositoryState read_state(PublicationCell& cell) {
    std::lock_guard lock(cell.mutex);
    return cell.state;
}

// git's standard output where it exited 0; nothing where it gave no answer.
std::optional<std::string> git_raw(std::string const& dir, std::vector<std::string> const& args,
                                   std::chrono::milliseconds limit) {
    auto out = git::read_git_output(fs::path(dir), args, {.deadline = limit});
    if (!out) return std::nullopt;
    return utf8_lossy(*out);
}

// A HEAD fact: its trimmed text, none where git says HEAD names no commit
// yet; no answer where git gave none.
git::GitRead<std::optional<std::string>> head_fact(std::string const& dir, std::vector<std::string> const& args,
                                                   std::chrono::milliseconds limit) {
    auto fact = git::read_git_lookup(fs::path(dir), args, git::kUnknownRevision, {.deadline = limit});
    // Empty output from a run that succeeded becomes no answer, so collect_core marks the state
    // incomplete instead of taking it for a HEAD without a commit.
    if (fact && *fact && (*fact)->empty()) return std::nullopt;
    return fact;
}

std::vector<std::string> normalize_all(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    for (auto const& path : paths) {
        auto normal = evidence::normalize_rel(path);
        // Paths that cannot be normalised are dropped. Two spellings that come out equal are kept
        // once, in the order git gave them.
        if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) out.push_back(std::move(*normal));
    }
    return out;
}


// Stands in for the fingerprint of a changed path that has none, so that a deletion or rename
// still counts in the dirty generation. Deleted is tested first and wins over a rename of the same
// path. The texts feed that generation, so rewording one changes it for an unchanged tree.
std::string_view marker_for(std::string const& path, LiveRepositoryState const& state) {
    if (std::find(state.deleted.begin(), state.deleted.end(), path) != state.deleted.end()) return "pc:deleted";
    for (auto const& [from, to] : state.renamed)
        if (from == path) return "pc:renamed-from";
    for (auto const& [from, to] : state.renamed)
        if (to == path) return "pc:renamed-to-unreadable";
    return "pc:changed-unreadable";
}

}  // namespace

LiveRepositoryState empty_state() { return LiveRepositoryState{}; }

LiveRepositoryState empty_state(ProjectDescriptor const& descriptor) {
    LiveRepositoryState state;
    state.project_key = descriptor.project_key;
    state.workspace_key = descriptor.workspace_key;
    state.is_git = descriptor.is_git_repository;
    return state;
}

// Walks up from the folder to the nearest .git, looking at 25 folders at most, the first included.
// A .git directory is the answer itself; a .git file, as linked work trees and submodules have,
// names the directory in a gitdir line. The nearest .git ends the search even when its file names
// nothing.
std::optional<fs::path> resolve_git_dir(fs::path const& folder) {
    fs::path current = folder;
    for (std::size_t i = 0; i < kGitDirSearchFolders; ++i) {
        std::error_code ec;
        auto const dot_git = current / ".git";
        if (fs::is_directory(dot_git, ec)) return dot_git;
        if (fs::is_regular_file(dot_git, ec)) {
            std::ifstream in(dot_git);
            if (!in) return std::nullopt;
            std::string line;
            while (std::getline(in, line)) {
                if (line.ends_with('\r')) line.pop_back();
                auto const text = trim(line);
                if (text.size() < 7 || !text.starts_with("gitdir:")) continue;
                auto const rest = trim(text.substr(7));
                if (rest.empty()) return std::nullopt;
                fs::path dir(rest);
                // A relative entry counts from the folder that holds the file: "gitdir:
                // ../.git/modules/x" in /r/x gives /r/x/../.git/modules/x.
                return dir.is_absolute() ? dir : current / dir;
            }
            return std::nullopt;
        }
        // The parent of the root is the root itself, so this comparison ends the walk there.
        if (!current.has_parent_path() || current.parent_path() == current) return std::nullopt;
        current = current.parent_path();
    }
    return std::nullopt;
}

std::optional<std::string> detect_merge_state(fs::path const& git_dir) {
    static constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
        {"rebase-merge", "rebase"},  {"rebase-apply", "rebase"},          {"REBASE_HEAD", "rebase"},
        {"MERGE_HEAD", "merge"},     {"CHERRY_PICK_HEAD", "cherry_pick"}, {"REVERT_HEAD", "revert"},
        {"BISECT_LOG", "bisect"},
    };
    // The first entry that exists decides, so the order of the table is a ranking: with both
    // rebase-merge and CHERRY_PICK_HEAD present the answer is rebase.
    for (auto const& [entry, answer] : kEntries) {
        std::error_code ec;
        if (fs::exists(git_dir / entry, ec)) return std::string(answer);
    }
    return std::nullopt;
}

// Gives a hash of the content for files up to kContentHashLimit and a print of size and
// modification time for larger ones, which are not read. Touching a large file therefore changes
// its print even when its bytes stay the same. None when the root cannot be resolved or the file
// cannot be opened or read.
std::optional<std::string> contained_bounded_fingerprint(fs::path const& root, fs::path const& path) {
    std::error_code ec;
    auto const canonical_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    struct ::stat status {};
    auto fd = fingerprint::open_contained(canonical_root, path, &status);
    if (!fd) return std::nullopt;
    auto const size = static_cast<std::uint64_t>(status.st_size);
    auto const meta = fingerprint::metadata_fingerprint(size, fingerprint::mtime_millis(status));
    if (size > fingerprint::kContentHashLimit) return meta;
    auto bytes = fingerprint::read_at_most(fd.get(), fingerprint::kContentHashLimit);
    if (!bytes) return std::nullopt;
    // Grown past the limit since its status: the metadata form.
    if (bytes->size() > fingerprint::kContentHashLimit) return meta;
    return fingerprint::content_hash(*bytes);
}

LiveRepositoryState collect_core(ProjectDescriptor const& descriptor, std::vector<std::string> const& paths_of_interest,
                                 bool include_untracked, std::size_t path_cap, std::uint64_t index_generation,
                                 std::chrono::milliseconds git_limit, PublicationCell* cell) {
    LiveRepositoryState state = empty_state(descriptor);
    state.index_generation = index_generation;
    // From here on the flag is only raised: when git gives no answer, or when there are more
    // candidates than path_cap. Whether a status was parsed is told separately by gathered.
    state.incomplete = false;
    publish(cell, state);

    bool const is_git = descriptor.is_git_repository;
    // git's porcelain output names paths from the top level, even when run in a subfolder. With
    // the workspace at /r/sub it prints sub/a.c, which must be joined to /r; joined to the
    // workspace it would become /r/sub/sub/a.c.
    fs::path const root = is_git && descriptor.git_top_level ? fs::path(*descriptor.git_top_level)
                                                              : fs::path(descriptor.workspace_path);
    std::string const& cwd = descriptor.workspace_path;
    if (is_git) {
        std::optional<porcelain::PorcelainStatus> parsed;
        // --no-optional-locks keeps status from taking the index lock just to refresh it, which
        // could disturb a git command running at the same time. With -z, names come unquoted and
        // end in a NUL. If v2 gives no answer, v1 and two HEAD lookups follow, each with its own
        // limit: at 60 ms that is up to 240 ms for the four runs.
        std::optional<std::string> status_text =
            git_raw(cwd, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z"}, git_limit);
        if (status_text) {
            parsed = porcelain::parse_porcelain_v2(*status_text);
        } else if ((status_text = git_raw(cwd, {"--no-optional-locks", "status", "--porcelain=v1", "-z"}, git_limit))) {
            parsed = porcelain::parse_porcelain_v1(*status_text);
            // The branch and HEAD as git tells them; a run that gave no
            // answer leaves the state incomplete, never without a branch.
            auto ref = head_fact(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, git_limit);
            auto head = head_fact(cwd, {"rev-parse", "HEAD"}, git_limit);
            if (!ref || !head) {
                parsed.reset();
                state.incomplete = true;
            } else {
                // With a detached HEAD this command prints the plain word HEAD, which must become
                // the flag and not a branch name.
                if (*ref == "HEAD") parsed->detached = true;
                else parsed->branch = *ref;
                parsed->head = std::move(*head);
            }
        } else {
            state.incomplete = true;
        }
        if (parsed) {
            state.gathered = true;
            // Taken over git's raw text, so it also moves with entries that are dropped below. The
            // v1 and v2 forms of the same tree give different digests.
            state.status_digest = fingerprint::text_hash(*status_text);
            state.branch = parsed->branch;
            state.head = parsed->head;
            state.detached = parsed->detached;
            state.staged = normalize_all(parsed->staged);
            state.unstaged = normalize_all(parsed->unstaged);
            state.deleted = normalize_all(parsed->deleted);
            for (auto const& [from, to] : parsed->renamed) {
                auto f = evidence::normalize_rel(from);
                auto t = evidence::normalize_rel(to);
                // A rename is kept only when both sides can be normalised, so there is no half
                // pair for marker_for to meet.
                if (f && t) state.renamed.emplace_back(std::move(*f), std::move(*t));
            }
            if (include_untracked) {
                ExclusionSet safety;
                for (auto const& path : parsed->untracked) {
                    // git lists a wholly untracked folder as one entry with a trailing slash, such
                    // as build/. The slash is looked for in the raw path, and the exclusion rules
                    // are then told that it is a folder.
                    bool const is_dir = trim_end(path).ends_with('/');
                    auto normal = evidence::normalize_rel(path);
                    if (!normal || safety.evaluate(*normal, is_dir)) continue;
                    if (std::find(state.untracked.begin(), state.untracked.end(), *normal) == state.untracked.end())
                        state.untracked.push_back(std::move(*normal));
                }
            }
        }
        // Published before any file is read: a caller that times out during the fingerprints still
        // gets branch, HEAD and the path lists.
        publish(cell, state);
        // This finds the work tree's own git directory. In a linked work tree that is where
        // MERGE_HEAD and the like lie, not in the common directory of the descriptor.
        if (auto git_dir = resolve_git_dir(root)) {
            state.operation = detect_merge_state(*git_dir);
            publish(cell, state);
        }
    }
    if (!include_untracked) state.untracked.clear();

    // Paths of interest come from callers outside: an absolute path is
    // refused rather than read as a workspace path of the same tail.
    std::vector<std::string> candidates;
    std::set<std::string> requested;
    for (auto const& path : paths_of_interest) {
        auto normal = evidence::relative_only(path);
        if (normal && requested.insert(*normal).second) candidates.push_back(std::move(*normal));
    }
    auto const changed = state.changed_paths();
    std::set<std::string> const changed_set(changed.begin(), changed.end());
    for (auto const& path : changed)
        if (!requested.contains(path)) candidates.push_back(path);
    // Requested paths stand first, so changed ones are cut before them. With a cap of 64, 10
    // requested and 60 other changed paths make 70 candidates: the last 6 get no fingerprint and
    // the state is marked incomplete.
    if (candidates.size() > path_cap) {
        state.incomplete = true;
        candidates.resize(path_cap);
    }
    // Holds changed paths only, each with its print or marker. A requested path that is unchanged
    // gets a fingerprint but stays out of this list, so asking about it does not alter the
    // generation while the cap is not reached.
    std::vector<std::pair<std::string, std::string>> dirty;
    for (auto const& path : candidates) {
        auto print = contained_bounded_fingerprint(root, root / path);
        bool const is_changed = changed_set.contains(path);
        if (print) {
            if (is_changed) dirty.emplace_back(path, *print);
            state.fingerprints.emplace(path, std::move(*print));
        } else {
            // A path can be both requested and changed; it is then reported as unreadable and also
            // enters the generation with its marker.
            if (requested.contains(path)) state.unreadable.push_back(path);
            if (is_changed) dirty.emplace_back(path, std::string(marker_for(path, state)));
        }
    }
    state.dirty_generation = fingerprint::dirty_generation(std::move(dirty));
    // The full list of changes, including paths that the cap kept from being fingerprinted.
    if (state.gathered) state.dirty_paths = changed;
    publish(cell, state);
    return state;
}

LiveRepositoryState snapshot(TaskPool& pool, ProjectDescriptor const& descriptor, std::vector<std::string> const& paths,
                             std::chrono::milliseconds budget) {
    using std::chrono::milliseconds;
    // A budget of zero or less means 60 ms for both the wait and each git run. Otherwise the wait
    // is the budget itself, while a git run gets at least 40 ms: a budget of 10 gives 10 and 40, a
    // budget of 500 gives 500 for both.
    bool const zero = budget <= milliseconds::zero();
    auto const wait = zero ? milliseconds(60) : budget;
    auto const git_limit = zero ? milliseconds(60) : std::max(budget, milliseconds(40));
    auto cell = std::make_shared<PublicationCell>();
    cell->state = empty_state(descriptor);
    // The task holds the shared cell and its own copies of descriptor and paths, so it uses
    // nothing from this call's stack. Its result is read from the cell.
    auto worker = start_on_own_task(pool, [cell, descriptor, paths, git_limit] {
        collect_core(descriptor, paths, true, 64, 0, git_limit, cell.get());
    });
    if (worker.wait_for(wait) != std::future_status::ready) {
        auto state = read_state(*cell);
        // Set on the returned copy because collect_core publishes false at its start, before the
        // work is done.
        state.incomplete = true;
        return state;
    }
    // Being ready does not mean success: a task that failed is noticed here, and the caller gets
    // the last stage it published.
    if (auto done = join_own_task(worker); !done) {
        spdlog::warn("project context live-state worker did not complete");
        auto state = read_state(*cell);
        state.incomplete = true;
        return state;
    }
    return read_state(*cell);
}

}  // namespace live_state

}  // namespace ravel::project_context
