// What the deletion of a proven checkout keeps. An entry whose change time
// shows it changed before the removal began goes; one whose time cannot show
// it (changed since, or stamped by a file system too coarse to tell) stays
// unless its bytes are what the removal proved: the reviewed commit's blob at
// its path, git's own link file, or a managed shared link. A folder is judged
// by what it holds, since deleting in it moves its own times.
//
// A change time is judged as core/file_stamps.h says. The reviewed blob is
// matched by kind, executable bit (where git counts it, core.fileMode) and
// bytes; git's link file is kept because git writes it again as it moves a
// checkout. An empty folder made during a removal is kept only by a removal
// that had not been killed part way.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "worktree/removal_transaction.h"

namespace ravel::worktree {

/// The moment (ns since the epoch, on the clock the file system stamps
/// change times with) from which on a change in the checkout is not covered
/// by its removal's proof: the next tick of that clock and, where the
/// checkout's file system keeps coarse times, not before the time step of
/// its newest entry has passed (waited for, two seconds at most), so that an
/// entry unchanged since tells by its time alone that it changed before.
std::int64_t removal_start_moment(std::filesystem::path const& checkout);

/// The keep rule of one deletion of a checkout's tree.
class RemovalKeepRule {
public:
    /// repo: the repository the checkout belongs to; doomed: where its tree
    /// stands while it is deleted.
    RemovalKeepRule(std::filesystem::path repo, QuarantinedCheckout const& quarantined, std::filesystem::path doomed,
                    DeletionStart start);

    /// Whether an entry that is not a folder stays: `name` in the folder open
    /// at dir_fd, `relative` below the tree, `st` its status (links not
    /// followed).
    bool keeps_entry(int dir_fd, std::string const& name, std::string const& relative, struct stat const& st);
    /// Whether a folder that held nothing when it was first read stays: one
    /// made or changed since the removal began, on a tree nobody had deleted
    /// from before (`first_sight` its status then).
    bool keeps_empty_folder(struct stat const& first_sight) const;
    /// Notes an entry that goes (`st` its status before): the other names of
    /// a file with several links see their change time moved by it.
    void deleting(struct stat const& st);

private:
    struct Blob {
        std::string mode;  ///< git's mode: "100644", "100755", "120000", …
        std::string oid;   ///< lower-case hex
    };
    struct Unlinked {
        timespec modified;
        off_t size;
    };

    bool changed_before(struct stat const& st) const;
    bool confirmed_by_bytes(int dir_fd, std::string const& name, std::string const& relative, struct stat const& st);
    bool is_git_link_file(int dir_fd, std::string const& name);
    bool is_managed_link(int dir_fd, std::string const& name, std::string const& relative);
    bool is_reviewed_blob(int dir_fd, std::string const& name, std::string const& relative, struct stat const& st);
    void load_reviewed_tree();

    std::filesystem::path repo_;
    std::filesystem::path doomed_;
    std::optional<std::string> head_sha_;
    timespec since_{};
    DeletionStart start_;

    bool tree_loaded_ = false;
    std::map<std::string, Blob> reviewed_tree_;  ///< path below the top → blob of the reviewed commit
    bool file_mode_ = true;                      ///< core.fileMode: whether the executable bit counts
    std::optional<std::optional<std::string>> prefix_;                       ///< the project's place below the top
    std::optional<std::optional<std::filesystem::path>> worktrees_folder_;  ///< "{common dir}/worktrees"
    std::map<std::pair<std::uint64_t, std::uint64_t>, Unlinked> unlinked_;  ///< files with other names, by identity
};

}  // namespace ravel::worktree
