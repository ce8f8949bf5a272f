/*
 * Makes, finds and removes the detached git checkouts that private reviewers read, each in a
 * folder named by the session's UUID under one private root. Creation proves the root and target,
 * adds the worktree, marks it and checks it; removal first proves that what stands there is still
 * that checkout, then deletes it and its registration in git. Both rest on the same path
 * validation, which can create the root as it goes. Recovery rebuilds the cleanup record from the
 * database or from git's worktree list and then uses the cleanup it is given.
 */
#include "orchestration/gates/review_snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/dir_handle.h"
#include "core/private_folders.h"
#include "core/temp_folder.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid_text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/gates/review_snapshot_identity.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/runs.h"
#include "storage/database.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

namespace fs = std::filesystem;

namespace {

// Also limits "worktree add", which has to write out the whole checkout within this time.
constexpr auto kGitDeadline = std::chrono::seconds(10);

std::string lossy(fs::path const& p) { return utf8_lossy(p.native()); }

// The path's components equal one by one.
bool same_components(fs::path const& a, fs::path const& b) {
    // Compares whole components, so /a/b and /a/bc differ even though one text begins with the
    // other. A trailing slash adds an empty component and makes the paths differ as well.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
        if (*ai != *bi) return false;
    // Both must end together; otherwise a parent folder would equal everything below it.
    return ai == a.end() && bi == b.end();
}

// A value only means that git ran and ended in time. Its exit code is not judged here, so callers
// must still ask success().
std::expected<git::GitProcessOutput, std::string> git_in(fs::path const& cwd, std::vector<std::string> args) {
    git::PreparedCommand command;
    command.args = args;
    command.cwd = cwd;
    auto out = git::command_output_with_timeout(command, kGitDeadline, args);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
}

// The administrative entry (".git/worktrees/<name>") whose gitdir names the
// snapshot, when git still has one; why not where git gave no answer.
std::expected<std::optional<fs::path>, std::string> own_worktree_entry(fs::path const& project,
                                                                       fs::path const& snapshot) {
    // The common folder is asked for because the project may itself be a linked worktree, whose
    // own git folder holds no entries of other worktrees.
    auto common = git::read_git_text(project, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                                     {.deadline = kGitDeadline});
    if (!common) return std::unexpected(common.error().message());
    fs::path const entries = fs::path(*common) / "worktrees";
    std::error_code ec;
    // Where the repository has no worktrees folder, the iterator made with ec is at its end at
    // once and the answer is none, not an error.
    for (auto const& entry : fs::directory_iterator(entries, ec)) {
        std::ifstream in(entry.path() / "gitdir");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file names the checkout's .git file: "/tmp/x/.git" and a line end give /tmp/x after
        // the trim and parent_path. An entry whose file cannot be read gives an empty path, which
        // matches no snapshot.
        fs::path const gitdir(std::string(trim(text)));
        if (gitdir.parent_path() == snapshot) return entry.path();
    }
    return std::optional<fs::path>();
}

// The checkouts git has registered in the project for the review snapshot
// named name (a session's UUID), wherever their root stood: every one whose
// path ends in the root's name and then name.
git::GitRead<std::vector<fs::path>> registered_snapshots(fs::path const& project, std::string_view name) {
    auto list = git::read_git_output(project, {"worktree", "list", "--porcelain"}, {.deadline = kGitDeadline});
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kLine = "worktree ";
    std::vector<fs::path> out;
    std::size_t start = 0;
    std::string_view const text = *list;
    // After a final line end start equals the size, which gives one more empty line that matches
    // nothing; end + 1 then lies past the size and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view const line = text.substr(start, end - start);
        // The porcelain listing opens each checkout's record with such a line and follows it with
        // others, such as its HEAD, which are skipped here.
        if (line.starts_with(kLine)) {
            fs::path const path(std::string(line.substr(kLine.size())));
            if (path.filename() == name && path.parent_path().filename() == kReviewSnapshotRootName)
                out.push_back(path);
        }
        start = end + 1;
    }
    return out;
}

