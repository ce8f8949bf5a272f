/*
 * Makes, removes and recovers the linked worktrees that hold a fleet integration branch. A record
 * naming the branch and its head is written first; then the checkout is made and its head, project
 * directory and cleanliness are proven, and a failed proof takes it down again. Failed creation
 * and recovery remove a checkout through the same guarded removal, which compares branch, path and
 * commit before it deletes. That removal takes the branch last, so a repeated call can finish one
 * that was cut short. Recovery removes only a workspace that holds the recorded head or a merge
 * onto it and no files of the user's.
 */
#include "fleet/fleet_workspaces.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_operation.h"
#include "git/output_text.h"
#include "git/git_read.h"
#include "git/users_hand.h"
#include "git/worktree_records.h"
#include "json/members.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_removal.h"

namespace ravel::fleet {

namespace {

namespace fs = std::filesystem;

// A path as git lists it, for comparison only: forward slashes, no trailing slash.
std::string comparable_path(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// True when listed is expected or a directory that contains it.
bool listed_path_covers(std::string const& listed, std::string const& expected) {
    // The character after the common prefix has to be a slash: /w/a covers /w/a/sub but not /w/ab.
    if (listed == expected) return true;
    return expected.size() > listed.size() && expected.starts_with(listed) && expected[listed.size()] == '/';
}

// The forced removal of a checkout that was rolled back before its project
// directory could be resolved, and its per-repository folder when empty.
FleetResult<> remove_unresolved_new_fleet_worktree(fs::path const& project, fs::path const& root) {
    // With --force git also drops edited and untracked files, so this may run only after the
    // caller has proven the branch and the head, as remove_owned_fleet_workspace_at does. The
    // folder above is looked at only once git has removed the checkout.
    auto run = git::run_git_full_with_timeout(project, {"worktree", "remove", "--force", root.string()},
                                              std::chrono::duration_cast<std::chrono::seconds>(git::kWorktreeDeadline).count());
    if (!run.success)
        return refuse(fmt::format("Could not remove unresolved Fleet integration workspace: {}", run.stderr_text));
    worktree::drop_empty_repo_parent(root);
    return {};
}

// Finishes a removal whose checkout is already gone: the branch is deleted
// only when no checkout holds it or the expected path and it still points at
// the expected head.
FleetResult<> recover_absent_fleet_workspace(fs::path const& project, std::string const& branch, fs::path const& path,
                                             std::string const& expected_head, std::string const& registration_error) {
    // lstat does not follow links, so even a dangling link at the path counts as present and the
    // registration error stands. Only ENOENT proves absence; a denied permission, for one, says
    // nothing about what is there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return refuse(registration_error);
    if (errno != ENOENT)
        return refuse(fmt::format("Could not inspect the expected Fleet cleanup path: {}; {}", os_error_text(errno),
                                  registration_error));
    auto expected = std::string(trim(expected_head));
    if (expected.empty() || !is_hex_text(expected)) return refuse("Expected cleanup HEAD must be a full commit SHA.");
    // The project's own HEAD gives the length that a full id has here, 40 digits with SHA-1 and 64
    // with SHA-256. An abbreviated id of 12 digits is therefore refused, although it is valid hex.
    auto head = git::read_object_id(project, "HEAD", "commit");
    if (!head)
        return refuse(fmt::format("Could not determine this repository's object ID format: {}", head.error().message()));
    if (!*head) return refuse("Could not determine this repository's object ID format.");
    if ((*head)->size() != expected.size()) return refuse("Expected cleanup HEAD must be a full commit SHA.");
    // git prints ids in lower case, so an id supplied in upper case would otherwise never equal
    // the one read below.
    expected = to_lower_ascii(expected);

    auto listing = git::read_git_text(project, {"worktree", "list", "--porcelain"});
    if (!listing)
        return refuse(fmt::format("Could not verify Fleet worktree absence before retrying cleanup: {}",
                                  listing.error().message()));
    // The path as supplied and with its existing part resolved: a registration
    // matching either keeps the branch.
    std::string const wanted = comparable_path(path.string());
    std::string const resolved = comparable_path(worktree::resolve_path_with_missing_tail(path).string());
    std::string const checked_out = "branch refs/heads/" + branch;
    // The whole listing is searched, so the branch is also found when a checkout at some other
    // path holds it.
    for (std::string_view line : git::split_lines(*listing)) {
        if (line == checked_out) return refuse("Refusing absent-path recovery while the Fleet branch is still checked out.");
        // The nine characters of "worktree " are cut off and the rest is the path. A registered
        // directory above the wanted path refuses too, because the wanted path may be the project
        // directory inside a checkout.
        if (line.starts_with("worktree ")) {
            auto listed = comparable_path(std::string(line.substr(9)));
            if (listed_path_covers(listed, wanted) || listed_path_covers(listed, resolved))
                return refuse("Refusing absent-path recovery while the minted Fleet workspace is still registered.");
        }
    }

    // for-each-ref succeeds and prints nothing for a ref that does not exist. Empty output
    // therefore means the branch is gone as well, and a repeated cleanup ends in success.
    auto ref = git::read_git_text(project, {"for-each-ref", "--format=%(objectname)", "refs/heads/" + branch});
    if (!ref) return refuse(fmt::format("Could not verify the Fleet cleanup branch: {}", ref.error().message()));
    if (ref->empty()) return {};
    if (to_lower_ascii(*ref) == expected) return delete_owned_branch_at(project, branch, expected);
    return refuse(fmt::format("Refusing to delete a Fleet integration branch whose HEAD changed (expected {}, found {}).",
                              expected, *ref));
}

// Removes a checkout made by a failed creation; the caller's error stays the answer.
void rollback_fleet_integration_workspace(fs::path const& project, std::string const& branch, fs::path const& path,
                                          std::string const& sha) {
    // The removal is the forced kind, because the checkout may have failed its cleanliness proof
    // or its project directory may never have been resolved.
    if (auto removed = remove_owned_fleet_workspace_at(project, branch, path, sha, true); !removed)
        spdlog::warn("[fleet] failed to roll back integration workspace {}: {}", branch, removed.error());
}

constexpr std::string_view kWorkspaceIntent = "fleetWorkspace";

// The head a workspace left behind may hold: the one it was made at, or a
// merge onto it that the staged merge committed.
git::GitRead<bool> left_at(fs::path const& project, std::string const& commit, std::string const& head) {
    // With recorded head H, H itself passes, and so does a commit M whose first parent is H and
    // which has a second parent. A plain commit on H passes the first comparison but has no second
    // parent, so the answer is false; a commit further on already fails at its first parent.
    if (commit == head) return true;
    // A missing parent is answered with status 1 and becomes an empty value, which is unequal to
    // head. Other failures go up as errors, so that no workspace is judged on a read that did not
    // work.
    auto first = git::read_git_lookup(project, {"rev-parse", "--verify", "--quiet", commit + "^1"}, {1, {}});
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first != head) return false;
    auto second = git::read_git_lookup(project, {"rev-parse", "--verify", "--quiet", commit + "^2"}, {1, {}});
    if (!second) return std::unexpected(std::move(second.error()));
    return second->has_value();
}

// What the user has in a workspace: each path git's status shows there (a
// file written, edited, staged, marked intent-to-add, removed). Where a
// staged merge is under way there, the paths it merges are its own.
std::expected<git::UsersHand, std::string> users_files_in(fs::path const& workspace) {
    git::UsersHand hand;
    std::error_code ec;
    // A workspace directory that is gone holds no files, so git is not started in it.
    if (!fs::exists(fs::symlink_status(workspace, ec))) return hand;
    git::GitReadOptions untouched;
    untouched.leave_untouched = true;
    // -z ends each entry with NUL and leaves paths unquoted. --no-renames keeps one path to an
    // entry; a rename would add a second field without a status, and the loop below would cut its
    // first three characters off as one.
    auto const status =
        git::read_git_output(workspace, {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"},
                             untouched);
    if (!status) return std::unexpected(status.error().message());
    std::set<std::string> merged;
    // MERGE_HEAD exists only while a merge is unfinished, which is the state a crash in the middle
    // of the staged merge leaves behind. Paths that differ between HEAD and it can show up in the
    // status through the merge alone, so they are not counted as the user's.
    auto const merging = git::read_git_lookup(workspace, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}, {1, {}});
    if (!merging) return std::unexpected(merging.error().message());
    if (*merging) {
        auto const paths = git::read_git_paths(workspace, {"diff", "--name-only", "--no-renames", "-z", "HEAD", **merging});
        if (!paths) return std::unexpected(paths.error().message());
        merged.insert(paths->begin(), paths->end());
    }
    for (auto entry : git::split_fields(*status, '\0')) {
        // An entry is two status letters, a space and the path, so the path starts at index 3 and
        // the shortest entry has four characters. An empty piece is skipped by the same test.
        if (entry.size() < 4) continue;
        std::string const path = utf8_lossy(entry.substr(3));
        if (merged.contains(path)) continue;
        char const x = entry[0], y = entry[1];
        std::string how = x == '?'               ? "written"
                          : x == 'U' || y == 'U' || (x == y && (x == 'A' || x == 'D')) ? "in conflict"
                          : y == 'A'             ? "marked intent-to-add"
                          : x != ' ' && y != ' ' ? "staged and edited"
                          : x != ' '             ? "staged"
                          : y == 'D'             ? "removed"
                                                 : "edited";
        hand.changes.changes.push_back({path, std::move(how), std::nullopt, std::nullopt});
    }
    return hand;
}

}  // namespace

std::expected<git::WriteIntent, std::string> record_fleet_workspace(fs::path const& project, std::string const& branch,
                                                                    std::string const& head) {
    // The keys "branch" and "head" are read back by recover_interrupted_fleet_workspace. Renaming
    // one here alone would make recovery reject the record as naming no owned branch.
    auto intent = git::WriteIntent::begin(kWorkspaceIntent, project, {{"branch", branch}, {"head", head}});
    if (!intent) return std::unexpected(fmt::format("{} {}", intent.error().message, intent.error().raw));
    return std::move(*intent);
}

// Looks first for a checkout that holds the recorded branch and, when there is none, at the bare
// branch. Every decided end goes through told and counts as settled, also where all is left in
// place; an error means that nothing was decided or that a removal failed.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_fleet_workspace(git::PendingIntent const& intent) {
    fs::path const& project = intent.repository;
    auto const branch = json::text_member(intent.details, "branch");
    auto const head = json::text_member(intent.details, "head");
    // The name is checked before anything else, because the part below that deletes a bare branch
    // does not pass through the ownership check of remove_owned_fleet_workspace_at.
    if (!branch || !head || !is_fleet_integration_branch(*branch))
        return std::unexpected(std::string("the record names no owned branch"));
    if (auto outside = git::recovery_outside_work_tree(project)) return *outside;
    git::WriteMade const made{fmt::format("the fleet workspace on {} at {} in {}", *branch, *head, path_text(project)),
                              *head, *head, {*branch}};
    std::string const cut = "was cut short before it was handed over or removed";
    // Logs one end and returns Settled. The flag users is true in the cases where a commit or a
    // file of the user's decided that things stay.
    auto const told = [&](std::string since, std::string ended, git::UsersHand const& hand, bool users) {
        git::log_recovery("[fleet]", {made.write, cut, std::move(since), std::move(ended),
                                      git::kept_as_the_user_has_them(hand)},
                          users);
        return git::RecoveryOutcome::Settled;
    };
    // The workspace was never handed over: it goes with its branch, as a
    // failed creation or a finished staged merge removes it, unless the user
    // has made it theirs since (a commit on it, a file of theirs in it). A
    // read git gave no answer for keeps the record for a later start.
    auto records = git::read_worktree_list(project);
    if (!records) return std::unexpected(records.error().message());
    for (auto const& record : *records) {
        // Each path through the rest of the body returns, so the first checkout on the branch
        // decides.
        if (record.branch != *branch) continue;
        std::string const at = record.head.value_or("");
        auto const left = left_at(project, at, *head);
        if (!left) return std::unexpected(left.error().message());
        if (!*left)
            return told(fmt::format("{} holds {} since", *branch, at),
                        fmt::format("it is left whole where it stands, at {}, with its branch", record.path), {}, true);
        // The files are asked for only after the commit has passed, since a foreign commit alone
        // is enough to leave the workspace whole.
        auto const hand = users_files_in(record.path);
        if (!hand) return std::unexpected(hand.error());
        if (git::verdict_of(*hand, git::Verdict::Undo) == git::Verdict::Leave)
            return told(fmt::format("the user has files in it since"),
                        fmt::format("it is left whole where it stands, at {}, with its branch and its files",
                                    record.path),
                        *hand, true);
        // The removal is given the commit the checkout holds now, not the recorded head: after a
        // finished staged merge these differ, and the recorded one would fail the identity proof.
        // It is forced because an unfinished merge leaves changes that an unforced removal would
        // refuse.
        if (auto removed = remove_owned_fleet_workspace_at(project, *branch, record.path, at, true); !removed)
            return std::unexpected(removed.error());
        return told({}, fmt::format("it is taken back: the workspace at {} is removed with its branch", record.path),
                    {}, false);
    }
    // Reached when no worktree entry names the branch, as after a stop between removing the
    // checkout and deleting its branch.
    auto const read_at = git::exact_local_branch_sha(project, *branch);
    if (!read_at) return std::unexpected(read_at.error().message());
    auto const& at = *read_at;
    if (!at) return told({}, "nothing of it is left: no checkout holds its branch, and the branch is gone", {}, false);
    auto const left = left_at(project, *at, *head);
    if (!left) return std::unexpected(left.error().message());
    // The same rule as for a checkout: a branch that went on past the recorded head, other than by
    // a merge onto it, keeps its commits.
    if (!*left)
        return told(fmt::format("{} holds {} since", *branch, *at), "its branch is left where it stands", {}, true);
    if (auto deleted = delete_owned_branch_at(project, *branch, *at); !deleted) return std::unexpected(deleted.error());
    return told({}, fmt::format("it is taken back: no checkout holds its branch, which is deleted at {}", *at), {},
                false);
}

FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace_inner(fs::path const& project,
                                                                               std::string const& expected_head) {
    // The workspace is made at the id that comes back from this check against the project, not at
    // the text the caller passed.
    auto head = exact_project_head(project, expected_head);
    if (!head) return refuse(std::move(head.error()));
    return create_fleet_integration_workspace_at_commit(project, *head);
}

// Names the branch and records it before the checkout exists. A caller that wants to settle the
// record itself does these two steps on its own and calls create_recorded_fleet_workspace, as the
// staged merge does.
FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace_at_commit(fs::path const& project,
                                                                                   std::string const& commit) {
    auto sha = exact_commit_sha(project, commit, "Fleet workspace HEAD");
    if (!sha) return refuse(std::move(sha.error()));
    auto branch = new_fleet_integration_branch();
    auto record = record_fleet_workspace(project, branch, *sha);
    if (!record) return refuse(std::move(record.error()));
    return create_recorded_fleet_workspace(project, *sha, branch);
}

// Expects that branch is already recorded. Once create_worktree has succeeded, every failure below
// rolls the checkout back before it returns, so a new step added here needs the same call.
FleetResult<FleetIntegrationWorkspace> create_recorded_fleet_workspace(fs::path const& project, std::string const& commit,
                                                                       std::string const& branch) {
    auto sha = exact_commit_sha(project, commit, "Fleet workspace HEAD");
    if (!sha) return refuse(std::move(sha.error()));
    auto info = worktree::create_worktree(project, branch, *sha);
    if (!info) return refuse(git_error_detail("Could not create Fleet integration workspace", info.error()));
    fs::path const root = info->path;

    // The creation may report no head; it is then read from the checkout, and only a successful
    // read goes on to the comparison.
    auto created = info->head_sha;
    if (!created) {
        auto head = git::read_head_commit(root);
        if (!head) {
            rollback_fleet_integration_workspace(project, branch, root, *sha);
            return refuse(fmt::format("Could not read the Fleet integration workspace HEAD: {}", head.error().message()));
        }
        created = *head;
    }
    // A head that is still unset is refused like a different one.
    if (!created || *created != *sha) {
        rollback_fleet_integration_workspace(project, branch, root, *sha);
        return refuse("Fleet integration workspace did not check out the expected HEAD.");
    }
    // The project may lie in a subdirectory of its repository, so the directory to work in can be
    // deeper than the checkout root. From here on the rollback is given this directory; the
    // removal accepts it as well as the root.
    auto workspace = worktree::resolve_worktree_project_path(project, root);
    if (!workspace) {
        rollback_fleet_integration_workspace(project, branch, root, *sha);
        return refuse(fmt::format("Could not resolve the Fleet integration project workspace: {}", workspace.error()));
    }
    // This comes before the cleanliness proof, so that whatever the isolation changes in the
    // checkout is covered by that proof.
    if (auto isolated = worktree::detach_shared_dependencies_for_verification(project, *workspace); !isolated) {
        rollback_fleet_integration_workspace(project, branch, *workspace, *sha);
        return refuse(fmt::format("Could not isolate Fleet integration dependencies: {}", isolated.error()));
    }
    if (auto clean = assert_fleet_repo_state_inner(*workspace, branch, *sha); !clean) {
        rollback_fleet_integration_workspace(project, branch, *workspace, *sha);
        return refuse(fmt::format("Fleet integration workspace was not clean after dependency isolation: {}", clean.error()));
    }
    // The path handed back is the project directory inside the checkout, which need not be the
    // root.
    return FleetIntegrationWorkspace{std::move(*workspace), branch, std::move(*sha)};
}

