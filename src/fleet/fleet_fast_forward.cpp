#include "fleet/fleet_fast_forward.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/index_flags.h"
#include "git/move_settlement.h"
#include "git/recovery_locks.h"
#include "git/repository_locks.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "json/members.h"

namespace ravel::fleet {

namespace {

// The commit the branch holds; none where it has none.
git::GitRead<std::optional<std::string>> read_branch(std::filesystem::path const& checkout, std::string const& branch) {
    return git::read_object_id(checkout, "refs/heads/" + branch, "commit");
}

// The recovery after a refused attempt: the checkout, still detached at old,
// back on the branch wherever the branch now is. Its suffix is empty when it
// worked.
std::string recover_checkout(std::filesystem::path const& checkout, std::string const& branch,
                             std::string const& old_head, std::string_view failure_format) {
    auto const tip = read_branch(checkout, branch);
    if (!tip) return fmt::format(fmt::runtime(failure_format), tip.error().message());
    if (!*tip) return fmt::format(fmt::runtime(failure_format), fmt::format("{} could not be read", branch));
    auto recovered = handover::attach_detached_head(checkout, branch, old_head, **tip);
    if (recovered) return {};
    return fmt::format(fmt::runtime(failure_format), recovered.error().detail);
}

std::string recovery_suffix(std::filesystem::path const& checkout, std::string const& branch,
                            std::string const& old_head) {
    return recover_checkout(checkout, branch, old_head, "; checkout recovery also failed: {}");
}

constexpr std::string_view kFastForwardIntent = "fleetFastForward";

// The checks before any fast-forward: the checkout on branch at old and
// clean, a valid branch name, new a descendant of old. A success when there
// is nothing to move.
std::optional<FleetResult<FastForwardSuccess>> refuse_fast_forward(std::filesystem::path const& checkout,
                                                                   std::string const& branch,
                                                                   std::string const& old_head,
                                                                   std::string const& new_head) {
    if (auto state = assert_fleet_repo_state_inner(checkout, branch, old_head); !state) return refuse(state.error());
    if (old_head == new_head) return FastForwardSuccess{std::nullopt, true};
    // git answers a name that is no branch name with status 128: "fatal:
    // '<name>' is not a valid branch name".
    auto valid = git::read_git(checkout, {"check-ref-format", "--branch", branch},
                               {.answers = {{128, "is not a valid branch name"}}});
    if (!valid) return refuse(valid.error().message());
    if (valid->code != 0)
        return refuse(fmt::format("Fleet destination branch is not a valid Git ref: {}", trim(valid->err)));
    auto forward = git::strict_is_ancestor(checkout, old_head, new_head);
    if (!forward) return refuse(fmt::format("{} {}", forward.error().message, forward.error().raw));
    if (!*forward) return refuse("Fleet destination update is not a fast-forward.");
    return std::nullopt;
}

std::string recovery_required(std::string const& branch, std::string const& new_head, std::string const& reason) {
    return fmt::format("RECOVERY_REQUIRED: Fleet's exact-SHA update applied {} to {}, but {}. Preserve the staged "
                       "integration branch for recovery; no reset or clean was run.",
                       new_head, branch, reason);
}

// What a fast-forward whose ref moved reports: the ref read back, then the
// checkout at the new commit (reattach_failure: why the checkout could not
// be put back on the branch).
FastForwardSuccess confirm_fast_forward(std::filesystem::path const& checkout, std::string const& branch,
                                        std::string const& new_head,
                                        std::optional<std::string> const& reattach_failure) {
    auto after = read_branch(checkout, branch);
    if (!after || !*after)
        return FastForwardSuccess{
            recovery_required(branch, new_head,
                              after ? std::string("its current value could not be read")
                                    : fmt::format("its current value could not be read: {}", after.error().message())),
            false};
    if (**after != new_head)
        return FastForwardSuccess{recovery_required(branch, new_head, fmt::format("it now resolves to {}", **after)),
                                  false};
    if (reattach_failure)
        return FastForwardSuccess{
            fmt::format(
                "Fleet applied {} to {}, but Git could not reattach the checkout; local state was preserved: {}",
                new_head, branch, *reattach_failure),
            true};
    auto final_state = assert_fleet_repo_state_inner(checkout, branch, new_head);
    if (final_state) return FastForwardSuccess{std::nullopt, true};
    if (auto again = read_branch(checkout, branch); again && *again == new_head)
        return FastForwardSuccess{fmt::format("Fleet applied {} to {}, but the checkout changed before final "
                                              "confirmation; no reset or clean was run: {}",
                                              new_head, branch, final_state.error()),
                                  true};
    return FastForwardSuccess{
        fmt::format("RECOVERY_REQUIRED: Fleet applied {} to {}, but the target ref and checkout changed before final "
                    "confirmation. Preserve the staged integration branch; no reset or clean was run: {}",
                    new_head, branch, final_state.error()),
        false};
}

// The fast-forward of the branch the project's own checkout holds, where the
// user works beside it. The checkout never leaves the branch: under its HEAD
// lock HEAD still names the branch at old, one compare-and-swap moves the
// branch, and the files follow by git's refusing two-tree read. A switch or
// an edit of the user's meanwhile is kept, and the branch goes back to old.
FleetResult<FastForwardSuccess> checked_out_branch_fast_forward(std::filesystem::path const& checkout,
                                                                std::string const& branch, std::string const& old_head,
                                                                std::string const& new_head) {
    if (auto refused = refuse_fast_forward(checkout, branch, old_head, new_head)) return *refused;
    // The checkout was clean when checked: its index must still be the old
    // commit's tree when the locks are held.
    handover::BranchMove move{branch, old_head, new_head, handover::CheckoutFollows::IndexAndFiles};
    move.index_at_from = true;
    auto moved = handover::move_checked_out_branch(checkout, move);
    if (moved) return confirm_fast_forward(checkout, branch, new_head, std::nullopt);
    auto const& stop = moved.error();
    auto const raw = stop.error.raw.empty() ? stop.error.message : stop.error.raw;
    switch (stop.stop) {
        case handover::BranchMoveStop::NotRestored:
            return FastForwardSuccess{
                recovery_required(branch, new_head,
                                  fmt::format("the checkout changed meanwhile and the ref could not be moved back: {}",
                                              raw)),
                false};
        case handover::BranchMoveStop::CheckoutMoved:
        case handover::BranchMoveStop::FilesChanged:
            spdlog::info("[fleet] the fast-forward of {} in {} was refused or moved back: {}", branch,
                         path_text(checkout), raw);
            return refuse("Fleet checkout changed while preparing its exact ref update; the destination ref was not "
                          "changed.");
        default:
            return refuse(fmt::format(
                "Fleet exact-SHA compare-and-swap failed; the destination ref was not changed by Fleet: {}", raw));
    }
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_fast_forward(git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const branch = json::text_member(intent.details, "branch");
    auto const old_head = json::text_member(intent.details, "oldHead");
    auto const new_head = json::text_member(intent.details, "newHead");
    if (!branch || !old_head || !new_head) return std::unexpected(std::string("the record names no branch"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    git::WriteMade const made{fmt::format("the fast-forward of {} from {} to {} in {}", *branch, *old_head, *new_head,
                                          path_text(checkout)),
                              *old_head, *new_head, {}};
    auto const told = [&](std::string cut, std::string since, std::string ended, git::UsersHand const& hand = {},
                          bool users = false) {
        git::log_recovery("[fleet]", {made.write, std::move(cut), std::move(since), std::move(ended),
                                      git::kept_as_the_user_has_them(hand)},
                          users || !hand.empty());
        return git::RecoveryOutcome::Settled;
    };
    // On a branch: never detached, or reattached already, or switched by the
    // user. Detached at the old head: the checkout is put back on the branch,
    // at the old head when the swap never ran, else on the side the user's
    // changes since were made on; detached anywhere else, it holds what the
    // user made there and stays. A read git gave no answer for keeps the
    // record for a later start.
    auto const named = git::read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, {1, {}});
    if (!named) return std::unexpected(named.error().message());
    auto const read_at = read_branch(checkout, *branch);
    if (!read_at) return std::unexpected(read_at.error().message());
    auto const& at = *read_at;
    std::string const tip = at.value_or("nothing");
    if (*named) {
        if (*named != "refs/heads/" + *branch)
            return told("was cut short", fmt::format("HEAD names {} since", **named),
                        fmt::format("it is left where the user switched, with {} at {}", *branch, tip), {}, true);
        if (at == *new_head) return told("was cut short once the checkout was back on its branch", {},
                                         fmt::format("it is finished at {}", *new_head));
        return told("was cut short before the checkout was detached, or once it was back on its branch", {},
                    fmt::format("nothing of it is left to settle: the checkout is on {} at {}", *branch, tip));
    }
    auto const head = git::read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().message());
    // HEAD detached at the new head with the branch there: the recovery had
    // brought the checkout there, and HEAD is to name the branch again.
    bool const reached = *head == *new_head && at == *new_head;
    if (*head != *old_head && !reached)
        return told("was cut short while the checkout was detached",
                    fmt::format("HEAD moved to {} since", head->value_or("no commit")),
                    fmt::format("it is left detached there, so what the user made on it is kept, with {} at {}",
                                *branch, tip),
                    {}, true);
    if (at != *old_head && at != *new_head)
        return told("was cut short while the checkout was detached", fmt::format("{} moved to {} since", *branch, tip),
                    fmt::format("it is left where the user moved it, with the checkout detached at {}", *old_head), {},
                    true);
    // Under the HEAD lock and git's index lock the user's changes to the
    // paths the fast-forward changes are judged. Where the branch moved, the
    // index and the files go wholly to the side those changes were made on
    // (the new head where there are none), the branch back at the old head
    // where that is the old side; where it never moved, they stay as they
    // are. Then HEAD names the branch again, reached from exactly where the
    // checkout was left.
    git::UsersHand hand;
    bool forward = reached;
    // The flags the record noted before the detach (none from an earlier
    // version's record).
    auto const flags = git::recorded_flags(intent.details);
    if (!reached) {
        auto taken = git::take_recovery_locks(checkout);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return git::RecoveryOutcome::Later;
        auto& locks = **taken;
        std::optional<git::GitNoAnswer> unanswered;
        auto const still = [&]() -> std::optional<std::string> {
            auto const now = git::read_head_commit(checkout);
            if (!now) {
                unanswered = now.error();
                return now.error().message();
            }
            if (*now == *old_head) return std::nullopt;
            return fmt::format("HEAD moved to {} during the recovery", now->value_or("no commit"));
        };
        std::string failure;
        if (at == *new_head) {
            auto carried = git::settle_move_files(locks.index, *old_head, *new_head, std::nullopt, still, {}, flags);
            if (!carried) {
                failure = fmt::format("the index and files of the fast-forward to {} could not be settled: {}",
                                      *new_head, carried.error().detail);
            } else {
                hand.changes = std::move(carried->changes);
                forward = carried->side == git::MoveSide::To;
                if (!forward)
                    if (auto back = git::run_git_full(checkout,
                                                      {"update-ref", "refs/heads/" + *branch, *old_head, *new_head});
                        !back.success)
                        failure = fmt::format("couldn't move {} back to {}: {}", *branch, *old_head, back.stderr_text);
            }
        } else if (auto judged = git::judge_users_hand(locks.index, *old_head, *new_head, false, {}, flags); !judged) {
            failure = judged.error();
        } else {
            hand = std::move(*judged);
        }
        auto const released = locks.release();
        if (unanswered) return git::recovery_waits(checkout, *unanswered);
        if (!failure.empty()) return std::unexpected(failure);
        if (!released) return std::unexpected(released.error());
        // HEAD follows the index and the files by compare-and-swap, so that
        // naming the branch reads no tree over what the user staged.
        if (forward)
            if (auto moved = git::run_git_full(checkout, {"update-ref", "--no-deref", "-m",
                                                          "fleet: fast-forward settled", "HEAD", *new_head, *old_head});
                !moved.success)
                return std::unexpected(fmt::format("couldn't move HEAD to {}: {}", *new_head, moved.stderr_text));
    }
    std::string const& left_at = forward ? *new_head : *old_head;
    auto reattached = handover::attach_detached_head(checkout, *branch, left_at, left_at);
    if (!reattached) {
        switch (reattached.error().stop) {
            case handover::AttachStop::Busy: return git::RecoveryOutcome::Later;
            case handover::AttachStop::HeadMoved:
            case handover::AttachStop::BranchMoved:
                // The user moved on from there in the meantime: what they did
                // stays as it is.
                return told("was cut short while the checkout was detached", reattached.error().detail,
                            "it is left as the user has it", hand, true);
            default:
                return std::unexpected(fmt::format("couldn't put the checkout back on {}: {}", *branch,
                                                   reattached.error().detail));
        }
    }
    if (reached)
        return told(fmt::format("was cut short once the checkout had reached {}", *new_head), {},
                    fmt::format("it is finished at {}: the checkout is on {} there", *new_head, *branch));
    // The branch at the old head never moved, or was taken back since.
    if (at == *old_head)
        return told("was cut short before the branch moved, or once it was back", {},
                    fmt::format("it is taken back to {}: the checkout is on {} there again", *old_head, *branch), hand);
    std::string const cut = fmt::format("was cut short once the branch moved, with the checkout detached at {}", *old_head);
    if (hand.empty())
        return told(cut, {}, fmt::format("it is finished at {}: the checkout is on {} there", *new_head, *branch));
    if (forward && hand.changes.marks_only())
        return told(cut, {}, fmt::format("it is finished at {}: the checkout is on {} there", *new_head, *branch), hand);
    if (forward)
        return told(cut, {},
                    fmt::format("it is finished at {}, the side the user's changes were made on: the checkout is on {} "
                                "there",
                                *new_head, *branch),
                    hand);
    return told(cut, {},
                fmt::format("it is taken back to {}, with {}, as the user's changes were made on the side it started "
                            "from, or on both: the checkout is on {} there",
                            *old_head, *branch, *branch),
                hand);
}

FleetResult<FastForwardSuccess> exact_branch_fast_forward(std::filesystem::path const& checkout,
                                                          std::string const& branch, std::string const& old_head,
                                                          std::string const& new_head) {
    git::recover_interrupted_intents(kFastForwardIntent, checkout, recover_interrupted_fast_forward);
    if (auto refused = refuse_fast_forward(checkout, branch, old_head, new_head)) return *refused;
    // Detach, swap and reattach are three git steps: recorded first, so a
    // crash between them never leaves the checkout detached; with the flags
    // of the index's own the entries of the paths it changes carry now, so
    // that its recovery tells a flag the user set or cleared since from the
    // entry's own.
    auto flags = git::read_flagged_entries(checkout, {{old_head, new_head}});
    if (!flags)
        return refuse(fmt::format("Fleet could not read the checkout's index before its exact ref update; the "
                                  "destination ref was not changed: {}",
                                  flags.error()));
    auto intent = git::WriteIntent::begin(kFastForwardIntent, checkout,
                                          {{"branch", branch},
                                           {"oldHead", old_head},
                                           {"newHead", new_head},
                                           {git::kIndexFlagsKey, git::flagged_entries_json(*flags)}});
    if (!intent) return refuse(fmt::format("{} {}", intent.error().message, intent.error().raw));

    auto detached = checkout_without_hooks(checkout, "--detach", old_head);
    if (!detached.success)
        return refuse(fmt::format(
            "Fleet could not detach the checkout before its exact ref update; the destination ref was not changed: {}{}",
            detached.stderr_text, recovery_suffix(checkout, branch, old_head)));
    if (auto head = exact_project_head(checkout, old_head); !head)
        return refuse(fmt::format(
            "Fleet checkout changed immediately after detach; the destination ref was not changed: {}{}", head.error(),
            recovery_suffix(checkout, branch, old_head)));
    auto status = git::read_git_text(checkout, {"status", "--porcelain", "--untracked-files=all"});
    if (!status)
        return refuse(fmt::format(
            "Fleet could not verify the detached checkout before its exact ref update; the destination ref was not "
            "changed: {}{}",
            status.error().message(), recovery_suffix(checkout, branch, old_head)));
    if (!status->empty())
        return refuse(fmt::format(
            "Fleet checkout changed while preparing its exact ref update; the destination ref was not changed{}.",
            recover_checkout(checkout, branch, old_head, " and checkout recovery failed: {}")));
    auto swapped = git::run_git_full(checkout, {"update-ref", "refs/heads/" + branch, new_head, old_head});
    if (!swapped.success)
        return refuse(fmt::format(
            "Fleet exact-SHA compare-and-swap failed; the destination ref was not changed by Fleet: {}{}",
            swapped.stderr_text, recovery_suffix(checkout, branch, old_head)));

    // The ref has moved: from here on every problem is a warning. The
    // checkout goes back on the branch only from exactly the commit it was
    // detached at, proven in the step that moves it.
    auto reattached = handover::attach_detached_head(checkout, branch, old_head, new_head);
    return confirm_fast_forward(checkout, branch, new_head,
                                reattached ? std::nullopt : std::optional<std::string>(reattached.error().detail));
}

FleetResult<FleetApplyResult> fleet_apply_staged_head_inner(FleetApplyRequest const& r) {
    std::filesystem::path const project = r.project_path;
    auto target = exact_commit_sha(project, r.expected_head, "Expected target HEAD");
    if (!target) return refuse(std::move(target.error()));
    auto staged = exact_commit_sha(project, r.staged_head, "Fleet staged HEAD");
    if (!staged) return refuse(std::move(staged.error()));
    if (auto staging = verify_staging_identity(project, r.staged_branch, *staged, r.staged_worktree_path); !staging)
        return refuse(std::move(staging.error()));
    auto descends = git::strict_is_ancestor(project, *target, *staged);
    if (!descends) return refuse(fmt::format("{} {}", descends.error().message, descends.error().raw));
    if (!*descends) return refuse("Fleet staged HEAD is not a descendant of the attested destination.");

    auto write = git::lock_repo_write(project);
    if (auto staging = verify_staging_identity(project, r.staged_branch, *staged, r.staged_worktree_path); !staging)
        return refuse(std::move(staging.error()));
    auto moved = checked_out_branch_fast_forward(project, r.expected_branch, *target, *staged);
    if (!moved) return refuse(fmt::format("Fleet could not apply the verified staged run: {}", moved.error()));
    return FleetApplyResult{std::move(*target), std::move(*staged), r.expected_branch, moved->confirmed,
                            std::move(moved->warning)};
}

}  // namespace ravel::fleet