// Whether the snapshot stands as a real directory in the root of temp_dir
// (as validate_review_snapshot_target_in proves it); where that root, or the
// folder it stood in, is gone, so is the snapshot, and nothing is made there.
std::expected<bool, std::string> snapshot_standing(fs::path const& target, fs::path const& temp_dir) {
    // Looks for the root before the validation below, because that validation would create a
    // missing root. Only a target directly in the root with a canonical UUID name gets this early
    // answer; others go on to the validation and its error.
    fs::path const root = temp_dir / std::string(kReviewSnapshotRootName);
    if (target.parent_path() == root && canonical_uuid(target.filename().native()) == target.filename().native()) {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    }
    return validate_review_snapshot_target_in(target, temp_dir);
}

// Drops git's administrative entry of the checkout registered at path.
std::expected<void, std::string> drop_registration(fs::path const& project, fs::path const& path) {
    // Finding no entry is a success, as is an entry that vanished before its removal. The caller
    // lists the registrations again afterwards, so a registration that was missed here still comes
    // to light.
    auto entry = own_worktree_entry(project, path);
    if (!entry) return std::unexpected(fmt::format("Cannot find the review snapshot's registration: {}", entry.error()));
    if (*entry) {
        std::error_code ec;
        fs::remove_all(**entry, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("Cannot remove the review snapshot's registration {}: {}",
                                               (*entry)->string(), os_error_text(ec)));
    }
    return {};
}

}  // namespace

// The answer can differ from one start to the next, so code that looks for an existing snapshot
// should prefer its recorded path to one built from this.
fs::path review_temporary_directory() {
    if (auto folder = open_temporaries_folder()) return folder->path();
    return system_temp_folder();
}

// Expects fd to be open on the folder that root named a moment ago. It checks both the open folder
// and whatever the name leads to now, so a swap between the two is noticed.
std::expected<void, std::string> verify_private_review_snapshot_root(fs::path const& root, int fd) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return std::unexpected(fmt::format("Cannot inspect opened review snapshot root: {}", os_error_text(errno)));
    struct stat named {};
    if (::lstat(root.c_str(), &named) != 0)
        return std::unexpected(fmt::format("Cannot re-inspect review snapshot root: {}", os_error_text(errno)));
    // Equal device and inode numbers prove that the name still leads to the folder that was
    // opened.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || !S_ISDIR(opened.st_mode) ||
        !S_ISDIR(named.st_mode))
        return std::unexpected(std::string("Review snapshot root changed during secure validation"));
    uid_t const me = ::geteuid();
    if (opened.st_uid != me || named.st_uid != me)
        return std::unexpected(std::string("Review snapshot root is not owned by the current user"));
    // The mask covers the group's and others' bits: mode 0750 leaves 050 and is refused.
    if ((opened.st_mode & 077) || (named.st_mode & 077))
        return std::unexpected(std::string("Review snapshot root is accessible by another user"));
    // This mask adds the owner's bits and the set-id and sticky bits: 0500 fails because the owner
    // cannot write, and 01700 fails because of the sticky bit.
    if ((opened.st_mode & 07700) != 0700 || (named.st_mode & 07700) != 0700)
        return std::unexpected(std::string("Review snapshot root permissions are not mode 0700"));
    return {};
}

