// The hooks of a git run that may move HEAD only from a reviewed state. The
// application makes a private folder of links to this program, one per hook
// git may run, and names it in the run's core.hooksPath; beside the links a
// settings file says what was reviewed. Started through a link, the program
// is the hook of that name:
//
//   - every hook hands over to the repository's own hook of the same name,
//     as git would have run it (the same arguments, standard input, working
//     folder and environment, less the run's own core.hooksPath entry);
//   - for a merge in the checkout whose notes the settings name, each of
//     git's hook points of the merge first notes what git has written by
//     then (merge_notes.h), and stops git where that cannot be written;
//   - pre-commit first refuses a commit whose HEAD or index is no longer the
//     reviewed one;
//   - reference-transaction, once the repository's own hook accepted the
//     "prepared" state (git holds the ref locks), accepts the move of HEAD
//     only from the reviewed branch at the reviewed commit, to a commit of
//     the reviewed tree or parents where they are given, and writes its
//     decision to the verdict file before the ref moves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::hook {

/// The private hooks folder the program was started from when argv0 is one
/// of its links (a name other than the program's own, with the settings file
/// beside it); none otherwise.
std::optional<std::string> reviewed_head_folder(std::string_view argv0);

/// Runs as the hook argv[0] names, from folder; returns the hook's exit
/// status unless it hands over to the repository's own hook.
int run_reviewed_head_hook(std::string const& folder, int argc, char** argv);

}  // namespace ravel::hook
