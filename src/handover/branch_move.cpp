#include "handover/branch_move.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/index_flags.h"
#include "git/move_settlement.h"
#include "git/recovery_locks.h"
#include "git/users_changes.h"
#include "git/users_hand.h"
#include "handover/checkout_readers.h"
#include "json/members.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;

namespace {

std::string ref_name(std::optional<std::string> const& branch) {
    return branch ? "refs/heads/" + *branch : std::string("HEAD");
}

// The ref from old_sha to new_sha in one compare-and-swap of the commit it
// resolves to; a detached HEAD ("HEAD") is moved itself, never a branch it
// does not name.
git::GitRun compare_and_swap(std::filesystem::path const& checkout, std::string const& ref, std::string const& new_sha,
                             std::string const& old_sha, std::string const& reason = {}) {
    std::vector<std::string> args{"update-ref"};
    if (!reason.empty()) args.insert(args.end(), {"-m", reason});
    if (ref == "HEAD") args.push_back("--no-deref");
    args.insert(args.end(), {ref, new_sha, old_sha});
    return git::run_git_full(checkout, args);
}

// The ref a move of the branch HEAD names updates (read under the HEAD
// lock, with HEAD proven to reach the branch): the one HEAD names itself, so
// that git writes HEAD's reflog and that of every symbolic ref on the way to
// the branch, as for a git command that moves HEAD.
std::string moved_ref(std::filesystem::path const& checkout, std::optional<std::string> const& branch) {
    return branch ? git::ref_moving_branch(checkout, *branch) : ref_name(branch);
}

// Why the index is not the tree the write reviewed: the index's tree and
// the commit's, or why either could not be read; none while it is.
git::GitRead<std::optional<std::string>> index_not_at(std::filesystem::path const& checkout,
                                                      git::CheckoutIndexLock const& index, std::string const& commit) {
    auto const reviewed = read_revision(checkout, commit + "^{tree}");
    if (!reviewed) return std::unexpected(std::move(reviewed.error()));
    if (!*reviewed) return std::optional<std::string>(fmt::format("the tree of {} could not be read", commit));
    auto const held = git::locked_index_tree(index);
    if (!held) return std::optional<std::string>(fmt::format("the index's tree could not be read: {}", held.error()));
    if (*held == **reviewed) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format("the index holds tree {}, not the tree {} of {} it was reviewed at",
                                                  *held, **reviewed, commit));
}

git::GitRead<std::optional<std::string>> tip_of(std::filesystem::path const& checkout,
                                                std::optional<std::string> const& branch) {
    return read_revision(checkout, ref_name(branch));
}

git::GitRead<bool> head_names(std::filesystem::path const& checkout, std::optional<std::string> const& branch) {
    auto head_ref = read_head_ref(checkout);
    if (!head_ref) return std::unexpected(std::move(head_ref.error()));
    return *head_ref == git::branch_ref(branch);
}

// Whether HEAD, under whatever name or detached, is at commit.
git::GitRead<bool> head_at(std::filesystem::path const& checkout, std::string const& commit) {
    auto head = read_revision(checkout, "HEAD");
    if (!head) return std::unexpected(std::move(head.error()));
    return *head == commit;
}

std::string where(std::optional<std::string> const& branch, std::string const& commit) {
    return fmt::format("{} at {}", branch ? *branch : std::string("a detached HEAD"), commit);
}

// A read for a raw text: its value, or why git gave none.
std::string shown(git::GitRead<std::optional<std::string>> const& read) {
    return read ? optional_debug_form(*read) : fmt::format("unread ({})", read.error().message());
}

// What the checkout shows now, for a raw text.
std::string found(std::filesystem::path const& checkout) {
    return fmt::format("HEAD names {}, at {}", shown(read_head_ref(checkout)), shown(read_revision(checkout, "HEAD")));
}