// Creates the root if need be and returns its canonical path, so even a call that only wants to
// look at a target can leave an empty root behind. It fails unless the root is a real folder of
// the current user with mode 0700.
std::expected<fs::path, std::string> canonical_review_snapshot_root(fs::path const& temp_dir) {
    std::error_code ec;
    fs::path const temp = fs::canonical(temp_dir, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve the system temporary directory: {}", os_error_text(ec)));
    // git and the review agent reach the snapshot by its path: only where no
    // other user may rename the root away and put theirs in its place.
    auto around = DirHandle::open(temp);
    if (!around) return std::unexpected(fmt::format("Cannot prepare review snapshot root: {}", around.error().text()));
    if (auto judged = judge_shared_folder(*around); !judged)
        return std::unexpected(fmt::format("Cannot prepare review snapshot root: {}", judged.error().with_path()));
    fs::path const root = temp / std::string(kReviewSnapshotRootName);
    // EEXIST only says that something has the name, so its kind is checked next. The umask can
    // take bits away from the mode given here; the fchmod below puts them back.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Cannot prepare review snapshot root: {}", os_error_text(errno)));
    struct stat link {};
    if (::lstat(root.c_str(), &link) != 0)
        return std::unexpected(fmt::format("Cannot inspect review snapshot root: {}", os_error_text(errno)));
    if (S_ISLNK(link.st_mode))
        return std::unexpected(std::string("Review snapshot root is a symbolic link or Windows reparse point"));
    if (!S_ISDIR(link.st_mode)) return std::unexpected(std::string("Review snapshot root is not a directory"));
    // O_NOFOLLOW makes the open fail if a link took the folder's place after the lstat above.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, such as git.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("Cannot securely open review snapshot root: {}", os_error_text(errno)));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(fmt::format("Cannot inspect opened review snapshot root: {}", os_error_text(errno)));
    if (!S_ISDIR(opened.st_mode)) return std::unexpected(std::string("Review snapshot root is not a directory"));
    if (opened.st_uid != ::geteuid())
        return std::unexpected(std::string("Review snapshot root is not owned by the current user"));
    // An existing root with mode 0755, for example, is narrowed instead of refused. The change
    // goes through the descriptor, so it reaches the folder whose owner was just checked, whatever
    // the name leads to by now.
    if ((opened.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(fmt::format("Cannot make review snapshot root private: {}", os_error_text(errno)));
    if (auto ok = verify_private_review_snapshot_root(root, fd.get()); !ok) return std::unexpected(ok.error());
    // The temporary folder was resolved above, so resolving the root must change nothing; a
    // difference means that a link came in.
    fs::path const resolved = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve review snapshot root: {}", os_error_text(ec)));
    if (resolved != root) return std::unexpected(std::string("Review snapshot root resolves outside the managed root"));
    // Checked again because the path was walked once more since the first check, and the name
    // could have been given to another folder meanwhile.
    if (auto ok = verify_private_review_snapshot_root(root, fd.get()); !ok) return std::unexpected(ok.error());
    return resolved;
}

// Answers true where the target stands as a real folder, false where nothing has its name, and an
// error for everything else, such as a link, a file or a path outside the root. The root must pass
// its own checks first.
std::expected<bool, std::string> validate_review_snapshot_target_in(fs::path const& target, fs::path const& temp_dir) {
    auto root = canonical_review_snapshot_root(temp_dir);
    if (!root) return std::unexpected(root.error());
    constexpr std::string_view outside = "Review snapshot cleanup target is outside the managed root";
    // The parent must be spelled as the canonical root. A target that reaches the same folder
    // through a linked temporary directory is refused.
    if (!target.has_parent_path() || !same_components(target.parent_path(), *root))
        return std::unexpected(std::string(outside));
    std::string const name = target.filename().native();
    if (name.empty() || !is_valid_utf8(name))
        return std::unexpected(std::string("Review snapshot cleanup target has no UUID name"));
    auto uuid = canonical_uuid(name);
    if (!uuid) return std::unexpected(std::string("Review snapshot cleanup target has an invalid UUID name"));
    // A name that parses as a UUID but is not in canonical spelling gets as far as this and is
    // refused, so one session has just one valid path.
    fs::path const expected = *root / *uuid;
    if (target != expected) return std::unexpected(std::string(outside));
    struct stat st {};
    // Only ENOENT means absent. Another failure, such as a denied permission, must not pass for a
    // snapshot that is gone.
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(fmt::format("Cannot inspect review snapshot target: {}", os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode))
        return std::unexpected(std::string("Review snapshot target is a symbolic link or Windows reparse point"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Review snapshot target is not a directory"));
    std::error_code ec;
    fs::path const resolved = fs::canonical(target, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve review snapshot target: {}", os_error_text(ec)));
    if (resolved != expected || !same_components(resolved.parent_path(), *root))
        return std::unexpected(std::string("Review snapshot target resolves outside the managed root"));
    return true;
}

// The session id may come in another spelling, since the path uses its canonical form, which the
// validation of a target insists on. The root is created on the way if it is missing; the snapshot
// folder is not.
std::expected<std::string, std::string> review_snapshot_path_in(std::string_view session_id, fs::path const& temp_dir) {
    auto uuid = canonical_uuid(session_id);
    if (!uuid) return std::unexpected(std::string("Review session id must be a valid UUID"));
    auto root = canonical_review_snapshot_root(temp_dir);
    if (!root) return std::unexpected(root.error());
    return lossy(*root / *uuid);
}

std::expected<std::string, std::string> review_snapshot_path(std::string_view session_id) {
    return review_snapshot_path_in(session_id, review_temporary_directory());
}

namespace {

// Removes the snapshot standing at cleanup's path, as cleanup_review_snapshot_in
// does, its changes judged as changes asks.
std::expected<void, std::string> remove_review_snapshot_in(ReviewSnapshotCleanup const& cleanup,
                                                           fs::path const& temp_dir, SnapshotChanges changes) {
    fs::path const snapshot(cleanup.snapshot_path);
    auto exists = snapshot_standing(snapshot, temp_dir);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
        // Only the snapshot the review made, as it made it: anything else
        // standing there is the user's and stays whole.
        auto foreign = foreign_review_snapshot(cleanup, changes);
        if (!foreign) return std::unexpected(foreign.error());
        if (*foreign) return std::unexpected(std::move(**foreign));
        // The judgement above takes the place of git's own refusal to remove a changed checkout.
        // Without --force, git would also keep a snapshot that a filter shows changed from the
        // start, which AsMade is meant to let go.
        auto removed = git_in(cleanup.project_path, {"worktree", "remove", "--force", cleanup.snapshot_path});
        if (!removed) return std::unexpected(fmt::format("Cannot remove review snapshot: {}", removed.error()));
        if (!removed->success()) {
            // A failed command counts only while the folder still stands. If git deleted the
            // folder and failed afterwards, the steps below clear the registration it left.
            auto still = snapshot_standing(snapshot, temp_dir);
            if (!still) return std::unexpected(still.error());
            if (*still)
                return std::unexpected(fmt::format("Cannot remove review snapshot: {}",
                                                   std::string(trim(utf8_lossy(removed->stderr_bytes)))));
        }
    }
    // Only the snapshot's own registration is dropped: a repository-wide
    // prune would also delete the entries of the user's other checkouts that
    // are missing for a while (an unmounted volume, a folder moved away).
    // A registry git gave no answer for is left as it is, and said so. A
    // snapshot of the same review that stands at another place (made where
    // an earlier start judged the temporary folder otherwise) is no snapshot
    // removed: it is named, and stays until it is removed where it stands.
    std::string const name = snapshot.filename().native();
    // Runs even when no folder was found, since a checkout deleted by other means leaves its
    // registration behind in git.
    auto registered = registered_snapshots(cleanup.project_path, name);
    if (!registered)
        return std::unexpected(
            fmt::format("Cannot verify the review snapshot's registration: {}", registered.error().message()));
    for (auto const& path : *registered) {
        if (path != snapshot) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0)
                return std::unexpected(fmt::format("Review snapshot {} stands at {}, not at {} where it was looked for",
                                                   name, lossy(path), cleanup.snapshot_path));
        }
        TRY_VOID(drop_registration(cleanup.project_path, path));
    }
    // An empty first listing is its own proof and saves a second git call. Otherwise git is asked
    // again, because drop_registration also succeeds when it finds no entry to remove.
    auto left = registered->empty() ? registered : registered_snapshots(cleanup.project_path, name);
    if (!left)
        return std::unexpected(fmt::format("Cannot verify the review snapshot's registration: {}", left.error().message()));
    if (!left->empty())
        return std::unexpected(fmt::format("Review snapshot {} is still registered in {}", lossy(left->front()),
                                           cleanup.project_path));
    return {};
}

}  // namespace

// The commit argument and cleanup.commit must name the same commit in full: the removal after a
// failed clean check compares the checkout's HEAD with cleanup.commit and would refuse to touch a
// snapshot that differs.
std::expected<void, std::string> create_review_snapshot_in(ReviewSnapshotCleanup const& cleanup,
                                                           std::string const& commit, fs::path const& temp_dir) {
    auto exists = validate_review_snapshot_target_in(cleanup.snapshot_path, temp_dir);
    if (!exists) return std::unexpected(exists.error());
    // A folder already there is refused and not reused, since nothing here shows what it holds.
    if (*exists) return std::unexpected(fmt::format("Review snapshot path already exists: {}", cleanup.snapshot_path));
    // --no-replace-objects keeps a replacement ref in the repository from putting other content in
    // the commit's place. --detach means that no branch is created or occupied by the snapshot.
    auto added = git_in(cleanup.project_path,
                        {"--no-replace-objects", "worktree", "add", "--detach", cleanup.snapshot_path, commit});
    if (!added) return std::unexpected(fmt::format("Cannot create immutable review snapshot: {}", added.error()));
    if (!added->success())
        return std::unexpected(fmt::format("Cannot create immutable review snapshot: {}",
                                           std::string(trim(utf8_lossy(added->stderr_bytes)))));
    // Git's exit code alone is not taken as proof; the new folder must pass the same path checks
    // as any target.
    auto now_exists = validate_review_snapshot_target_in(cleanup.snapshot_path, temp_dir);
    if (!now_exists) return std::unexpected(now_exists.error());
    if (!*now_exists) return std::unexpected(std::string("Git did not create the managed review snapshot directory"));
    // The mark must be in place before the clean check, because the removal that a failed check
    // starts leaves any checkout without the mark standing.
    if (auto marked = mark_review_snapshot(cleanup); !marked) return marked;
    // A snapshot git shows changed as soon as it is made (an end-of-line
    // rule or a filter of the repository's over the commit's files) is no
    // clean copy: it goes again, as made, before anything else reaches it.
    if (auto clean = validate_command_gate_snapshot(cleanup.snapshot_path, commit); !clean) {
        if (auto removed = remove_review_snapshot_in(cleanup, temp_dir, SnapshotChanges::AsMade); !removed)
            return std::unexpected(fmt::format("{}; {}", clean.error(), removed.error()));
        return clean;
    }
    // With --abbrev-ref git prints the branch's short name, and the bare word HEAD when the
    // checkout is detached.
    auto branch = git::read_git_text(cleanup.snapshot_path, {"--no-replace-objects", "rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch)
        return std::unexpected(fmt::format("Cannot check the review snapshot's checkout: {}", branch.error().message()));
    if (*branch != "HEAD") return std::unexpected(std::string("Review snapshot is not a detached checkout"));
    return {};
}

std::expected<void, std::string> create_review_snapshot(ReviewSnapshotCleanup const& cleanup,
                                                        std::string const& commit) {
    return create_review_snapshot_in(cleanup, commit, review_temporary_directory());
}

// With Judged, a snapshot that has gained changes or untracked files since it was made is kept,
// and the error names some of them.
std::expected<void, std::string> cleanup_review_snapshot_in(ReviewSnapshotCleanup const& cleanup,
                                                            fs::path const& temp_dir) {
    return remove_review_snapshot_in(cleanup, temp_dir, SnapshotChanges::Judged);
}


// Two steps up from the snapshot lead past the root to the temporary folder: for a path of the
// form /tmp/root/uuid that is /tmp.
std::expected<void, std::string> cleanup_review_snapshot(ReviewSnapshotCleanup const& cleanup) {
    // Removed where it was made: the snapshot's path names its root.
    return cleanup_review_snapshot_in(cleanup, fs::path(cleanup.snapshot_path).parent_path().parent_path());
}

// Builds the record from the best source there is: the recorded path, then a single registration
// in git, then the path this start would use. Without a stored review the commit stays empty, and
// the standard cleanup then refuses to remove a checkout that still stands, though it can drop the
// registration of one that is gone.
std::expected<ReviewSnapshotCleanup, std::string> recovered_review_snapshot_cleanup(Database& db,
                                                                                   std::string const& run_id,
                                                                                   std::string const& session_id) {
    auto run = get_orchestration_run(db, run_id);
    if (!run) return std::unexpected(fmt::format("Cannot load private review run {}: {}", run_id, run.error().message()));
    auto project = storage::canonical_workspace_key(run->run.project_path);
    if (!project)
        return std::unexpected(fmt::format("Cannot canonicalize private review project: {}", os_error_text(project.error())));
    // Where the review recorded its snapshot, whatever this start judges of
    // the temporary folder, and the commit it checks out.
    auto recorded = recorded_review_snapshot(db, session_id);
    if (!recorded)
        return std::unexpected(
            fmt::format("Cannot read private review snapshot path of {}: {}", session_id, recorded.error().message()));
    std::string commit = *recorded ? (*recorded)->source_sha : std::string();
    if (*recorded && (*recorded)->snapshot_path)
        return ReviewSnapshotCleanup{*project, std::move(*(*recorded)->snapshot_path), std::move(commit)};
    // A review reserved before the path was recorded: where git has its
    // snapshot registered, else where this start would make it.
    auto snapshot = review_snapshot_path(session_id);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto registered = registered_snapshots(*project, fs::path(*snapshot).filename().native());
    // Several matches, or a listing that failed, are not resolved by a guess. The computed path is
    // used instead, and the standard cleanup lists the registrations itself and reports what it
    // cannot settle.
    if (registered && registered->size() == 1)
        return ReviewSnapshotCleanup{*project, lossy(registered->front()), std::move(commit)};
    return ReviewSnapshotCleanup{*project, *snapshot, std::move(commit)};
}

std::expected<void, std::string> cleanup_recovered_review_snapshot_with(AppState& state, std::string const& run_id,
                                                                       std::string const& session_id,
                                                                       ReviewSnapshotCleanupOperation const& cleanup) {
    if (!state.db) return std::unexpected(std::string("Database error: database is unavailable"));
    auto record = recovered_review_snapshot_cleanup(*state.db, run_id, session_id);
    if (!record) return std::unexpected(record.error());
    std::expected<void, std::string> cleaned;
    // The cleanup is handed in by the caller and may throw. An exception becomes an ordinary error
    // here, so the recovery keeps the review reserved instead of being torn out of its steps.
    try {
        cleaned = cleanup(*record);
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Review snapshot cleanup task failed: {}", e.what()));
    }
    if (!cleaned) return cleaned;
    // Only a snapshot that is gone counts as cleaned.
    struct stat st {};
    // The success reported by the cleanup is checked against the disk. Because lstat does not
    // follow links, even a dangling link left at the path counts as still standing.
    if (::lstat(record->snapshot_path.c_str(), &st) == 0)
        return std::unexpected(fmt::format("Review snapshot {} still stands after its cleanup", record->snapshot_path));
    return {};
}

}  // namespace ravel::orchestration
