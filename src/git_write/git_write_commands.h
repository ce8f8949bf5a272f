// The IPC commands of the everyday git writes and the Activity journal.
//
// Every write runs in the guarded frame (guarded_frame.h); the switch,
// deletion and merge previews, like the writes, answer a repository git
// refuses (another user's, not in safe.directory) or whose reads the read
// guard refuses as that refusal, in its words.
//
// The writes that hand their step to git's porcelain (a merge that conflicts
// or is git merge's own, the selected commit, the message rewrite, the switch
// commit, the first commit, the pull's fast-forward) run git with
// git/reviewed_head_hooks.h: git moves HEAD only from the reviewed branch at
// the reviewed commit (a merge only to a merge of the reviewed commits),
// decided while git holds the ref locks. On a checkout the user moved just
// before (a switch, a commit of their own, a moved source) git's move is
// refused, so the user's branch is never moved; what git wrote there before
// its ref transaction goes back to what HEAD holds (git's refusing two-tree
// read, and "merge --quit" for the merge state), and the answer is stale; a
// merge git paused there is aborted. Answers and undo tokens name the
// reviewed branch and the commit the hooks accepted, never what HEAD reads
// afterwards.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the commit, branch, merge, undo, push and pull commands, their
/// previews, and the journal commands.
void register_git_write_commands(CommandRegistry& registry);

}  // namespace ravel