// A move that stopped because git gave no answer to a read it decides from:
// the run named; nothing was changed (or, after the move, the branch was put
// back).
BranchMoveError unanswered_stop(git::GitNoAnswer const& none) {
    return BranchMoveError{BranchMoveStop::Refused, git::unanswered(none)};
}

std::unexpected<BranchMoveError> stopped(BranchMoveStop stop, GitOpError error) {
    return std::unexpected(BranchMoveError{stop, std::move(error)});
}

std::unexpected<BranchMoveError> stopped(BranchMoveStop stop, std::string raw) {
    return stopped(stop, GitOpError::make(stop == BranchMoveStop::Busy ? GitErrorKind::Unknown : GitErrorKind::StalePreview,
                                          stop == BranchMoveStop::Busy ? std::string(git::kCheckoutBusyMessage)
                                                                       : std::string("The checkout moved during the change."),
                                          std::move(raw)));
}

}  // namespace

std::expected<Json, std::string> branch_move_details(BranchMove const& m, git::CheckoutIndexLock const& index) {
    auto flags = git::locked_flagged_entries(index, {{m.from, m.to}});
    if (!flags)
        return std::unexpected(fmt::format("the flags of the index's entries could not be read: {}", flags.error()));
    return Json{{"branch", git::intent_value(m.branch)},
                {"from", m.from},
                {"to", m.to},
                {git::kIndexFlagsKey, git::flagged_entries_json(*flags)}};
}

Json branch_move_back_details(Json details) {
    details["back"] = true;
    return details;
}

