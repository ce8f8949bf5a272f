/*
 * Decides whether a managed checkout may be cleaned up and which of its ignored content may go
 * with it. Marker files, git status, the links in the tree and commit ancestry are each looked at
 * by a function of their own, and the artifact plan runs the link check before it lists anything.
 * A proof that gives no answer comes back as an error or, from the functions that return a plain
 * bool, as the value that keeps the files. Nothing is deleted here. The one thing written is a
 * marker in the checkout's private git directory, which must_keep_checkout looks for later.
 */
#include "worktree/cleanup_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

// The text is for people who open the file: must_keep_checkout tests only that the marker exists,
// so one that is empty or holds other text protects the checkout as well.
constexpr std::string_view kMarkerContent = "ravelthorn-cleanup-hazard-v1\n";

// Splits NUL-separated git output, skipping empty pieces.
std::vector<std::string> split_nul(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "a", NUL, "b", NUL the pieces are "a" and "b". Start then equals the size 4, and the
    // empty rest is dropped. A last piece without a closing NUL is still returned.
    while (start <= text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// lstat: 0 exists, ENOENT absent, else the errno.
int inspect_no_follow(std::filesystem::path const& p, struct stat& st) {
    // A symbolic link is inspected itself and not its target, so a dangling link counts as
    // existing.
    if (::lstat(p.c_str(), &st) == 0) return 0;
    return errno;
}

// Logs the reason and returns true, so that each refusal in must_keep_checkout is a single return
// statement.
bool keep(std::filesystem::path const& checkout, CleanupAuthority authority, std::string const& reason) {
    spdlog::warn("[worktree-sweep] checkout {} kept fail-closed ({}): {}", checkout.string(), authority_name(authority),
                 reason);
    return true;
}

// Every component a plain name (no root, ".", "..", empty).
bool plain_components(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    std::size_t i = 0;
    // The bound includes the size so that a trailing slash is caught: "a/" gives "a", then an
    // empty part at index 2, and fails.
    while (i <= text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view part = text.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

}  // namespace

std::string_view outcome_name(WorktreeSweepOutcome outcome) {
    switch (outcome) {
    case WorktreeSweepOutcome::Removed: return "Removed";
    case WorktreeSweepOutcome::KeptDirty: return "KeptDirty";
    case WorktreeSweepOutcome::KeptDebris: return "KeptDebris";
    case WorktreeSweepOutcome::KeptUnmerged: return "KeptUnmerged";
    case WorktreeSweepOutcome::Skipped: return "Skipped";
    }
    return "";
}

std::string_view authority_name(CleanupAuthority authority) {
    return authority == CleanupAuthority::Automatic ? "Automatic" : "UserConfirmed";
}

// Asks git for both the private and the shared git directory of the checkout. In a linked worktree
// they differ, as in .git/worktrees/x and .git; in the primary checkout they are the same, and
// that case is refused. Success gives an existing directory with its links resolved, to which a
// marker name can be joined.
std::expected<std::filesystem::path, std::string> canonical_linked_worktree_git_admin_dir(
    std::filesystem::path const& checkout) {
    if (!is_under_any_ravelthorn_root(checkout))
        return std::unexpected(
            fmt::format("The checkout is outside the managed Ravelthorn worktree roots: {}", checkout.string()));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(checkout, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not resolve managed checkout {}: {}", checkout.string(), os_error_text(ec)));
    if (!std::filesystem::is_directory(canonical, ec))
        return std::unexpected(fmt::format("The managed checkout is not a directory: {}", canonical.string()));
    auto private_dir = git::read_git_text(canonical, {"rev-parse", "--absolute-git-dir"});
    if (!private_dir || private_dir->empty())
        return std::unexpected(fmt::format("Could not resolve the checkout's private Git directory: {}",
                                           private_dir ? std::string() : private_dir.error().message()));
    auto shared_dir = git::read_git_text(canonical, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!shared_dir || shared_dir->empty())
        return std::unexpected(fmt::format("Could not resolve the checkout's shared Git directory: {}",
                                           shared_dir ? std::string() : shared_dir.error().message()));
    // Both paths are resolved before they are compared. Two spellings of one directory, for
    // example through a link, would otherwise look different and let the primary checkout pass as
    // a linked one.
    auto private_path = std::filesystem::canonical(*private_dir, ec);
    if (ec)
        return std::unexpected(fmt::format("Could not resolve the checkout's private Git directory {}: {}",
                                           *private_dir, os_error_text(ec)));
    auto shared_path = std::filesystem::canonical(*shared_dir, ec);
    if (ec)
        return std::unexpected(fmt::format("Could not resolve the checkout's shared Git directory {}: {}", *shared_dir,
                                           os_error_text(ec)));
    if (same_path_components(private_path, shared_path))
        return std::unexpected(std::string("The primary checkout is never eligible for managed cleanup."));
    if (!std::filesystem::is_directory(private_path, ec))
        return std::unexpected(fmt::format("The checkout's private Git administration path is not a directory: {}",
                                           private_path.string()));
    return private_path;
}

// True means keep. False needs a user-confirmed cleanup, no hazard marker, and proof that either
// .ravelthorn or browser-proof inside it does not exist.
bool must_keep_checkout(std::filesystem::path const& checkout, CleanupAuthority authority) {
    // Automatic cleanup ends here, so the checks below decide only for a cleanup the user
    // confirmed.
    if (authority == CleanupAuthority::Automatic)
        return keep(checkout, authority,
                    "Automatic checkout cleanup requires complete descendant containment on this platform.");
    auto admin = canonical_linked_worktree_git_admin_dir(checkout);
    if (!admin) return keep(checkout, authority, admin.error());
    struct stat st {};
    int marker = inspect_no_follow(*admin / std::string(kCleanupHazardMarker), st);
    if (marker == 0) return keep(checkout, authority, "This checkout has a permanent active-writer cleanup exclusion.");
    // Only ENOENT proves that the marker is absent. After another error, such as EACCES, it may
    // well be there, so the checkout stays.
    if (marker != ENOENT)
        return keep(checkout, authority,
                    fmt::format("Could not inspect the checkout's cleanup exclusion: {}", os_error_text(marker)));
    auto const safety = checkout / ".ravelthorn";
    int dir = inspect_no_follow(safety, st);
    // Without this folder there can be no browser-proof entry either, so the checkout need not be
    // kept.
    if (dir == ENOENT) return false;
    if (dir != 0)
        return keep(checkout, authority,
                    fmt::format("Could not inspect Browser Proof safety directory {}: {}", safety.string(),
                                os_error_text(dir)));
    // A link to a directory is refused here too, because lstat reports the link itself.
    if (!S_ISDIR(st.st_mode))
        return keep(checkout, authority,
                    fmt::format("Browser Proof safety directory is not a regular directory: {}", safety.string()));
    auto const proof = safety / "browser-proof";
    int state = inspect_no_follow(proof, st);
    // An entry of whatever type counts, even an empty folder or a dangling link.
    if (state == 0) return keep(checkout, authority, "This checkout contains Browser Proof state and is kept.");
    if (state == ENOENT) return false;
    return keep(checkout, authority,
                fmt::format("Could not inspect Browser Proof cleanup-safety marker {}: {}", proof.string(),
                            os_error_text(state)));
}

// Creates the marker and reports success only once it is durable: first the file's content is
// synced, then the directory that holds its name. A second call for a marked checkout succeeds
// without rewriting the file. The purpose appears only in error texts.
std::expected<void, std::string> mark_worktree_cleanup_hazard(std::filesystem::path const& checkout,
                                                              std::string_view purpose) {
    auto admin = canonical_linked_worktree_git_admin_dir(checkout);
    if (!admin) return std::unexpected(admin.error());
    auto const marker = *admin / std::string(kCleanupHazardMarker);
    struct stat st {};
    int seen = inspect_no_follow(marker, st);
    if (seen == 0) {
        // The marker may stem from a call whose directory sync failed, so the directory is synced
        // again before the marker is reported as in place.
        if (auto synced = fsync_directory(*admin); !synced)
            return std::unexpected(fmt::format("Could not durably confirm cleanup exclusion {} for {}: {}",
                                               marker.string(), purpose, synced.error().text()));
        return {};
    }
    if (seen != ENOENT)
        return std::unexpected(fmt::format("Could not inspect cleanup exclusion {} before {}: {}", marker.string(),
                                           purpose, os_error_text(seen)));
    auto wrap = [&](std::string inner) {
        return std::unexpected(fmt::format("Could not protect checkout from cleanup before {}: {}", purpose, inner));
    };
    auto const parent = marker.parent_path();
    if (parent.empty()) return wrap(fmt::format("Cleanup-safety marker has no parent directory: {}", marker.string()));
    // O_EXCL makes the open fail if the name has appeared since the lstat above, even as a link,
    // so an existing file is not opened and overwritten.
    auto fd = open_cloexec(marker, O_CREAT | O_EXCL | O_RDWR, 0666);
    if (!fd)
        return wrap(fmt::format("Could not create cleanup-safety marker {}: {}", marker.string(), fd.error().text()));
    if (::fstat(fd->get(), &st) != 0)
        return wrap(fmt::format("Could not inspect cleanup-safety marker {}: {}", marker.string(), os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return wrap(fmt::format("Cleanup-safety marker is not a regular file: {}", marker.string()));
    auto write_all = [&](std::string_view text) {
        // A write may take fewer bytes than it was given, so the rest is offered again, and an
        // interrupted call is repeated. False covers a failed write and a failed fsync alike, with
        // errno left for the caller's message.
        while (!text.empty()) {
            ssize_t n = ::write(fd->get(), text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return ::fsync(fd->get()) == 0;
    };
    // A failed write is reported, but the file stays, and its mere existence still makes
    // must_keep_checkout keep the checkout.
    if (!write_all(kMarkerContent))
        return wrap(fmt::format("Could not durably write cleanup-safety marker {}: {}", marker.string(),
                                os_error_text(errno)));
    if (auto synced = fsync_directory(parent); !synced) {
        // The marker stays (the checkout stays protected), marked as not
        // durably published.
        if (::ftruncate(fd->get(), 0) == 0 && ::lseek(fd->get(), 0, SEEK_SET) == 0)
            (void)write_all("invalid-undurable-marker\n");
        return wrap(fmt::format("Could not durably publish cleanup-safety marker {}: {}", marker.string(),
                                synced.error().text()));
    }
    return {};
}

// Clean means that git status lists nothing, apart from the node_modules entry of a checkout with
// shared dependencies. Ignored files do not show up in this status; regenerable_artifact_plan
// deals with those.
std::expected<bool, std::string> cleanup_worktree_is_clean(std::filesystem::path const& repo,
                                                           std::filesystem::path const& checkout,
                                                           std::filesystem::path const& dependency_path) {
    std::optional<std::string> acceptable;
    if (has_shared_dependencies(repo, dependency_path)) {
        auto prefix = git_relative_prefix(dependency_path);
        if (!prefix) return std::unexpected(prefix.error());
        acceptable = prefix->empty() ? std::string("?? node_modules") : "?? " + *prefix + "/node_modules";
    }
    auto out = git::read_git_output(checkout, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    if (!out) return std::unexpected(fmt::format("Could not inspect checkout status: {}", out.error().message()));
    for (auto const& piece : split_nul(*out))
        if (!acceptable || piece != *acceptable) return false;
    return true;
}

// Collects the ignored content that can be rebuilt, and fails as a whole if a single ignored entry
// is not proven to be of that kind. The set sorts the entries and drops duplicates, so the plan's
// order does not depend on git's.
std::expected<RegenerableArtifactPlan, std::string> regenerable_artifact_plan(std::filesystem::path const& repo,
                                                                              std::filesystem::path const& checkout) {
    auto inside = read_work_tree(checkout);
    if (!inside) return std::unexpected(inside.error());
    if (!*inside) return std::unexpected(std::string("Checkout is no longer a linked Git worktree."));
    auto dependency_path = effective_dependency_worktree_path(repo, checkout);
    if (!dependency_path) return std::unexpected(dependency_path.error());
    // Checked before anything is listed, so a plan exists only for a tree whose symbolic links are
    // all accounted for.
    if (auto links = validate_checkout_reparse_points(repo, checkout, *dependency_path); !links)
        return std::unexpected(links.error());
    // With --directory git names a wholly untracked folder once, as "dist/", instead of each file
    // in it. The closing slash is stripped below before the name is checked.
    auto out = git::read_git_output(checkout,
                                    {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
    if (!out)
        return std::unexpected(fmt::format("Could not inspect ignored checkout content: {}", out.error().message()));
    std::set<std::filesystem::path> artifacts;
    for (auto const& raw : split_nul(*out)) {
        if (!is_valid_utf8(raw)) return std::unexpected(std::string("Ignored checkout content contains a non-UTF-8 path."));
        std::string entry = raw;
        while (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) entry.pop_back();
        // Refused before the join below: a ".." part would lead out of the checkout, and an
        // absolute name would replace the checkout path altogether.
        if (!plain_components(entry)) return std::unexpected(fmt::format("Ignored checkout path is unsafe: {}", raw));
        auto const in_checkout = checkout / entry;
        // Managed shared entries are passed over: they neither make the plan fail nor appear in it
        // as artifacts.
        if (managed_shared_env_entry(repo, *dependency_path, in_checkout)) continue;
        if (same_path_components(in_checkout, *dependency_path / "node_modules") &&
            has_shared_dependencies(repo, *dependency_path))
            continue;
        bool regenerable = false;
        // One matching component is enough, so "web/dist/app.js" passes by its middle part. Names
        // are compared whole, so "dist2" does not match, and an ignored "notes.txt" at the top
        // makes the plan fail.
        for (auto const& part : std::filesystem::path(entry)) {
            auto name = part.string();
            if (name == "dist" || name == "target" || name == "node_modules") regenerable = true;
        }
        if (!regenerable)
            return std::unexpected(fmt::format("Ignored checkout content is not proven regenerable: {}", raw));
        artifacts.insert(std::filesystem::path(entry));
    }
    RegenerableArtifactPlan plan{*dependency_path, {}};
    for (auto const& artifact : artifacts) {
        std::error_code ec;
        // A single file needs no further question, because ls-files --others named it as untracked
        // itself. A directory may hold more than its own name tells and is checked below.
        if (!std::filesystem::is_directory(checkout / artifact, ec)) {
            plan.artifacts.push_back(artifact.string());
            continue;
        }
        // An ignored folder can still hold files that were added to git by force, and one such
        // file makes the plan fail. With --literal-pathspecs a character such as * or [ in the
        // name does not act as a pattern.
        auto tracked = git::read_git_output(checkout, {"--literal-pathspecs", "ls-files", "-z", "--", artifact.string()});
        if (!tracked)
            return std::unexpected(
                fmt::format("Could not verify artifact directory {}: {}", artifact.string(), tracked.error().message()));
        if (!tracked->empty())
            return std::unexpected(
                fmt::format("Regenerable artifact directory contains tracked content: {}", artifact.string()));
        plan.artifacts.push_back(artifact.string());
    }
    return plan;
}

// Walks the whole tree and accepts a symbolic link only as the managed node_modules, as a managed
// shared env entry, or as a link that git's index records as one. Links are not followed, so the
// walk neither loops through them nor leaves the root. The first entry that cannot be read or
// accounted for ends it with an error.
std::expected<void, std::string> validate_checkout_reparse_points(std::filesystem::path const& repo,
                                                                  std::filesystem::path const& root,
                                                                  std::filesystem::path const& dependency_path) {
    namespace fs = std::filesystem;
    // Depth first in listing order, with an explicit stack of open listings
    // (no recursion, whatever the depth of the tree).
    struct Level {
        fs::path dir;
        fs::directory_iterator it;
    };
    std::vector<Level> stack;
    auto open_dir = [&](fs::path const& dir) -> std::expected<void, std::string> {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(fmt::format("Could not inspect checkout directory {}: {}", dir.string(), os_error_text(ec)));
        stack.push_back({dir, std::move(it)});
        return {};
    };
    if (auto opened = open_dir(root); !opened) return opened;
    bool const root_text_ok = is_valid_utf8(root.native());
    while (!stack.empty()) {
        auto& level = stack.back();
        // An exhausted listing is dropped, and its parent goes on from where it stood.
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // Both paths are copied and the iterator is advanced before open_dir can push a level. A
        // push may move the vector's storage, after which the level reference must not be used.
        fs::path const entry = level.it->path();
        fs::path const dir = level.dir;
        std::error_code ec;
        level.it.increment(ec);
        if (ec) return std::unexpected(fmt::format("Could not inspect an entry under {}: {}", dir.string(), os_error_text(ec)));
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0)
            return std::unexpected(fmt::format("Could not inspect checkout entry {}: {}", entry.string(), os_error_text(errno)));
        if (S_ISDIR(st.st_mode)) {
            if (auto opened = open_dir(entry); !opened) return opened;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) continue;
        if (!has_path_prefix(entry, root)) return std::unexpected(fmt::format("Checkout entry escaped its root: {}", entry.string()));
        fs::path const relative = entry.lexically_relative(root);
        bool managed_modules = entry.filename() == "node_modules" && same_path_components(entry.parent_path(), dependency_path) &&
                               has_shared_dependencies(repo, dependency_path);
        bool managed_env = managed_shared_env_entry(repo, dependency_path, entry);
        if (!root_text_ok) return std::unexpected(fmt::format("Checkout path is not valid text: {}", utf8_lossy(root.native())));
        if (!is_valid_utf8(relative.native()))
            return std::unexpected(fmt::format("Cleanup cannot safely encode checkout path {}.", utf8_lossy(relative.native())));
        std::string const rel = relative.string();
        // Asks the index and not the disk, so a link the user made but did not add is not taken
        // for a tracked one.
        auto staged = git::read_git_output(root, {"--literal-pathspecs", "ls-files", "--stage", "-z", "--", rel});
        if (!staged) return std::unexpected(fmt::format("Could not inspect tracked link {}: {}", rel, staged.error().message()));
        bool tracked = false;
        for (auto const& record : split_nul(*staged)) {
            // A record holds mode, id and stage, then a tab and the path; 120000 is git's mode for
            // a symbolic link. A file recorded as 100644 that was replaced by a link on disk
            // therefore does not count as tracked here. The whole path is compared, so a record
            // for something below that name does not match either.
            auto tab = record.find('\t');
            if (record.starts_with("120000 ") && tab != std::string::npos && record.substr(tab + 1) == rel) tracked = true;
        }
        if (!(managed_modules || managed_env || tracked))
            return std::unexpected(fmt::format("Checkout contains an unowned symbolic link or reparse point: {}", rel));
    }
    return {};
}

// True when the commit is reachable from the repository's HEAD or from its upstream. An empty or
// option-like id gives false, and so does a repository that has neither target, so missing
// evidence does not pass as integrated.
std::expected<bool, std::string> commit_is_integrated(std::filesystem::path const& repo, std::string const& commit) {
    if (commit.empty() || git::looks_like_option(commit)) return false;
    std::vector<std::string> targets;
    auto head = read_head_commit(repo);
    if (!head) return std::unexpected(head.error().message());
    if (*head) targets.push_back(**head);
    // git's words where the branch has no upstream commit to compare with
    // (none configured, a detached HEAD, a remote-tracking branch that is
    // gone).
    auto upstream = git::read_git(repo, {"rev-parse", "@{upstream}"},
                                  {.answers = {std::begin(git::kNoUpstream), std::end(git::kNoUpstream)}});
    if (!upstream) return std::unexpected(upstream.error().message());
    // An upstream at the same commit as HEAD is left out, as it would only repeat the same
    // ancestry question.
    if (upstream->code == 0 && !upstream->text().empty())
        if (targets.empty() || upstream->text() != targets.front()) targets.push_back(upstream->text());
    for (auto const& target : targets) {
        auto ancestor = read_is_ancestor(repo, commit, target);
        // A run without an answer ends the search with an error, even if a later target might have
        // said yes. HEAD is asked first, so a yes there needs no look at the upstream.
        if (!ancestor) return std::unexpected(ancestor.error().message());
        if (*ancestor) return true;
    }
    return false;
}

std::expected<bool, std::string> worktree_is_integrated(std::filesystem::path const& repo,
                                                        std::filesystem::path const& checkout) {
    auto head = read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().message());
    // A checkout without commits is not proven integrated, unlike a missing branch in
    // branch_is_integrated, which counts as true.
    if (!*head) return false;
    return commit_is_integrated(repo, **head);
}

// No name, a blank name and a branch that does not exist all give true, since there is no tip left
// whose commits could be unmerged. A failed lookup is an error and not a missing branch.
std::expected<bool, std::string> branch_is_integrated(std::filesystem::path const& repo,
                                                      std::optional<std::string> const& branch) {
    if (!branch) return true;
    std::string const name(trim(*branch));
    if (name.empty()) return true;
    auto tip = read_branch_tip(repo, name);
    if (!tip) return std::unexpected(tip.error().message());
    if (!*tip) return true;
    return commit_is_integrated(repo, **tip);
}

std::expected<std::vector<std::string>, std::string> workspace_dirty_paths(std::filesystem::path const& workspace) {
    auto const check = git::check_work_tree(workspace);
    // A repository git refuses is told by git's own words and remedy.
    if (check.refused) return std::unexpected(*check.refused);
    if (check.failed) return std::unexpected(*check.failed);
    if (!check.inside) return std::unexpected(std::string("The workspace is not a Git repository."));
    // NUL-separated records carry each name verbatim: no C-quoting of
    // non-ASCII bytes, quotes or backslashes.
    auto status = git::read_git_output(workspace, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    if (!status) return std::unexpected(fmt::format("Git could not inspect the workspace: {}", status.error().message()));
    std::vector<std::string> paths;
    auto const records = split_nul(*status);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string const& record = records[i];
        // A record is two status letters, a space and the name, so " M a.txt" gives "a.txt" from
        // offset 3. A record of another shape is passed on whole instead of dropped, so the
        // workspace still shows as dirty.
        if (record.size() < 4 || record[2] != ' ') {
            paths.push_back(record);
            continue;
        }
        std::string name = record.substr(3);
        // A rename or copy record is followed by its source name.
        bool const moved = record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C';
        // With -z the new name comes first and the old one in the next record: "R  new" and then
        // "old" become "old -> new". Advancing the index here keeps the old name from being read
        // as a status record of its own.
        if (moved && i + 1 < records.size()) name = records[++i] + " -> " + name;
        paths.push_back(std::move(name));
    }
    return paths;
}

// False proves that the tree holds nothing but directories. A folder that is missing or cannot be
// read gives true, so doubt counts as content.
bool dir_contains_files(std::filesystem::path const& dir) {
    std::vector<std::filesystem::path> pending = {dir};
    while (!pending.empty()) {
        auto current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(current, ec);
        if (ec) return true;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            struct stat st {};
            // A link to a directory counts as content, because lstat does not follow it.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
            pending.push_back(it->path());
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if the
        // listing were complete, and only the error code tells the two apart.
        if (ec) return true;
    }
    return false;
}

}  // namespace ravel::worktree
