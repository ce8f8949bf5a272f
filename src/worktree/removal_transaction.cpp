/*
 * Removes a git worktree by moving it first and deleting it last. The entry point checks the
 * registration, picks a free name in a staging directory, writes a record and has git move the
 * checkout there. The settling step repeats the proofs on the moved copy, renames it once more,
 * walks the tree bottom-up and prunes the registration. A device and inode pair taken before the
 * move travels along in one struct and is compared again after the move, before the deletion and
 * after a rollback. Errors travel as text in std::expected until the two outer functions turn them
 * into log lines and an outcome.
 */
#include "worktree/removal_transaction.h"

#include <dirent.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/random.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_runner.h"
#include "git/write_intent.h"
#include "json/read.h"
#include "worktree/removal_keep_rule.h"
#include "worktree/removal_recovery.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_removal.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

// Passed to the move, the move back and the final prune alike.
constexpr std::uint64_t kMoveDeadlineSeconds = 120;

// Counts components after normalising, skipping the empty last one that a trailing slash leaves.
// The root directory counts too: "/srv/wt/" gives 3, for "/", "srv" and "wt".
std::size_t component_count(std::filesystem::path const& p) {
    std::size_t n = 0;
    for (auto const& c : p.lexically_normal())
        if (!c.empty() && c != ".") ++n;
    return n;
}

// Goes through git rather than a plain rename so that the registration follows the directory. The
// --end-of-options argument keeps a path that starts with a dash from being read as an option.
git::GitRun move_registered(std::filesystem::path const& repo, std::string const& from, std::string const& to) {
    return git::run_git_full_with_timeout(repo, {"worktree", "move", "--end-of-options", from, to},
                                          kMoveDeadlineSeconds);
}

}  // namespace

// A dangling link answers 0 as well, since the name is taken. Only ENOENT proves absence; any
// other errno leaves open whether something stands there.
int inspect_no_follow(std::filesystem::path const& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}