std::expected<void, BranchMoveError> move_checked_out_branch(std::filesystem::path const& checkout,
                                                             BranchMove const& m, BranchMoveProof const& proof,
                                                             BranchMoveProof const& prepare) {
    // A move of this checkout a crash cut short is settled first.
    git::recover_interrupted_intents(kBranchMoveIntent, checkout, recover_branch_move);
    // git's index lock is taken under the HEAD lock, before anything is
    // proven, and kept until the move is whole: every git command that
    // switches the checkout or writes its index takes it first, so none
    // lands while HEAD is given up for git's own ref update, and one that
    // wrote the index before it (a switch, a commit or a reset of the
    // user's, waiting for HEAD's lock to move HEAD) has written what the
    // proofs then read. Declared before the journal, so the journal settles
    // while the lock still stands.
    std::optional<git::CheckoutIndexLock> index;
    std::optional<git::WriteIntent> journal;
    std::string ref = ref_name(m.branch);
    {
        auto lock = git::HeadLock::acquire(checkout);
        if (!lock) return stopped(BranchMoveStop::Busy, lock.error());
        std::optional<BranchMoveError> refusal;
        if (auto taken = git::CheckoutIndexLock::acquire(checkout))
            index.emplace(std::move(*taken));
        else
            refusal = BranchMoveError{BranchMoveStop::Busy, taken.error()};
        if (!refusal && proof)
            if (auto ok = proof(); !ok) refusal = BranchMoveError{BranchMoveStop::Refused, ok.error()};
        if (!refusal) {
            if (auto holds = read_checkout_at(checkout, m.branch, m.from); !holds)
                refusal = unanswered_stop(holds.error());
            else if (!*holds)
                refusal = stopped(BranchMoveStop::BranchMoved,
                                  fmt::format("expected {}; {}", where(m.branch, m.from), found(checkout)))
                              .error();
        }
        if (!refusal && m.index_at_from) {
            if (auto why = index_not_at(checkout, *index, m.from); !why)
                refusal = unanswered_stop(why.error());
            else if (*why)
                refusal = stopped(BranchMoveStop::FilesChanged, **why).error();
        }
        if (!refusal) ref = moved_ref(checkout, m.branch);
        // Until the files have followed, the journal says where they go.
        if (!refusal && m.follows == CheckoutFollows::IndexAndFiles) {
            git::sweep_stranded_private_indexes(index->index_path());
            auto details = branch_move_details(m, *index);
            if (!details) {
                auto const busy = std::string(git::kCheckoutBusyMessage);
                refusal = BranchMoveError{BranchMoveStop::Busy,
                                          GitOpError::make(GitErrorKind::Unknown, busy, details.error())};
            } else if (auto begun = git::WriteIntent::begin_at(kBranchMoveIntent, index->top(), std::move(*details))) {
                journal.emplace(std::move(*begun));
            } else {
                refusal = BranchMoveError{BranchMoveStop::Busy, begun.error()};
            }
        }
        if (!refusal && prepare)
            if (auto ok = prepare(); !ok) refusal = BranchMoveError{BranchMoveStop::Refused, ok.error()};
        if (refusal) {
            // Given up the other way round from how they were taken: the
            // checkout stays as the user's git left it.
            journal.reset();
            if (index)
                if (auto given_up = index->release(); !given_up)
                    spdlog::warn("[handover] the refused branch move in {}: its index lock: {}", path_text(checkout),
                                 given_up.error());
            (void)lock->release();
            return std::unexpected(std::move(*refusal));
        }
        if (auto released = lock->release(); !released) return stopped(BranchMoveStop::Busy, released.error());
    }
    auto moved = compare_and_swap(checkout, ref, m.to, m.from, m.reason);
    if (!moved.success) {
        auto tip = tip_of(checkout, m.branch);
        if (!tip) {
            // Where the branch is now is unknown: the refusal names both runs.
            auto stop = unanswered_stop(tip.error());
            stop.error.raw = fmt::format("{}; {}", moved.stderr_text, stop.error.raw);
            return std::unexpected(std::move(stop));
        }
        if (*tip != m.from)
            return stopped(BranchMoveStop::BranchMoved,
                           fmt::format("{}; expected {}, found {}", moved.stderr_text, where(m.branch, m.from),
                                       optional_debug_form(*tip)));
        // Refused while it still points there: a lock of git's own.
        return stopped(BranchMoveStop::Busy, moved.stderr_text);
    }

    // Back from `to` by compare-and-swap, the HEAD lock given up for it and
    // the index lock kept: anything the user put on top stays.
    auto put_back = [&](BranchMoveStop stop, std::string const& why) -> std::unexpected<BranchMoveError> {
        auto back = compare_and_swap(checkout, ref, m.from, m.to);
        if (back.success) {
            if (journal) (void)journal->settle();
            return stopped(stop, fmt::format("{}; {} was moved back to {}", why, ref_name(m.branch), m.from));
        }
        if (journal) journal->keep();
        return stopped(BranchMoveStop::NotRestored,
                       GitOpError::make(GitErrorKind::Unknown, "The checkout moved during the change.",
                                        fmt::format("{}; {} could not be moved back from {} to {}: {}; {}", why,
                                                    ref_name(m.branch), m.to, m.from, back.stderr_text,
                                                    found(checkout))));
    };

    // A read after the move that git gave no answer to decides nothing: the
    // branch goes back, and the answer names the run.
    auto put_back_unanswered = [&](git::GitNoAnswer const& none) {
        auto stop = put_back(BranchMoveStop::Busy, none.message());
        if (stop.error().stop == BranchMoveStop::Busy) stop.error().error = git::unanswered(none);
        return stop;
    };
    auto relocked = git::HeadLock::acquire(checkout);
    if (!relocked)
        return put_back(BranchMoveStop::Busy, fmt::format("couldn't lock the checkout again: {} ({})",
                                                          relocked.error().message, relocked.error().raw));
    // A detached HEAD moved itself; a branch must still be what HEAD names.
    // Where the files are to follow, HEAD must be at the new commit: every
    // git of the user's that writes the index waited for its lock, and one
    // that only rewrote HEAD there meanwhile (a switch to a new branch from
    // it, or to a detached HEAD) left the checkout on the commit, where the
    // index and files follow it as after the move and then that switch.
    auto const holds_after = [&]() -> git::GitRead<bool> {
        if (m.follows == CheckoutFollows::IndexAndFiles) return head_at(checkout, m.to);
        if (!m.branch) return true;
        return head_names(checkout, m.branch);
    };
    // The proof before the index is placed; a read git gave no answer to
    // stops the move as one that moved would, and is kept to be named.
    std::optional<git::GitNoAnswer> unanswered;
    auto const changed = [&]() -> std::optional<std::string> {
        auto holds = holds_after();
        if (!holds) {
            unanswered = holds.error();
            return holds.error().message();
        }
        if (*holds) return std::nullopt;
        return fmt::format("the checkout changed during the move: expected {}; {}",
                           m.follows == CheckoutFollows::Nothing ? where(m.branch, m.to)
                                                                 : fmt::format("HEAD at {}", m.to),
                           found(checkout));
    };
    if (auto why = changed()) {
        (void)relocked->release();
        if (unanswered) return put_back_unanswered(*unanswered);
        return put_back(BranchMoveStop::CheckoutMoved, *why);
    }
    if (m.follows == CheckoutFollows::IndexAndFiles) {
        auto read = git::read_two_trees(*index, m.from, m.to, changed);
        if (!read) {
            // What the read may have written goes back before the branch does.
            (void)journal->advance(branch_move_back_details(journal->record().details));
            auto restored = git::settle_move_files(*index, m.from, m.to, git::MoveSide::From, changed);
            (void)relocked->release();
            if (!restored) {
                journal->keep();
                return stopped(BranchMoveStop::NotRestored,
                               GitOpError::make(GitErrorKind::Unknown, "The checkout moved during the change.",
                                                fmt::format("{}; the files could not be put back: {}; {}",
                                                            read.error().detail, restored.error().detail,
                                                            found(checkout))));
            }
            if (unanswered) return put_back_unanswered(*unanswered);
            switch (read.error().stop) {
                case git::TreeReadError::Stop::Refused:
                    return put_back(BranchMoveStop::FilesChanged, read.error().detail);
                case git::TreeReadError::Stop::Moved: return put_back(BranchMoveStop::CheckoutMoved, read.error().detail);
                case git::TreeReadError::Stop::Failed: break;
            }
            auto stop = put_back(BranchMoveStop::Busy, read.error().detail);
            if (stop.error().stop == BranchMoveStop::Busy)
                stop.error().error = GitOpError::make(
                    GitErrorKind::Unknown, "The checkout's index and files could not be brought along. Nothing was "
                                           "changed.",
                    stop.error().error.raw);
            return stop;
        }
    }
    if (auto released = index->release(); !released)
        spdlog::warn("[handover] the branch move in {} finished, but its index lock: {}", path_text(checkout),
                     released.error());
    if (auto released = relocked->release(); !released)
        spdlog::warn("[handover] the branch move in {} finished, but {} ({})", path_text(checkout),
                     released.error().message, released.error().raw);
    if (journal)
        if (auto settled = journal->settle(); !settled)
            spdlog::warn("[handover] {}: {}", settled.error().message, settled.error().raw);
    return {};
}