// Accepts the checkout root or the project directory inside it as path. All proofs come before the
// first deletion, so a refusal by one of them leaves both the checkout and the branch in place.
FleetResult<> remove_owned_fleet_workspace_at(fs::path const& project, std::string const& branch, fs::path const& path,
                                              std::string const& expected_head, bool allow_unresolved) {
    if (!is_fleet_integration_branch(branch)) return refuse("Refusing to remove a workspace not owned by Fleet integration.");
    auto info = worktree::registered_linked_worktree(project, path);
    // A path without a registration may be a removal that got halfway. If something still exists
    // at the path, the recovery gives this same registration error back.
    if (!info) return recover_absent_fleet_workspace(project, branch, path, expected_head, info.error());
    auto expected = exact_commit_sha(project, expected_head, "Expected cleanup HEAD");
    if (!expected) return refuse(std::move(expected.error()));

    std::error_code ec;
    // Both paths are made canonical before they are compared, so a symbolic link on the way does
    // not make one directory look like two.
    auto canonical_path = fs::canonical(path, ec);
    if (ec) return refuse(fmt::format("Could not resolve expected Fleet cleanup path: {}", os_error_text(ec)));
    auto root = fs::canonical(info->path, ec);
    if (ec) return refuse(fmt::format("Could not resolve Fleet cleanup root: {}", os_error_text(ec)));
    // An error here is held back at first: it refuses only a path that is not the root, and for
    // the root it later chooses the way of removal.
    auto project_workspace = worktree::resolve_worktree_project_path(project, root);
    bool const is_root = worktree::same_path_components(canonical_path, root);
    // With the checkout at /w/x and the project workspace resolved to /w/x/app, both of these
    // paths pass and /w/x/lib is refused.
    if (!is_root) {
        if (!project_workspace)
            return refuse(fmt::format("Could not resolve Fleet cleanup project workspace: {}", project_workspace.error()));
        auto canonical_workspace = fs::canonical(*project_workspace, ec);
        if (ec) return refuse(fmt::format("Could not resolve Fleet cleanup workspace: {}", os_error_text(ec)));
        if (!worktree::same_path_components(canonical_workspace, canonical_path))
            return refuse("Fleet integration cleanup path no longer matches the minted workspace.");
    }
    // The entry must be a linked, managed checkout on this branch at this commit. An entry without
    // a head is unequal to the expected id and is refused too.
    if (info->is_main || !info->managed || info->branch != branch || info->head_sha != *expected)
        return refuse("Refusing to remove a Fleet workspace whose exact ownership identity changed.");
    // The registration was judged above; now the checkout itself is asked, and a detached one is
    // refused even if its commit is right.
    auto current = git::read_checked_out_branch(root);
    if (!current) return refuse(current.error().message());
    if (!*current) return refuse("Fleet integration cleanup checkout is detached or unavailable.");
    if (**current != branch) return refuse("Fleet integration cleanup branch identity changed.");
    if (auto head = exact_project_head(root, *expected); !head) return refuse(std::move(head.error()));

    // Without allow_unresolved the checkout must be clean and is removed without force. With it,
    // edited and untracked files go too, so it fits only a workspace whose contents may be lost.
    // Plain git removal is used where the root was given and the project directory did not
    // resolve; the last case always has a resolved one.
    if (!allow_unresolved) {
        if (auto clean = assert_fleet_repo_state_inner(root, branch, *expected); !clean) return clean;
        if (auto removed = worktree::remove_worktree(project, root, false); !removed)
            return refuse(git_error_detail("Could not remove Fleet integration workspace", removed.error()));
    } else if (is_root && !project_workspace) {
        if (auto removed = remove_unresolved_new_fleet_worktree(project, root); !removed) return removed;
    } else if (auto removed = worktree::remove_worktree(project, root, true); !removed) {
        return refuse(git_error_detail("Could not remove Fleet integration workspace", removed.error()));
    }
    // The branch goes last. A stop between the two steps leaves a branch without a checkout, which
    // the next call finishes through recover_absent_fleet_workspace; the other order would leave a
    // checkout whose head no longer resolves, and the proofs above would refuse it.
    return delete_owned_branch_at(project, branch, *expected);
}

}  // namespace ravel::fleet
