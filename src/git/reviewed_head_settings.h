// What the application tells the hook program (ravelthorn-hook) about one
// run under the reviewed-head hooks: a settings file in the private hooks
// folder, beside the links git runs, of "key=value" records each ended by a
// NUL byte; an empty value is none. The hook program reads this header too
// and links nothing else of the application.
#pragma once

#include <string_view>

namespace ravel::git::reviewed_head_settings {

/// The settings file; git runs no hook whose name begins with a dot.
inline constexpr std::string_view kFile = ".reviewed-head";
/// The verdict file the hooks write when the caller names none.
inline constexpr std::string_view kDefaultVerdictFile = ".verdict";

/// The run's core.hooksPath, as git was given it.
inline constexpr std::string_view kHooksPath = "hooks-path";
/// The folder git takes the repository's own hooks from.
inline constexpr std::string_view kOwnHooks = "own";
/// The checkout's git folder.
inline constexpr std::string_view kGitDir = "git-dir";
/// The repository's common git folder (its refs and objects).
inline constexpr std::string_view kCommonDir = "common-dir";
/// Where the hooks write their decision.
inline constexpr std::string_view kVerdict = "verdict";
/// The reviewed branch's full ref (none: a detached HEAD).
inline constexpr std::string_view kRef = "ref";
/// The reviewed commit (none: an unborn branch).
inline constexpr std::string_view kOld = "old";
/// The tree the new commit must hold (none: any).
inline constexpr std::string_view kTree = "tree";
/// "1" when the new commit's parents are checked.
inline constexpr std::string_view kCheckParents = "check-parents";
/// The parents it must have, in order, separated by spaces.
inline constexpr std::string_view kParents = "parents";
/// "1" for a rebase, whose first move detaches HEAD.
inline constexpr std::string_view kDetaches = "detaches";
/// The tree the index must hold when a commit starts (none: any).
inline constexpr std::string_view kIndexTree = "index-tree";
/// The configuration the application's runner gives the run after the
/// user's own: in the numbered variables, numbered on from the user's, and
/// again in GIT_CONFIG_PARAMETERS after the user's entries for the keys those
/// name (git/config_parameters.h); one "key=value" line each, in order.
inline constexpr std::string_view kOwnConfig = "own-config";
/// The notes file of a merge in the checkout (git/merge_notes_format.h),
/// written at each of git's hook points of the merge (none: not noted).
inline constexpr std::string_view kMergeNotes = "merge-notes";

}  // namespace ravel::git::reviewed_head_settings
