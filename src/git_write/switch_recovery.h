// The record a switch of several git steps keeps while it runs
// ("switchBranch"), and its recovery after a crash: on the target branch the
// switch is whole; still on the previous branch, what it made before the
// switch (a tracking branch, its switch commit, its stash) is undone as a
// failed switch undoes it, by the one rule of the user's hand
// (git/users_hand.h): a switch commit is taken back whole (HEAD and the
// index) only where nothing of the user's stands on the paths it committed,
// else kept whole; its stash, known by what the switch recorded of it (its
// id once pushed, the message naming the record it was pushed under, the
// stash list's and HEAD's reflogs before), is applied back only where the
// push is known to have cleaned the files and nothing of the user's stood
// since, else kept in the stash list; a stash the switch did not make is
// never applied.
//
// The stash is known by its id once pushed, or by the message naming the
// record it was pushed under ("Ravelthorn branch switch <record>",
// switch_stash_message) among the stashes added since the record counted the
// stash list. It is applied back (and kept) only where the push is known to
// have cleaned the files (its id recorded, or the push's own "reset: moving
// to HEAD" in HEAD's reflog since the record counted it) and the checkout
// holds exactly what the push left: its trees, and no flag the user gave an
// entry of a path the stash holds, or took from it, since the record noted
// the flags before the push, judged under the checkout's locks. The entries
// applied back are marked again with the flags the user left them, which
// git's apply drops. It is never applied over a stash or a change of the
// user's since.
//
// The switch commit goes back whole, HEAD by compare-and-swap with git's
// reflog note "reset: moving to <the commit it had>" and the index with it
// (carried back as interrupted_writes.h says), only where nothing of the
// user's stands on the paths it committed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/write_intent.h"

namespace ravel::git_write {

/// The journal kind of a switch.
inline constexpr std::string_view kSwitchIntent = "switchBranch";

/// The message the switch's stash is pushed with under the record of this
/// id: the stash list shows it, and the recovery knows the stash by it.
std::string switch_stash_message(std::string_view record_id);

/// One entry of a reflog, newest first: the commit it names and its subject.
struct ReflogEntry {
    std::string commit;
    std::string subject;
};

/// The reflog of ref, newest first; none where the ref or its reflog is not
/// there; the error where git gave no answer.
std::expected<std::vector<ReflogEntry>, std::string> reflog_of(std::filesystem::path const& checkout,
                                                               std::string const& ref);

/// The recovery of a switch that a crash cut short (see above); the log says
/// what it did, the paths the user had changed and what it kept.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_switch(git::PendingIntent const& intent);

}  // namespace ravel::git_write