std::expected<void, AttachError> attach_detached_head(std::filesystem::path const& checkout, std::string const& branch,
                                                      std::string const& at, std::string const& to) {
    auto lock = git::HeadLock::acquire(checkout);
    if (!lock) return std::unexpected(AttachError{AttachStop::Busy, fmt::format("{} ({})", lock.error().message,
                                                                                lock.error().raw)});
    // Every git process takes HEAD.lock before it rewrites HEAD, so from
    // here to the release what HEAD holds is what is read now.
    auto stop = [&](AttachStop why, std::string detail) -> std::unexpected<AttachError> {
        if (auto released = lock->release(); !released)
            detail += fmt::format("; {} ({})", released.error().message, released.error().raw);
        return std::unexpected(AttachError{why, std::move(detail)});
    };
    // A read git gave no answer to decides nothing: the checkout stays as it
    // is, and a later pass tries again.
    auto const unanswered = [&](git::GitNoAnswer const& none) { return stop(AttachStop::Busy, none.message()); };
    auto const holds = read_checkout_at(checkout, branch, to);
    if (!holds) return unanswered(holds.error());
    if (*holds) {
        if (auto released = lock->release(); !released)
            spdlog::warn("[handover] {} is on {} again, but {} ({})", path_text(checkout), branch,
                         released.error().message, released.error().raw);
        return {};
    }
    auto const named = read_head_ref(checkout);
    if (!named) return unanswered(named.error());
    auto const head = read_revision(checkout, "HEAD");
    if (!head) return unanswered(head.error());
    if (*named || *head != at)
        return stop(AttachStop::HeadMoved,
                    *named ? fmt::format("HEAD names {} since the checkout was detached at {}; it was left there",
                                         **named, at)
                           : fmt::format("HEAD moved from {} to {} while the checkout was detached; it stays detached "
                                         "there, so what was made on it is kept",
                                         at, head->value_or("no commit")));
    auto const tip = tip_of(checkout, branch);
    if (!tip) return unanswered(tip.error());
    if (*tip != to)
        return stop(AttachStop::BranchMoved, fmt::format("{} was expected at {}, found {}", ref_name(branch), to,
                                                         optional_debug_form(*tip)));
    if (at != to) {
        // The stat data refreshed first, so a file only touched is not taken
        // for a changed one; git refuses to replace one that changed.
        (void)git::run_git_full(checkout, {"update-index", "-q", "--refresh"});
        auto synced = git::run_git_full(checkout, {"read-tree", "-m", "-u", at, to});
        if (!synced.success) {
            auto const locked = git::read_git_index_lock_present(checkout);
            if (!locked) return unanswered(locked.error());
            return stop(*locked ? AttachStop::Busy : AttachStop::FilesChanged, synced.stderr_text);
        }
    }
    // HEAD as git writes it: whole, through a sibling renamed over it, while
    // the lock keeps every other writer out.
    std::filesystem::path const head_file = lock->path().parent_path() / "HEAD";
    struct stat st {};
    mode_t const mode = ::stat(head_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto written = atomic_write_file(head_file, fmt::format("ref: {}\n", ref_name(branch)), {.mode = mode});
    if (!written) {
        std::string detail = fmt::format("couldn't write HEAD: {}", written.error().message());
        if (at != to) {
            auto back = git::run_git_full(checkout, {"read-tree", "-m", "-u", to, at});
            if (!back.success) detail += fmt::format("; the files could not be put back at {}: {}", at, back.stderr_text);
        }
        return stop(AttachStop::NotWritten, std::move(detail));
    }
    if (auto released = lock->release(); !released)
        spdlog::warn("[handover] {} is on {} again, but {} ({})", path_text(checkout), branch, released.error().message,
                     released.error().raw);
    return {};
}

namespace {

// What the user's changes a settled move kept, for its log.
// Why a move cut short went back, where the user's changes sent it.
std::string back_for(git::UsersChanges const& changes) {
    bool const mixed = std::ranges::any_of(
        changes.changes, [](git::UserChange const& c) { return !c.travels && c.side != git::MoveSide::From; });
    return mixed ? "as the user's changes stand on both sides, or on a side that cannot be told"
                 : "as the user's changes were made on the side it started from";
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_branch_move(git::PendingIntent const& intent) {
    auto const from = json::text_member(intent.details, "from");
    auto const to = json::text_member(intent.details, "to");
    if (!from || !to) return std::unexpected(std::string("the record of the branch move is incomplete"));
    auto const branch = json::text_member(intent.details, "branch");
    bool const back = git::intent_flag(intent.details, "back");
    auto const& checkout = intent.repository;
    if (auto outside = git::recovery_outside_work_tree(checkout)) return *outside;
    std::string const what = fmt::format("the move of {} from {} to {} in {}", ref_name(branch), *from, *to,
                                         path_text(checkout));
    // A branch that never moved, was moved back, or moved on is left alone:
    // the files follow only while the branch is at the new commit, or while
    // HEAD stands there under another name.
    auto const told = [&](git::RecoveryLine line, bool warn) { git::log_recovery("[handover]", line, warn); };
    auto const left_alone = [&](std::optional<std::string> const& tip) {
        if (tip == *from)
            told({what, "was cut short before the branch moved, or once it was back", {},
                  "nothing of it is left to settle"},
                 false);
        else if (!tip)
            told({what, "was cut short", fmt::format("{} is gone since", ref_name(branch)),
                  "the index and the files are left as they are"},
                 true);
        else
            told({what, "was cut short", fmt::format("{} has moved on since (to {})", ref_name(branch), *tip),
                  "it is left where the user moved it, and so are the index and the files"},
                 true);
    };
    // A read git gave no answer to judges nothing: the record waits.
    auto const first_tip = tip_of(checkout, branch);
    if (!first_tip) return git::recovery_waits(checkout, first_tip.error());
    // A branch moved on, gone or back at the old commit since leaves the
    // files with HEAD: where HEAD stands on the new commit under another
    // name, they follow it there.
    auto const stands_on_to = [&]() -> git::GitRead<bool> {
        return git::head_stands_on_made(checkout, git::branch_ref(branch), *to);
    };
    bool follows_head = false;
    if (*first_tip != *to) {
        auto const stands = stands_on_to();
        if (!stands) return git::recovery_waits(checkout, stands.error());
        follows_head = *stands;
    }
    if (*first_tip != *to && !follows_head) {
        // Without the locks, but what the dead move left beside the index
        // goes all the same.
        git::sweep_stranded_private_indexes_of(checkout);
        left_alone(*first_tip);
        return git::RecoveryOutcome::Settled;
    }

    // Under the HEAD lock and git's index lock (a lock the dead move left is
    // recovered by taking it), nothing of git's changes the checkout.
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto* const lock = &(*taken)->head;
    auto* const index = &(*taken)->index;
    auto const finish = [&](git::RecoveryOutcome outcome) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto released = (*taken)->release(); !released) return std::unexpected(released.error());
        return outcome;
    };
    auto const waits = [&](git::GitNoAnswer const& none) { return finish(git::recovery_waits(checkout, none)); };
    // The branch goes back by compare-and-swap, HEAD's lock given up for
    // git's own update and the index lock kept; told says how it went.
    auto const move_back = [&](git::RecoveryLine const& line) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto released = lock->release(); !released) return std::unexpected(git::op_error_text(released.error()));
        auto moved = compare_and_swap(checkout, ref_name(branch), *from, *to);
        if (auto released = index->release(); !released) return std::unexpected(released.error());
        if (moved.success) {
            told(line, true);
            return git::RecoveryOutcome::Settled;
        }
        auto const tip = tip_of(checkout, branch);
        if (!tip) return git::recovery_waits(checkout, tip.error());
        if (*tip == *to)
            return std::unexpected(
                fmt::format("couldn't move {} back to {}: {}", ref_name(branch), *from, moved.failure()));
        left_alone(*tip);
        return git::RecoveryOutcome::Settled;
    };

    auto const tip = tip_of(checkout, branch);
    if (!tip) return waits(tip.error());
    bool named = true;
    if (*tip != *to) {
        // Moved on, gone or back: the files follow only a HEAD that stands
        // on the new commit under another name.
        auto const stands = follows_head ? stands_on_to() : git::GitRead<bool>(false);
        if (!stands) return waits(stands.error());
        if (!*stands) {
            left_alone(*tip);
            return finish(git::RecoveryOutcome::Settled);
        }
        named = false;
    } else {
        // The checkout left the commit: its index and files are another
        // commit's, and the branch goes back on its own.
        auto const at_to = head_at(checkout, *to);
        if (!at_to) return waits(at_to.error());
        if (!*at_to)
            return move_back({what, "was cut short",
                              fmt::format("the checkout has left {} since ({})", *to, found(checkout)),
                              fmt::format("{} is moved back to {}, and the checkout keeps what the user has there",
                                          ref_name(branch), *from)});
        // HEAD at the new commit under another name (or detached), as a
        // switch of the user's that only rewrote HEAD leaves it: moving the
        // branch back would not take HEAD along, so the index and the files
        // are brought to the new commit, a file matching neither side kept as
        // the user has it.
        auto const names = head_names(checkout, branch);
        if (!names) return waits(names.error());
        named = *names;
    }
    std::optional<git::GitNoAnswer> unanswered;
    auto const changed = [&]() -> std::optional<std::string> {
        auto const still = head_at(checkout, *to);
        if (!still) {
            unanswered = still.error();
            return still.error().message();
        }
        if (*still) return std::nullopt;
        return fmt::format("the checkout changed during the recovery: {}", found(checkout));
    };
    auto const wanted = !named ? std::optional(git::MoveSide::To) : back ? std::optional(git::MoveSide::From) : std::nullopt;
    // The flags the record noted before the move's first change, so that a
    // flag the user set or cleared since is told from the entry's own.
    auto const flags = git::recorded_flags(intent.details);
    auto settled = git::settle_move_files(*index, *from, *to, wanted, changed, {}, flags);
    // A side git's read refuses to reach leaves the other.
    std::optional<std::string> refused;
    if (!settled && !back && named && !unanswered && settled.error().stop == git::TreeReadError::Stop::Refused) {
        refused = settled.error().detail;
        settled = git::settle_move_files(*index, *from, *to, git::MoveSide::From, changed, {}, flags);
    }
    if (!settled && unanswered) return waits(*unanswered);
    if (!settled) {
        auto outcome = finish(git::RecoveryOutcome::Settled);
        return std::unexpected(fmt::format("the index and files of the move to {} could not be settled: {}", *to,
                                           settled.error().detail) +
                               (outcome ? std::string() : "; " + outcome.error()));
    }
    git::UsersHand const hand{settled->changes, {}};
    std::string const kept = git::kept_as_the_user_has_them(hand);
    std::string_view const cut = "was cut short while its files followed";
    if (settled->side == git::MoveSide::To) {
        if (!named)
            told({what, std::string(*tip == *to ? cut : "was cut short"),
                  git::head_on_made_since(ref_name(branch), *tip, *to, *from),
                  fmt::format("the index and the files are brought to {}, where HEAD is{}", *to,
                              *tip == *to ? fmt::format(", and {} is left there", ref_name(branch))
                              : *tip      ? fmt::format(", and {} is left where the user moved it", ref_name(branch))
                                          : std::string()),
                  kept},
                 true);
        else if (hand.empty() || hand.changes.marks_only())
            told({what, std::string(cut), {}, fmt::format("it is finished at {}", *to), kept}, !hand.empty());
        else
            told({what, std::string(cut), {},
                  fmt::format("it is finished at {}, the side the user's changes were made on", *to), kept},
                 true);
        return finish(git::RecoveryOutcome::Settled);
    }
    std::string const why = refused ? fmt::format("as git's read refused to finish it ({})", *refused)
                            : back  ? std::string("as it was putting itself back")
                                    : back_for(settled->changes);
    return move_back({what, std::string(cut), {},
                      fmt::format("it is taken back to {}, with {}, {}", *from, ref_name(branch), why), kept});
}

}  // namespace ravel::handover