// Looks twice: lstat turns away links and other file types with a clear message, then the numbers
// are read from the opened directory. Device and inode stay the same through a rename within one
// file system, which is why callers can match the pair again at a new path.
std::expected<DirectoryIdentity, std::string> cleanup_directory_identity(std::filesystem::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Could not inspect cleanup root {}: {}", path.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Cleanup root is not a regular directory: {}", path.string()));
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the last component became a link or a file
    // since the lstat. Links in the parent components are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(fmt::format("Could not safely open cleanup root {}: {}", path.string(), os_error_text(errno)));
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("Could not read cleanup-root identity {}: {}", path.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Cleanup root resolved to a non-directory: {}", path.string()));
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Changes nothing but the staging directory it may create. The target name is found free, not
// reserved, so its freedom holds only for the moment of the check.
std::expected<CleanupTrashTarget, std::string> cleanup_trash_target(std::filesystem::path const& checkout) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(checkout, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not resolve checkout before quarantine {}: {}", checkout.string(), os_error_text(ec)));
    std::optional<std::filesystem::path> chosen;
    // The deepest root wins: with roots /w and /w/team, the checkout /w/team/a (4 components)
    // matches both, and /w/team (3) beats /w (2). The strict comparison also turns away a checkout
    // that is itself a root. A root that does not resolve is passed over.
    for (auto const& root : worktree_roots_for_gc()) {
        auto c = std::filesystem::canonical(root, ec);
        if (ec) continue;
        if (!has_path_prefix(canonical, c) || component_count(canonical) <= component_count(c)) continue;
        if (!chosen || component_count(c) > component_count(*chosen)) chosen = c;
    }
    if (!chosen)
        return std::unexpected(
            fmt::format("Checkout is not below a resolvable managed worktree root: {}", canonical.string()));
    auto const staging = *chosen / ".cleanup-staging";
    // EEXIST is the normal case from the second removal on, because the directory is shared.
    // Whether the existing entry is a real directory is settled by the identity check that
    // follows.
    if (::mkdir(staging.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Could not create cleanup quarantine {}: {}", staging.string(), os_error_text(errno)));
    auto identity = cleanup_directory_identity(staging);
    if (!identity) return std::unexpected(identity.error());
    auto staging_canonical = std::filesystem::canonical(staging, ec);
    if (ec)
        return std::unexpected(fmt::format("Could not resolve cleanup quarantine {}: {}", staging.string(), os_error_text(ec)));
    // The target is built from the resolved staging path, so that path must still lie directly in
    // the chosen root.
    if (!same_path_components(staging_canonical.parent_path(), *chosen))
        return std::unexpected(fmt::format("Cleanup quarantine escaped its managed root: {}", staging_canonical.string()));
    // A clash would need a repeated uuid, so the bound only keeps the loop finite. An errno other
    // than ENOENT ends it at once, as the next name would be no easier to inspect.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto candidate = staging_canonical / ("cleanup-" + uuid_v4());
        int seen = inspect_no_follow(candidate);
        if (seen == ENOENT) return CleanupTrashTarget{candidate, *identity};
        if (seen != 0)
            return std::unexpected(
                fmt::format("Could not inspect cleanup quarantine target {}: {}", candidate.string(), os_error_text(seen)));
    }
    return std::unexpected(std::string("Could not allocate a unique cleanup quarantine target."));
}

// Asks the registry first and the content afterwards, and stops at the first refusal. The outcome
// tells callers why: KeptDirty for local changes, KeptUnmerged for work not integrated, KeptDebris
// for everything else, including a check that could not be carried out.
std::expected<std::filesystem::path, WorktreeSweepOutcome> registered_cleanup_revalidation(
    std::filesystem::path const& repo, std::filesystem::path const& target, WorktreeInfo const& before,
    std::optional<IntegrationRequirement> const& requirement, CleanupAuthority authority) {
    auto refuse = [](WorktreeSweepOutcome o) { return std::unexpected(o); };
    auto now = registered_linked_worktree(repo, target);
    if (!now || now->is_main || !now->managed) return refuse(WorktreeSweepOutcome::KeptDebris);
    if (comparable_worktree_registry_path(now->path) != comparable_worktree_registry_path(target))
        return refuse(WorktreeSweepOutcome::KeptDebris);
    // The path is left out of the comparison with the earlier registration because the move
    // changed it. A commit or a branch switch made since then shows up in one of these two fields.
    if (now->head_sha != before.head_sha || now->branch != before.branch) return refuse(WorktreeSweepOutcome::KeptDebris);
    if (must_keep_checkout(target, authority)) return refuse(WorktreeSweepOutcome::KeptDebris);
    auto plan = regenerable_artifact_plan(repo, target);
    if (!plan) return refuse(WorktreeSweepOutcome::KeptDebris);
    // A check that failed to run counts as a refusal, never as a pass; the log line is what sets
    // it apart from a plain no.
    auto unverified = [&](std::string const& why) {
        spdlog::warn("[worktree-sweep] {} kept because it could not be verified again: {}", target.string(), why);
        return refuse(WorktreeSweepOutcome::KeptDebris);
    };
    auto clean = cleanup_worktree_is_clean(repo, target, plan->dependency_path);
    if (!clean) return unverified(clean.error());
    if (!*clean) return refuse(WorktreeSweepOutcome::KeptDirty);
    // Without a requirement, integration is not looked at. With one, the checkout and the expected
    // branch are asked separately, and both must pass.
    if (requirement) {
        auto integrated = worktree_is_integrated(repo, target);
        if (!integrated) return unverified(integrated.error());
        if (!*integrated) return refuse(WorktreeSweepOutcome::KeptUnmerged);
        auto branch = branch_is_integrated(repo, requirement->expected_branch);
        if (!branch) return unverified(branch.error());
        if (!*branch) return refuse(WorktreeSweepOutcome::KeptUnmerged);
    }
    return plan->dependency_path;
}

// Success is not taken on git's word: the former path must afterwards hold the expected directory
// and the quarantine path must be gone. An error therefore does not say where the tree stands,
// since the last checks run after the move.
std::expected<void, std::string> rollback_cleanup_quarantine(std::filesystem::path const& repo,
                                                             std::filesystem::path const& quarantined,
                                                             std::filesystem::path const& former,
                                                             DirectoryIdentity const& expected) {
    auto identity = cleanup_directory_identity(quarantined);
    if (!identity) return std::unexpected(identity.error());
    if (*identity != expected)
        return std::unexpected(fmt::format("Quarantined checkout identity changed at {}", quarantined.string()));
    // git worktree move puts the checkout inside a destination that is an existing directory, so a
    // path that was taken again has to be refused before git is called.
    if (inspect_no_follow(former) == 0)
        return std::unexpected(fmt::format("Original checkout path was recreated before rollback: {}", former.string()));
    auto moved = move_registered(repo, path_text(quarantined), path_text(former));
    if (!moved.success)
        return std::unexpected(fmt::format("Git could not restore the quarantined checkout: {}", moved.stderr_text));
    auto restored = cleanup_directory_identity(former);
    if (!restored) return std::unexpected(restored.error());
    if (*restored != expected) return std::unexpected(std::string("Restored checkout has the wrong filesystem identity."));
    int left = inspect_no_follow(quarantined);
    if (left == 0) return std::unexpected(std::string("Quarantine path still exists after rollback."));
    if (left != ENOENT)
        return std::unexpected(fmt::format("Could not verify quarantine removal after rollback: {}", os_error_text(left)));
    return {};
}

namespace {

// Moves the folder from to the name to, never over anything standing there:
// by the rename that does not replace, or, where the file system has none
// (NFS, FUSE), by claiming the name with a folder of its own first, which a
// plain rename replaces only while it is still empty. 0 or the errno.
int move_folder_to_free_name(std::filesystem::path const& from, std::filesystem::path const& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean that the file system or the kernel does not know the flag. Any other
    // errno, such as EEXIST for a taken name, is a real answer and must not lead on to the
    // fallback.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // mkdir tests and claims the name in one step: it fails with EEXIST if anything is there.
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // Saved before rmdir can overwrite it. The rmdir takes back the claimed folder, and does
    // nothing if someone has put an entry in it.
    int const err = errno;
    ::rmdir(to.c_str());
    return err;
}

// Deletes the tree at path (remove_directory_tree); with a keep rule, what
// it keeps stays, with the folders that hold it. Answers the paths below
// path of what stayed.
std::expected<std::vector<std::string>, std::string> remove_tree(std::filesystem::path const& path,
                                                                 DirectoryIdentity const& expected,
                                                                 RemovalKeepRule* keep) {
    auto fail = [](std::filesystem::path const& where, int err) {
        return std::unexpected(fmt::format("{}: {}", where.string(), os_error_text(err)));
    };
    auto const parent = path.parent_path();
    auto const name = path.filename();
    // Stays open to the end, because the root is removed by name through this descriptor, just as
    // a subfolder is through its parent's.
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return fail(parent, errno);
    // A raw descriptor, because fdopendir takes it over further down. Until then each failure
    // after this open has to close it by hand.
    int root_fd = ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) return fail(path, errno);
    struct stat st {};
    if (::fstat(root_fd, &st) != 0) {
        int err = errno;
        ::close(root_fd);
        return fail(path, err);
    }
    // Compared on the open descriptor before anything is deleted. The walk hangs on that same
    // descriptor, so replacing the path later does not lead it into another tree.
    if (DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != expected) {
        ::close(root_fd);
        return std::unexpected(fmt::format("{}: the directory was replaced", path.string()));
    }
    // Depth first with an explicit stack of open directories; every entry is
    // reached through its parent's descriptor and a directory is entered
    // only with O_NOFOLLOW, so no symbolic link is ever followed. A folder's
    // own times move as its entries go, so it stays only for what it holds,
    // or when it held nothing when first read and the rule keeps it so.
    struct Frame {
        // Frame has no destructor, so the stream is closed either where the frame is popped or by
        // close_all.
        DIR* dir;
        std::filesystem::path path;
        std::string name;
        // Taken before the folder was entered, because deleting its entries changes its times.
        struct stat first_sight {};
        bool held_entries = false;  ///< it held anything when first read
        // Something below was kept, so this folder cannot go; handed to the parent when the frame
        // is popped.
        bool holds_kept = false;
        // Allows one rewind per folder, so a process that keeps making files there cannot hold the
        // walk forever.
        bool read_again = false;
    };
    std::vector<Frame> stack;
    // Sorted, so the answer does not depend on the order in which readdir delivers entries.
    std::set<std::string> kept;
    auto relative = [&](std::filesystem::path const& p) { return p.lexically_relative(path).string(); };
    DIR* root_dir = ::fdopendir(root_fd);
    if (!root_dir) {
        int err = errno;
        ::close(root_fd);
        return fail(path, err);
    }
    stack.push_back({root_dir, path, name.string(), st});
    // Has to run before every early return inside the loop. Callers copy errno and the path first,
    // since closing may change the one and clearing destroys the other.
    auto close_all = [&] {
        for (auto& f : stack) ::closedir(f.dir);
        stack.clear();
    };
    while (!stack.empty()) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be zero before the call.
        errno = 0;
        dirent* entry = ::readdir(stack.back().dir);
        if (!entry) {
            if (errno != 0) {
                int err = errno;
                auto where = stack.back().path;
                close_all();
                return fail(where, err);
            }
            Frame& top = stack.back();
            bool const is_root = stack.size() == 1;
            // The folder is finished here, after its contents. It stays if something in it was
            // kept, or if it was empty when first read and the rule wants it; the root is never
            // put to the rule.
            bool stays = top.holds_kept || (keep && !is_root && !top.held_entries && keep->keeps_empty_folder(top.first_sight));
            if (!stays) {
                // With root, a and b on the stack, b is removed through the descriptor of a, and
                // the root through that of its parent.
                int holder = is_root ? parent_fd.get() : ::dirfd(stack[stack.size() - 2].dir);
                if (::unlinkat(holder, top.name.c_str(), AT_REMOVEDIR) != 0) {
                    int err = errno;
                    if (keep && (err == ENOTEMPTY || err == EEXIST) && !top.read_again) {
                        // Something was made in it while it was read: once more.
                        top.read_again = true;
                        ::rewinddir(top.dir);
                        continue;
                    }
                    // With a rule, a folder that is still not empty after the second reading
                    // stays. Without one the same errno ends the walk as an error, like any other
                    // code.
                    if (!keep || (err != ENOTEMPTY && err != EEXIST)) {
                        auto where = top.path;
                        close_all();
                        return fail(where, err);
                    }
                    stays = true;
                }
            }
            // A folder is named only when nothing inside it was: keeping a/b.txt lists "a/b.txt"
            // but not "a". The root is never listed, even when it stays.
            if (stays && !top.holds_kept && !is_root) kept.insert(relative(top.path));
            // Moved out first, because top refers into the stack and dies with the pop.
            Frame done = std::move(top);
            stack.pop_back();
            ::closedir(done.dir);
            if (stays && !stack.empty()) stack.back().holds_kept = true;
            continue;
        }
        std::string child(entry->d_name);
        if (child == "." || child == "..") continue;
        Frame& here = stack.back();
        // Entries met only on the second reading do not count, so a folder that was empty at first
        // sight is still judged as an empty one.
        if (!here.read_again) here.held_entries = true;
        int dir_fd = ::dirfd(here.dir);
        auto child_path = here.path / child;
        if (::fstatat(dir_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Something else removed the entry after readdir named it, which is the result wanted
            // anyway.
            if (errno == ENOENT) continue;
            int err = errno;
            close_all();
            return fail(child_path, err);
        }
        // A link to a directory is not S_ISDIR here, so the link itself is unlinked below. If the
        // folder is swapped for a link after the stat, O_NOFOLLOW makes the open fail and the walk
        // ends with an error.
        if (S_ISDIR(st.st_mode)) {
            int fd = ::openat(dir_fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DIR* sub = fd < 0 ? nullptr : ::fdopendir(fd);
            if (!sub) {
                int err = errno;
                if (fd >= 0) ::close(fd);
                close_all();
                return fail(child_path, err);
            }
            // The push may reallocate the stack and leave the reference here dangling, so the loop
            // starts over at once.
            stack.push_back({sub, child_path, child, st});
            continue;
        }
        if (keep && keep->keeps_entry(dir_fd, child, relative(child_path), st)) {
            kept.insert(relative(child_path));
            here.holds_kept = true;
            continue;
        }
        if (keep) keep->deleting(st);
        if (::unlinkat(dir_fd, child.c_str(), 0) != 0 && errno != ENOENT) {
            int err = errno;
            close_all();
            return fail(child_path, err);
        }
    }
    return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace

// Runs the walk without a keep rule, so an entry that appears in a folder after it was read makes
// the call fail. What was deleted up to then stays deleted.
std::expected<void, std::string> remove_directory_tree(std::filesystem::path const& path,
                                                       DirectoryIdentity const& expected) {
    auto removed = remove_tree(path, expected, nullptr);
    if (!removed) return std::unexpected(removed.error());
    return {};
}

// Answers nullopt when no entry was kept. On an error from the walk, what is left still stands at
// doomed, and the caller decides where it goes.
std::expected<std::optional<KeptChanges>, std::string> finish_checkout_deletion(std::filesystem::path const& repo,
                                                                               QuarantinedCheckout const& q,
                                                                               std::filesystem::path const& doomed,
                                                                               DeletionStart start) {
    RemovalKeepRule keep(repo, q, doomed, start);
    auto deleted = remove_tree(doomed, q.identity, &keep);
    if (!deleted) return std::unexpected(deleted.error());
    if (deleted->empty()) return std::nullopt;
    // What was made or changed in the checkout after its proof (a shell
    // still in it, an editor) goes back to where its maker looks for it.
    KeptChanges kept{q.checkout, {}, deleted->size()};
    // Names are capped while the count is not: with 25 kept entries, 20 are named and count is 25.
    for (std::size_t i = 0; i < deleted->size() && i < kMaxNamedKeptEntries; ++i) kept.entries.push_back((*deleted)[i]);
    // Any failure leads to the second place, not just a taken name. For a target "cleanup-1" that
    // place is "cleanup-1.kept".
    if (move_folder_to_free_name(doomed, q.checkout) != 0) {
        auto beside = q.target;
        beside += ".kept";
        if (int err = move_folder_to_free_name(doomed, beside); err != 0)
            return std::unexpected(fmt::format("{} kept what was made in it meanwhile, but it could not be moved to {} "
                                               "or {}: {}",
                                               doomed.string(), q.checkout.string(), beside.string(),
                                               os_error_text(err)));
        kept.folder = beside;
    }
    spdlog::warn("[worktree-sweep] {} was removed; {} entries made or changed in it while it was being removed were "
                 "kept in {}: {}",
                 q.checkout.string(), kept.count, kept.folder.string(), join(kept.entries, ", "));
    return kept;
}

// Adds to the last component instead of appending a child, so "cleanup-1" becomes
// "cleanup-1.removing" in the same directory and the rename never leaves the staging directory.
std::filesystem::path removal_path_for(std::filesystem::path const& target) {
    auto path = target;
    path += ".removing";
    return path;
}

// Expects the checkout at its quarantine target and registered there. The outcome passed to
// restore is returned even when moving back fails; only the error log then tells that the tree is
// still in quarantine.
CheckoutRemoval settle_quarantined_checkout(std::filesystem::path const& repo, QuarantinedCheckout const& q,
                                            std::optional<IntegrationRequirement> const& requirement,
                                            CleanupAuthority authority) {
    using Outcome = WorktreeSweepOutcome;
    auto const& checkout = q.checkout;
    auto const& target = q.target;
    std::string const target_text = path_text(target);
    // Every refusal first moves the checkout back.
    auto restore = [&](std::string const& reason, Outcome outcome) {
        if (auto back = rollback_cleanup_quarantine(repo, target, checkout, q.identity); !back)
            spdlog::error("[worktree-sweep] {} failed revalidation ({}) and could not be restored from {}: {}",
                          checkout.string(), reason, target_text, back.error());
        return CheckoutRemoval{outcome, std::nullopt};
    };
    // Anything but a proven absence refuses, since a rollback needs the original path to be free.
    if (int seen = inspect_no_follow(checkout); seen != ENOENT)
        return restore("original path still exists", Outcome::KeptDebris);
    // The staging directory is checked too, because the checkout can keep its inode while the
    // directory around it is exchanged.
    auto target_identity = cleanup_directory_identity(target);
    auto parent_identity = cleanup_directory_identity(target.parent_path());
    if (!target_identity || *target_identity != q.identity || !parent_identity ||
        *parent_identity != q.staging_identity)
        return restore("filesystem identity changed after quarantine rename", Outcome::KeptDebris);
    auto dependency_path = registered_cleanup_revalidation(repo, target, q.before, requirement, authority);
    if (!dependency_path) return restore("Git/content proof changed", dependency_path.error());
    if (auto links = validate_checkout_reparse_points(repo, target, *dependency_path); !links)
        return restore(links.error(), Outcome::KeptDebris);
    // Read once more because the proofs above take time, during which the directory could have
    // been replaced.
    auto before_delete = cleanup_directory_identity(target);
    if (!before_delete || *before_delete != q.identity)
        return restore("filesystem identity changed before root deletion", Outcome::KeptDebris);

    // Proven: set aside under a name of its own before the first file goes, so
    // that a tree a crash leaves half deleted is finished by the next start,
    // never moved back to the checkout's path.
    auto const doomed = removal_path_for(target);
    // A plain rename would silently replace an empty directory, hence the look beforehand. Git is
    // not told of this name: its registration goes on naming target.
    if (inspect_no_follow(doomed) != ENOENT || ::rename(target.c_str(), doomed.c_str()) != 0)
        return restore(fmt::format("could not set the checkout aside for deletion at {}", doomed.string()),
                       Outcome::KeptDebris);
    auto deleted = finish_checkout_deletion(repo, q, doomed, DeletionStart::Fresh);
    if (!deleted) {
        // What is left goes back under its quarantine name, then to its own path.
        std::string const reason = fmt::format("whole-root deletion failed: {}", deleted.error());
        // Since the registration still names target, git can only move the tree back once it
        // stands there again. If this rename fails, restore would find nothing at target, so the
        // function returns directly.
        if (::rename(doomed.c_str(), target.c_str()) != 0) {
            spdlog::error("[worktree-sweep] {} failed revalidation ({}) and could not be restored from {}: {}",
                          checkout.string(), reason, doomed.string(), os_error_text(errno));
            return CheckoutRemoval{Outcome::KeptDebris, std::nullopt};
        }
        return restore(reason, Outcome::KeptDebris);
    }
    // Catches a root that could not be emptied although no entry was listed as kept: the deletion
    // then reports no error, yet the folder still stands.
    if (inspect_no_follow(doomed) == 0 || inspect_no_follow(target) == 0) return CheckoutRemoval{Outcome::KeptDebris, std::nullopt};

    // Nothing stands at the registered path any more, so pruning can drop the entry; "--expire
    // now" does so without the usual grace period. A failure only warns, because the checkout
    // itself is already gone.
    if (auto pruned = prune_managed_registrations(repo, {"--expire", "now"}, kMoveDeadlineSeconds); !pruned)
        spdlog::warn("[worktree-sweep] checkout removed but stale Git administration for {} could not be pruned: {}",
                     checkout.string(), pruned.error().text);
    drop_empty_repo_parent(checkout);
    return CheckoutRemoval{Outcome::Removed, std::move(*deleted)};
}

// Refuses without touching the checkout until the record is written; from the move on, each
// refusal has to bring it back.
CheckoutRemoval remove_registered_worktree_atomically(std::filesystem::path const& repo,
                                                      std::filesystem::path const& checkout,
                                                      std::optional<IntegrationRequirement> const& requirement,
                                                      CleanupAuthority authority) {
    using Outcome = WorktreeSweepOutcome;
    CheckoutRemoval const kept_debris{Outcome::KeptDebris, std::nullopt};
    // Fits only refusals before the move, as it leaves the tree where it is.
    auto kept_before_move = [&](std::string const& why) {
        spdlog::warn("[worktree-sweep] kept {}: {}", checkout.string(), why);
        return kept_debris;
    };
    auto registered = registered_linked_worktree(repo, checkout);
    if (!registered) return kept_before_move(registered.error());
    if (registered->is_main || !registered->managed) return kept_debris;
    if (comparable_worktree_registry_path(registered->path) != comparable_worktree_registry_path(checkout))
        return kept_debris;
    auto identity = cleanup_directory_identity(checkout);
    if (!identity) return kept_before_move(identity.error());
    auto trash = cleanup_trash_target(checkout);
    if (!trash) return kept_before_move(trash.error());
    // The path used for the record and the identity checks is rebuilt from the very text handed to
    // git, so they all speak of the same place.
    std::string const target_text = path_text(trash->target);
    std::filesystem::path const target(target_text);

    // What changes in the checkout from here on is not covered by the proof
    // made on the moved copy, so it is kept.
    QuarantinedCheckout const quarantined{checkout,  target, *identity, trash->staging_identity, *registered,
                                          removal_start_moment(checkout)};
    // Recorded before git moves it, so that the next start finishes or undoes
    // a removal a crash cut short; the record goes when this call returns.
    auto intent = git::WriteIntent::begin(kWorktreeRemovalWriteKind, repo,
                                          json::write(staged_removal_record(quarantined, requirement, authority)));
    // Without a record nothing is moved, because a crash after the move would leave a staged
    // checkout that the next start knows nothing about.
    if (!intent) return kept_before_move(fmt::format("{} ({})", intent.error().message, intent.error().raw));

    auto moved = move_registered(repo, path_text(checkout), target_text);
    if (!moved.success) {
        // Git may have moved the directory before it failed.
        auto at_target = cleanup_directory_identity(target);
        // Both signs are needed before undoing: the expected directory stands at the target and
        // the old path does not answer. Otherwise the checkout is taken as not moved and left
        // alone.
        if (at_target && *at_target == *identity && inspect_no_follow(checkout) != 0) {
            if (auto back = rollback_cleanup_quarantine(repo, target, checkout, *identity); !back)
                spdlog::error("[worktree-sweep] failed move and rollback left {} quarantined at {}: {}", checkout.string(),
                              target_text, back.error());
        }
        spdlog::warn("[worktree-sweep] could not quarantine registered checkout {}: {}", checkout.string(),
                     moved.stderr_text);
        return kept_debris;
    }
    return settle_quarantined_checkout(repo, quarantined, requirement, authority);
}

}  // namespace ravel::worktree
