// The files of a merge in progress that a concluded merge takes away: once
// `git commit` has made a merge's commit it removes MERGE_MSG, MERGE_MODE and
// AUTO_MERGE with MERGE_HEAD, and leaves MERGE_RR to rerere, which records
// the resolutions there. A resolution committed without git's commit removes
// the same, keeping their bytes to put them back exactly when its commit is
// taken back; MERGE_HEAD goes last and comes back last, since it alone says
// that a merge is in progress.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"

namespace ravel::handover {

/// One file of the merge state as it was.
struct MergeStateFile {
    std::string name;   ///< "MERGE_MSG", "MERGE_MODE" or "AUTO_MERGE"
    std::string bytes;
    mode_t mode = 0644;
};

/// The merge state of a checkout while MERGE_HEAD names exactly one commit.
struct MergeState {
    std::filesystem::path folder;       ///< the checkout's git folder, where the files are
    std::string base;                   ///< the commit MERGE_HEAD names
    mode_t merge_head_mode = 0644;      ///< MERGE_HEAD's permission bits
    std::vector<MergeStateFile> files;  ///< the other files that were there, in removal order
};

/// The names of the files besides MERGE_HEAD that a concluded merge removes.
std::vector<std::string> const& concluded_merge_file_names();

/// The checkout's git folder, where its merge state is (whether or not a
/// merge is in progress).
std::expected<std::filesystem::path, git::GitOpError> merge_state_folder(std::filesystem::path const& checkout);
/// MERGE_HEAD's path while it is a plain file naming exactly base.
std::expected<std::filesystem::path, git::GitOpError> exact_merge_head(std::filesystem::path const& checkout,
                                                                       std::string const& base);
/// Removes MERGE_HEAD while it names exactly base; answers its path.
std::expected<std::filesystem::path, git::GitOpError> remove_exact_merge_head(std::filesystem::path const& checkout,
                                                                            std::string const& base);
/// Writes base back to the MERGE_HEAD path, flushed; the error text otherwise.
std::expected<void, std::string> restore_exact_merge_head(std::filesystem::path const& path, std::string const& base,
                                                          mode_t mode = 0600);

/// The merge state while MERGE_HEAD names exactly base, the other files'
/// bytes read.
std::expected<MergeState, git::GitOpError> read_merge_state(std::filesystem::path const& checkout,
                                                           std::string const& base);
/// Removes the files of state, MERGE_HEAD last and only while it names
/// exactly the state's base; when a removal fails, the files already removed
/// are put back and the error is the removal's.
std::expected<void, git::GitOpError> remove_merge_state(std::filesystem::path const& checkout, MergeState const& state);
/// Writes every file of state back whole (temporary, flushed, renamed),
/// MERGE_HEAD last; the error text otherwise.
std::expected<void, std::string> restore_merge_state(MergeState const& state);
/// Writes back only the files of state that are missing, MERGE_HEAD last;
/// a file someone wrote since stays as it is.
std::expected<void, std::string> restore_missing_merge_state(MergeState const& state);

/// What `git commit` does after it concluded a merge: rerere records the
/// resolutions of the paths MERGE_RR names (where rerere is on). As for
/// git, its failure does not take the commit back; it is logged.
void record_resolutions(std::filesystem::path const& checkout);

/// What is left for rerere of a merge concluded by commit once a crash came
/// before rerere ran: the paths MERGE_RR names, and those it was made to
/// forget.
struct PendingResolutions {
    std::size_t listed = 0;             ///< the paths MERGE_RR named
    std::vector<std::string> forgotten; ///< their file is no longer the commit's: taken out unrecorded
};

/// Before record_resolutions after such a crash (rerere records each path's
/// file as it finds it): each path MERGE_RR names whose file is no longer
/// the one commit holds (the user changed it since, as git's filters take
/// it) is taken out of MERGE_RR, under MERGE_RR.lock as rerere takes it, so
/// no rerere records the user's later text as the resolution; the others
/// stay for rerere to record. None while another (a git rerere) holds
/// MERGE_RR.lock; the error where MERGE_RR could not be read or written, or
/// git could not tell the files apart.
std::expected<std::optional<PendingResolutions>, std::string> forget_changed_resolutions(
    std::filesystem::path const& checkout, std::string const& commit);

}  // namespace ravel::handover
