#include "git_write/merge_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "git/checkout_index_lock.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/merge_notes_format.h"
#include "git/move_settlement.h"
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/recovery_locks.h"
#include "git/users_changes.h"
#include "git/users_hand.h"
#include "git_write/merge_state_notes.h"
#include "handover/branch_move.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

namespace fs = std::filesystem;

namespace {

// The commit a name stands for, or none where git says there is none.
std::expected<std::optional<std::string>, std::string> verified(fs::path const& checkout, std::string const& name) {
    auto id = git::read_object_id(checkout, name, "commit");
    if (!id) return std::unexpected(id.error().message());
    return *id;
}

// HEAD, its parents, MERGE_HEAD and the index's conflict stages, as the
// holder of the checkout's locks reads them; a read git gave no answer to is
// the error, never an absence.
std::expected<CheckoutMergeFound, std::string> find_merge(fs::path const& checkout, CheckoutMergeRecord const& r) {
    CheckoutMergeFound found;
    // A detached HEAD: status 1 without words.
    auto const ref = git::read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, git::GitExitAnswer{1, {}});
    if (!ref) return std::unexpected(ref.error().message());
    found.on_branch = *ref == "refs/heads/" + r.branch;
    auto head = verified(checkout, "HEAD");
    if (!head) return std::unexpected(head.error());
    found.head = std::move(*head);
    if (found.head) {
        auto parents = git::read_git_text(checkout, {"show", "-s", "--format=%P", *found.head});
        if (!parents) return std::unexpected(parents.error().message());
        for (auto const parent : git::split_fields(*parents, ' '))
            if (!parent.empty()) found.head_parents.emplace_back(parent);
    }
    auto merge_head = verified(checkout, "MERGE_HEAD");
    if (!merge_head) return std::unexpected(merge_head.error());
    found.merge_head = std::move(*merge_head);
    auto const unmerged = git::read_git_output(checkout, {"ls-files", "-u", "-z"});
    if (!unmerged) return std::unexpected(fmt::format("couldn't read the index: {}", unmerged.error().message()));
    found.unmerged = !unmerged->empty();
    return found;
}

std::string describe(CheckoutMergeFound const& f) {
    return fmt::format("HEAD {} the branch at {} (parents {}), MERGE_HEAD {}{}", f.on_branch ? "names" : "does not name",
                       optional_debug_form(f.head), fmt::join(f.head_parents, " "), optional_debug_form(f.merge_head),
                       f.unmerged ? ", the index holds conflicts" : "");
}

bool holds(std::vector<std::string> const& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// The tree git's merge wrote to the index and the files: AUTO_MERGE where
// this merge wrote it (the notes tell; without them, where it is not the one
// an earlier merge left), else the merge of the reviewed commits as git
// makes it (none where it conflicts).
std::expected<std::optional<std::string>, std::string> merged_tree(fs::path const& checkout,
                                                                   CheckoutMergeRecord const& r,
                                                                   MergeStateJudgement const* judged) {
    auto const auto_merge = git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "AUTO_MERGE"},
                                                 git::GitExitAnswer{1, {}});
    if (!auto_merge) return std::unexpected(auto_merge.error().message());
    bool const gits = judged ? holds(judged->gits, "AUTO_MERGE") : *auto_merge != r.auto_merge;
    if (*auto_merge && gits) {
        auto tree = git::read_object_id(checkout, **auto_merge, "tree");
        if (!tree) return std::unexpected(tree.error().message());
        if (*tree) return *tree;
    }
    // The merge git makes of the reviewed commits; a conflict (status 1,
    // no words) leaves no tree to go back from.
    git::GitReadOptions options;
    options.leave_untouched = true;
    options.answers = {git::GitExitAnswer{1, {}}};
    auto const merged =
        git::read_git(checkout, {"merge-tree", "--write-tree", "--no-messages", r.head, r.source_sha}, options);
    if (!merged) return std::unexpected(merged.error().message());
    std::string const text = merged->text();
    if (merged->code != 0 || text.empty()) return std::optional<std::string>();
    return std::optional<std::string>(text.substr(0, text.find('\n')));
}

// The checkout's own git folder, which holds its merge state files: where
// git's HEAD.lock, held by the recovery, lies.
fs::path git_dir_of(git::RecoveryLocks const& locks) { return locks.head.path().parent_path(); }

// The merge state files git's merge wrote, judged without notes by what
// they name: MERGE_MSG and MERGE_MODE beside this merge's MERGE_HEAD, and an
// AUTO_MERGE other than the one an earlier merge left.
std::expected<std::vector<std::string>, std::string> named_by_the_merge(fs::path const& checkout,
                                                                       CheckoutMergeRecord const& r,
                                                                       CheckoutMergeFound const& f) {
    std::vector<std::string> names;
    bool const own_merge_head = f.merge_head == r.source_sha;
    if (own_merge_head) names.insert(names.end(), {"MERGE_MSG", "MERGE_MODE"});
    auto const auto_merge =
        git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "AUTO_MERGE"}, git::GitExitAnswer{1, {}});
    if (!auto_merge) return std::unexpected(auto_merge.error().message());
    if (*auto_merge && *auto_merge != r.auto_merge) names.emplace_back("AUTO_MERGE");
    if (own_merge_head) names.emplace_back("MERGE_HEAD");
    return names;
}

// What the removal of a merge state did: whether it changed anything, and
// where each file it kept for the user now is.
struct DroppedState {
    bool changed = false;
    std::vector<MovedAside> kept;
};

// Removes the merge state files named and moves those to keep aside beside
// them, where git's next commit does not take them for a merge's (MERGE_HEAD
// last either way, so a recovery cut short finds it still and goes on).
std::expected<DroppedState, std::string> drop_merge_state(fs::path const& git_dir, std::vector<std::string> const& names,
                                                          std::vector<std::string> const& keep) {
    std::vector<std::string> order = names;
    order.insert(order.end(), keep.begin(), keep.end());
    if (auto const merge_head = std::ranges::find(order, "MERGE_HEAD"); merge_head != order.end())
        std::rotate(merge_head, merge_head + 1, order.end());
    auto const folder = DirHandle::open(git_dir);
    if (!folder)
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(git_dir), folder.error().text()));
    DroppedState dropped;
    for (auto const& name : order) {
        if (holds(keep, name)) {
            auto moved = move_aside(*folder, name, "was written since git's merge wrote it");
            if (!moved)
                return std::unexpected(fmt::format("couldn't move {} aside: {}", path_text(git_dir / name), moved.error()));
            dropped.changed = true;
            dropped.kept.push_back(std::move(*moved));
        } else if (auto gone = folder->remove_file(name); gone) {
            dropped.changed = true;
        } else if (!gone.error().is(ENOENT)) {
            return std::unexpected(
                fmt::format("couldn't remove {}: {}", path_text(git_dir / name), gone.error().text()));
        }
    }
    return dropped;
}

// What a restore does: the tree the index and files go back from to the
// reviewed commit (the reviewed commit itself where nothing is to move), and
// the merge state files it removes. It is noted before any of it is done.
struct Settlement {
    std::string from;
    std::vector<std::string> removes;
    /// Merge state files it finds written since, which it keeps aside.
    std::vector<std::string> keeps = {};
    /// The settling notes as written, noted again with the index it places
    /// right before it places it.
    MergeStateNote noted = {};
    /// Its index placed already: what the index and the files hold since is
    /// the user's, and only the merge state goes.
    bool index_placed = false;
};

// Why a settlement did not bring the index and the files back: git's read
// refused to undo the merge (nothing moved), or something failed.
struct Unrestored {
    bool refused = false;
    std::string detail;
};

// The name beside the index under which the settlement of the record with
// this id makes the index it places: the record's id is the application's
// own, so no one else can foresee it, and no sweep of stranded temporaries
// takes it, so its presence tells whether the index was placed.
std::string settling_index_name(std::string_view record_id) { return fmt::format(".index.{}.settling", record_id); }

// Removes what a settlement cut short left of the index it was making (git's
// lock beside it too), once nothing names it any more.
std::expected<void, std::string> remove_settling_index(git::RecoveryLocks const& locks, std::string_view id) {
    fs::path const folder_path = locks.index.index_path().parent_path();
    auto const folder = DirHandle::open(folder_path);
    if (!folder) return std::unexpected(fmt::format("couldn't open {}: {}", path_text(folder_path), folder.error().text()));
    std::string const name = settling_index_name(id);
    for (std::string const& each : {name + ".lock", name})
        if (auto gone = folder->remove_file(each); !gone && !gone.error().is(ENOENT))
            return std::unexpected(fmt::format("couldn't remove {}: {}", path_text(folder_path / each), gone.error().text()));
    return {};
}

// The trailing checksum of an index's bytes, as the notes hold it; "-"
// where there is none.
std::string trailing_checksum(std::optional<std::string> const& bytes, std::size_t size) {
    if (!bytes || bytes->size() < size || size == 0) return "-";
    std::string out;
    for (unsigned char const c : std::string_view(*bytes).substr(bytes->size() - size)) out += fmt::format("{:02x}", c);
    return out;
}

// The settlement of a merge found git's: where the notes prove the whole
// index git's (its checksum is the one noted at git's last hook point), the
// index's own tree, so all git's merge and its hooks staged goes; else the
// merge's tree, path by path, so entries the user staged since stay.
std::expected<Settlement, std::string> plan_settlement(git::RecoveryLocks const& locks,
                                                       fs::path const& checkout, CheckoutMergeRecord const& r,
                                                       CheckoutMergeFound const& f, MergeStateNote const* noted,
                                                       MergeStateNote const& now,
                                                       MergeStateJudgement const* judged) {
    Settlement plan;
    if (judged) {
        plan.removes = judged->gits;
    } else {
        auto named = named_by_the_merge(checkout, r, f);
        if (!named) return std::unexpected(named.error());
        plan.removes = std::move(*named);
    }
    if (noted && noted->index.kind == NotedFile::Kind::File && now.index.kind == NotedFile::Kind::File &&
        noted->index.digest == now.index.digest &&
        // An index git wrote without its checksum proves nothing by it.
        (noted->index.digest.find_first_not_of('0') != std::string::npos || now.index.same_as(noted->index))) {
        auto tree = git::locked_index_tree(locks.index);
        if (!tree) return std::unexpected(tree.error());
        plan.from = std::move(*tree);
        return plan;
    }
    auto const merged = merged_tree(checkout, r, judged);
    if (!merged) return std::unexpected(merged.error());
    if (*merged) {
        plan.from = **merged;
        return plan;
    }
    // Nothing tells which files git's merge wrote: only an index git's merge
    // never reached is settled.
    auto const index = git::locked_index_tree(locks.index);
    if (!index || *index != r.index_tree)
        return std::unexpected(fmt::format("the merge's tree is unknown and the index holds {}; the index and "
                                           "files are left as they are",
                                           index ? *index : index.error()));
    plan.from = r.head;
    return plan;
}

// The index and files back to the reviewed commit from the settlement's
// tree (its notes told the index it places right before it places it), then
// its merge state files; whether anything changed.
std::expected<bool, Unrestored> restore_reviewed(git::RecoveryLocks& locks, fs::path const& checkout,
                                                 std::string const& id, CheckoutMergeRecord const& r,
                                                 Settlement const& plan) {
    auto const failed = [](std::string detail) { return std::unexpected(Unrestored{false, std::move(detail)}); };
    auto const before = git::read_locked_index(locks.index);
    if (!before) return failed(before.error());
    if (plan.from != r.head) {
        auto const holds = [&]() -> std::optional<std::string> {
            auto const at = handover::read_checkout_at(checkout, r.branch, r.head);
            if (!at) return at.error().message();
            if (*at) return std::nullopt;
            return std::string("the checkout left the reviewed commit during the recovery");
        };
        std::size_t const checksum = git::id_bytes(git::format_of_object_id(r.head).value_or(git::ObjectFormat::Sha1));
        auto const placing = [&](std::string const& bytes) -> std::expected<void, std::string> {
            MergeStateNote told = plan.noted;
            told.placing_name = settling_index_name(id);
            told.placing_digest = trailing_checksum(bytes, checksum);
            told.replaced_digest = trailing_checksum(before->bytes, checksum);
            if (auto written = write_merge_notes(id, told); !written)
                return std::unexpected(fmt::format("the index it places could not be noted first: {}", written.error()));
            return {};
        };
        auto settled = git::settle_move_files(locks.index, r.head, plan.from, git::MoveSide::From, holds,
                                                   {settling_index_name(id), placing});
        if (!settled && settled.error().stop == git::TreeReadError::Stop::Refused)
            return std::unexpected(Unrestored{true, settled.error().detail});
        if (!settled)
            return failed(fmt::format("the index and files of the merge {} could not be brought back to {}: {}",
                                      plan.from, r.head, settled.error().detail));
    }
    auto const after = git::read_locked_index(locks.index);
    auto dropped = drop_merge_state(git_dir_of(locks), plan.removes, plan.keeps);
    if (!dropped) return failed(dropped.error());
    for (auto const& kept : dropped->kept)
        spdlog::warn("[git] {} {}; it is kept as {}, where git's next commit does not take it for the merge's",
                     path_text(kept.from), kept.why, path_text(kept.to));
    return dropped->changed || !after || after->bytes != before->bytes;
}

// After a restore: HEAD's reflog notes the reset as git merge --abort's
// reset does (HEAD compared and left where it is), with the HEAD lock given
// up for git's own update and the index lock kept.
void note_reset(git::RecoveryLocks& locks, fs::path const& checkout, CheckoutMergeRecord const& r) {
    if (auto released = locks.head.release(); !released) {
        spdlog::warn("[git] the restored merge in {}: {}", path_text(checkout), git::op_error_text(released.error()));
        return;
    }
    auto noted = git::run_git_full(checkout, {"update-ref", "-m", "reset: moving to HEAD", "HEAD", r.head, r.head});
    if (!noted.success)
        spdlog::warn("[git] the restored merge in {}: HEAD's reflog was not noted: {}", path_text(checkout),
                     noted.failure());
}

// How the index and the files stand against a settlement a recovery cut
// short noted: the recovery removes the merge state files only once the
// index and the files are back from its tree, so only then can the gone ones
// be its own doing, and only then is the merge state it left over an index
// that holds nothing of the merge.
enum class SettlementStand {
    Undone,      ///< back from its tree (whatever the user did on top): what is left of it is the merge state
    UsersAct,    ///< still the merge's, or the index back with the files still the merge's (the user's reset)
    Untold,      ///< a mix neither its steps nor one of the user's explains
    CannotTell,  ///< its tree can no longer be read, and the index and the files are not at the reviewed commit
};

struct JudgedStand {
    SettlementStand stand = SettlementStand::Untold;
    std::string what;  ///< how the index and the files stand, for the log
    /// The paths whose index entries are still the merge's, and how many
    /// paths the settlement's tree differs from the reviewed commit in.
    std::vector<std::string> merges = {};
    std::size_t paths = 0;
};

// "a, b, c and 2 more"
std::string some_paths(std::vector<std::string> const& paths) {
    constexpr std::size_t kNamed = 5;
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) out += (i ? ", " : "") + paths[i];
    if (paths.size() > kNamed) out += fmt::format(" and {} more", paths.size() - kNamed);
    return out;
}

// Whether git can read the tree of an id a settlement noted: a tree no ref
// holds, once the index no longer does, is git's to prune (git gc).
std::expected<bool, std::string> tree_readable(fs::path const& checkout, std::string const& id) {
    auto const tree = git::read_object_id(checkout, id, "tree");
    if (!tree) return std::unexpected(tree.error().message());
    return tree->has_value();
}

// Where the tree a settlement moves from is gone, the index and the files are
// judged against the reviewed commit alone, over the paths the merged commit
// differs from it in (every path the merge can change is one): nothing of
// the merge stands where each entry there is the reviewed commit's and no
// file the merged commit's; anything else cannot be told.
std::expected<JudgedStand, std::string> judge_without_the_tree(git::RecoveryLocks const& locks,
                                                               fs::path const& checkout, CheckoutMergeRecord const& r,
                                                               std::string const& from) {
    JudgedStand judged{SettlementStand::CannotTell, {}};
    std::string const gone = fmt::format("the tree it was undone from, {}, can no longer be read", from);
    for (auto const* end : {&r.head, &r.source_sha}) {
        auto const commit = verified(checkout, *end);
        if (!commit) return std::unexpected(commit.error());
        if (!*commit) {
            judged.what = fmt::format("{}, and neither can the {} commit {}", gone,
                                      end == &r.head ? "reviewed" : "merged", *end);
            return judged;
        }
    }
    auto const stand = git::judge_move_stand(locks.index, r.head, r.source_sha);
    if (!stand) return std::unexpected(stand.error());
    std::vector<std::string> parts;
    if (!stand->index_to.empty())
        parts.push_back(fmt::format("the index holds the merged commit's {}", some_paths(stand->index_to)));
    if (auto const other = stand->paths - stand->index_from.size() - stand->index_to.size(); other != 0)
        parts.push_back(fmt::format("{} of its entries there are neither the reviewed commit's nor the merged one's",
                                    other));
    if (!stand->files_to.empty())
        parts.push_back(fmt::format("the files hold the merged commit's {}", some_paths(stand->files_to)));
    if (parts.empty()) {
        judged.stand = SettlementStand::Undone;
        judged.what = fmt::format("{}; the index and the files hold nothing of the merged commit", gone);
    } else {
        judged.what = fmt::format("{}, and {}", gone, fmt::join(parts, "; "));
    }
    return judged;
}

std::expected<JudgedStand, std::string> judge_settlement_stand(git::RecoveryLocks const& locks,
                                                               fs::path const& checkout, CheckoutMergeRecord const& r,
                                                               std::string const& from) {
    auto const readable = tree_readable(checkout, from);
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) return judge_without_the_tree(locks, checkout, r, from);
    auto const stand = git::judge_move_stand(locks.index, r.head, from);
    if (!stand) return std::unexpected(stand.error());
    std::vector<std::string> parts;
    auto const name = [&](std::vector<std::string> const& paths, std::string_view what) {
        if (!paths.empty()) parts.push_back(fmt::format("{} {}", what, some_paths(paths)));
    };
    name(stand->index_to, "the index holds the merge's");
    name(stand->index_from, "the index holds the reviewed commit's");
    name(stand->files_to, "the files hold the merge's");
    name(stand->files_from, "the files hold the reviewed commit's");
    JudgedStand judged{SettlementStand::Untold,
                       parts.empty() ? std::string("nothing of the merge stands")
                                     : fmt::format("{}", fmt::join(parts, "; ")),
                       stand->index_to, stand->paths};
    bool const index_back = stand->index_to.empty();
    if (index_back && stand->files_to.empty())
        judged.stand = SettlementStand::Undone;
    else if (stand->index_from.empty() || (index_back && stand->files_from.empty()))
        judged.stand = SettlementStand::UsersAct;
    return judged;
}

// The tree a settlement moves the index and the files from, narrowed to the
// paths whose index entries are still the merge's: git merge --abort moves a
// path's file only where it moves that path's entry, so an entry the user
// already took to the reviewed side (unstaged, out of the index) keeps its
// file as it stands. The reviewed commit itself where no entry moves.
std::expected<std::string, std::string> narrowed_from(git::RecoveryLocks const& locks,
                                                      CheckoutMergeRecord const& r, std::string const& from,
                                                      JudgedStand const& stand) {
    if (stand.merges.empty()) return r.head;
    if (stand.merges.size() == stand.paths) return from;
    return git::tree_moved_at(locks.index, r.head, from, stand.merges);
}

}  // namespace

Json checkout_merge_details(CheckoutMergeRecord const& r) {
    return Json{{"branch", r.branch},
                {"head", r.head},
                {"indexTree", r.index_tree},
                {"worktreeTree", r.worktree_tree},
                {"source", r.source},
                {"sourceSha", r.source_sha},
                {"autoMerge", git::intent_value(r.auto_merge)},
                {"gitEnded", r.git_ended}};
}

std::optional<CheckoutMergeRecord> checkout_merge_record(Json const& details) {
    auto field = [&](char const* key) { return json::text_member(details, key); };
    auto branch = field("branch"), head = field("head"), index_tree = field("indexTree"),
         worktree_tree = field("worktreeTree"), source = field("source"), source_sha = field("sourceSha");
    if (!branch || !head || !index_tree || !worktree_tree || !source || !source_sha) return std::nullopt;
    return CheckoutMergeRecord{*branch,  *head,       *index_tree,        *worktree_tree,
                               *source,  *source_sha, field("autoMerge"), git::intent_flag(details, "gitEnded")};
}

CheckoutMergeVerdict judge_checkout_merge(CheckoutMergeRecord const& r, CheckoutMergeFound const& f) {
    if (!f.on_branch || !f.head) return CheckoutMergeVerdict::LeaveMoved;
    // A merge of another commit is not this one.
    if (f.merge_head && *f.merge_head != r.source_sha) return CheckoutMergeVerdict::LeaveMoved;
    if (*f.head == r.head) {
        // Conflicts are git's pause (a resolution may have begun), and so is
        // a hook's refusal once git had ended: both left as the call leaves them.
        if (f.unmerged || (f.merge_head && r.git_ended)) return CheckoutMergeVerdict::LeavePaused;
        // A merge state the user changed (their merge --quit, stash, reset
        // or merge of their own) is no longer git's merge to undo.
        if (f.state_changed) return CheckoutMergeVerdict::LeaveChanged;
        return CheckoutMergeVerdict::Restore;
    }
    if (f.head_parents == std::vector<std::string>{r.head, r.source_sha}) return CheckoutMergeVerdict::Finish;
    return CheckoutMergeVerdict::LeaveMoved;
}

handover::MergeDestinationSnapshot reviewed_destination(CheckoutMergeRecord const& r) {
    return handover::MergeDestinationSnapshot{r.head, r.index_tree, r.worktree_tree, r.branch};
}

namespace {

// The locks released; the error says which one stayed, after problem.
std::expected<git::RecoveryOutcome, std::string> released(git::RecoveryLocks& locks, std::string problem = {}) {
    if (auto let_go = locks.release(); !let_go) problem += (problem.empty() ? "" : "; ") + let_go.error();
    if (!problem.empty()) return std::unexpected(std::move(problem));
    return git::RecoveryOutcome::Settled;
}

// How the user goes on with a merge left paused.
constexpr std::string_view kGoOn = "`git commit` concludes the merge, `git merge --abort` undoes it";

// Logs the one line of what the recovery of a merge did.
void tell(std::string const& what, std::string cut, std::string since, std::string ended, bool warn) {
    git::log_recovery("[git]", {what, std::move(cut), std::move(since), std::move(ended)}, warn);
}

// Brings the checkout back by a settlement already noted, and says what it did.
std::expected<git::RecoveryOutcome, std::string> restore_and_tell(git::RecoveryLocks& locks,
                                                                  git::PendingIntent const& intent,
                                                                  CheckoutMergeRecord const& record,
                                                                  Settlement const& plan, std::string const& what) {
    auto const& checkout = intent.repository;
    auto restored = restore_reviewed(locks, checkout, intent.id, record, plan);
    if (!restored && restored.error().refused) {
        // git's read changed nothing: the merge is the user's, settled once.
        tell(what, "was cut short before its commit", fmt::format("git's read refused to undo it ({})", restored.error().detail),
             fmt::format("the merge is left as it stands, with everything the user did: {}", kGoOn), true);
        return released(locks);
    }
    if (!restored) return released(locks, restored.error().detail);
    if (*restored) {
        note_reset(locks, checkout, record);
        if (auto let_go = locks.index.release(); !let_go) return std::unexpected(let_go.error());
    } else if (auto let_go = locks.release(); !let_go) {
        return std::unexpected(let_go.error());
    }
    auto const proof = handover::prove_merge_destination_restored(checkout, reviewed_destination(record));
    std::string const placed_cut = "was cut short once its undoing had placed the index";
    std::string const before_commit = "was cut short before its commit";
    if (plan.index_placed && plan.removes.empty())
        tell(what, placed_cut, {},
             "what the index and the files hold since is the user's, and nothing of the merge state it had left is as "
             "it found it any more, so the checkout is left as it is",
             false);
    else if (plan.index_placed)
        tell(what, placed_cut, {},
             fmt::format("what the index and the files hold since is the user's, so only the merge state the undoing "
                         "had left, still exactly as it found it, is removed ({}), and the rest is left as it is",
                         fmt::join(plan.removes, ", ")),
             false);
    else if (!*restored && proof)
        tell(what, before_commit, {}, "the checkout holds nothing of it to undo, so nothing was changed", false);
    else if (!*restored)
        tell(what, before_commit, {},
             fmt::format("the checkout holds nothing of it to undo, so nothing was changed, and it is not the reviewed "
                         "state either: {}",
                         proof.error()),
             true);
    else if (!proof)
        tell(what, "was undone where the user had not changed it since", {},
             fmt::format("the rest is kept: {}", proof.error()), true);
    else
        tell(what, before_commit, {}, fmt::format("the checkout is back at {}", record.head), false);
    return git::RecoveryOutcome::Settled;
}

// Whether a settlement placed the index it made: known from its notes,
// never guessed from what the index holds. It is placed where the index is
// the one it made; not where the index is the one it replaced; else the
// user's git wrote the index since, and it was placed where the index it
// made is gone from its name (renamed over the index: no sweep takes that
// name, and only the recovery removes it, once its notes no longer name
// it). None where the notes do not tell (an older recovery's).
std::expected<std::optional<bool>, std::string> index_placed(git::RecoveryLocks const& locks,
                                                             MergeStateNote const& noted, MergeStateNote const& now) {
    if (!noted.placing_told) return std::optional<bool>();
    if (noted.placing_name.empty()) return std::optional<bool>(false);
    bool const indexed = now.index.kind == NotedFile::Kind::File;
    if (indexed && now.index.digest == noted.placing_digest) return std::optional<bool>(true);
    if (indexed ? now.index.digest == noted.replaced_digest : noted.replaced_digest == "-")
        return std::optional<bool>(false);
    fs::path const made = locks.index.index_path().parent_path() / noted.placing_name;
    struct stat st {};
    if (::lstat(made.c_str(), &st) == 0) return std::optional<bool>(false);
    if (errno == ENOENT) return std::optional<bool>(true);
    return std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(made), os_error_text(errno)));
}

// The user's changes to what a merge changed (the paths from the reviewed
// commit to the tree it is undone from) that git's abort would refuse or
// lose: all but those of a path whose index entry the user already took to
// the reviewed side, whose file git's abort leaves as it is.
std::expected<git::UsersChanges, std::string> users_merge(git::RecoveryLocks const& locks,
                                                               CheckoutMergeRecord const& r, std::string const& from) {
    auto changes = git::judge_users_changes(locks.index, r.head, from, false);
    if (!changes) return std::unexpected(changes.error());
    std::erase_if(changes->changes,
                  [](git::UserChange const& c) { return c.entry == git::MoveSide::From; });
    return changes;
}

// A settlement a recovery cut short, judged again from its notes: the
// settlement to finish (noted again first where it moves less than noted,
// so a recovery cut short once more judges by what it moves), or none where
// the checkout is done with: left as it stands, or, where the index and the
// files hold nothing of the merge any more but the checkout has moved on or
// paused on another git command (the user's commit, cherry-pick or revert
// over the undone merge), rid of the merge state files the settlement noted
// that are still exactly as it noted them, and nothing else.
std::expected<std::optional<Settlement>, std::string> continue_settlement(
    git::RecoveryLocks const& locks, git::PendingIntent const& intent, CheckoutMergeRecord const& r,
    CheckoutMergeFound const& found, CheckoutMergeVerdict verdict, MergeStateNote const& noted,
    MergeStateNote const& now, MergeStateJudgement const& judged, std::string const& what) {
    auto const& checkout = intent.repository;
    bool const moved_on = verdict == CheckoutMergeVerdict::LeavePaused || verdict == CheckoutMergeVerdict::LeaveMoved;
    std::string_view const since = verdict == CheckoutMergeVerdict::LeavePaused
                                       ? "another git command has paused on the checkout since"
                                       : "the checkout has moved on since";
    auto placed = index_placed(locks, noted, now);
    if (!placed) return std::unexpected(placed.error());
    // A MERGE_HEAD the user's git wrote anew since the settlement noted it
    // (told by the file's identity, not its bytes, which a merge of the same
    // commit writes again) is the user's own merge: it is theirs whole, its
    // merge state with it, and nothing of it is removed or moved aside.
    if (holds(judged.rewritten, "MERGE_HEAD")) {
        tell(what, "was cut short while it was undone", "the user has merged again since (MERGE_HEAD was written anew)",
             fmt::format("the user's merge is left as it stands, with its merge state and everything the user did: {}",
                         kGoOn),
             true);
        return std::optional<Settlement>();
    }
    if (*placed == true && !moved_on) {
        // Whatever the index and the files hold since is the user's: only
        // the merge state it had left goes, and a file the user wrote since
        // is kept aside.
        std::vector<std::string> keeps;
        if (verdict == CheckoutMergeVerdict::LeaveChanged) keeps = judged.rewritten;
        return std::optional<Settlement>(Settlement{r.head, judged.gits, std::move(keeps), noted, true});
    }
    if (*placed == true && !judged.gits.empty()) {
        auto dropped = drop_merge_state(git_dir_of(locks), judged.gits, {});
        if (!dropped) return std::unexpected(dropped.error());
        tell(what, "was cut short once its undoing had placed the index", std::string(since),
             fmt::format("the merge state the undoing had left, still exactly as it found it, is removed ({}), and the "
                         "rest is left as it is: {}",
                         fmt::join(judged.gits, ", "), describe(found)),
             true);
        return std::optional<Settlement>();
    }
    if (*placed == false && !noted.placing_name.empty()) {
        // The index it was about to place never took the index's place: the
        // notes no longer name it, and it goes.
        MergeStateNote again = noted;
        again.placing_name.clear();
        if (auto written = write_merge_notes(intent.id, again); !written)
            return std::unexpected(fmt::format("{} was not settled, as its settling could not be noted again first: {}",
                                               what, written.error()));
        if (auto removed = remove_settling_index(locks, intent.id); !removed) return std::unexpected(removed.error());
    }
    if (moved_on && judged.gits.empty()) {
        tell(what, "was cut short while it was undone", std::string(since),
             fmt::format("nothing of the merge state is as the undoing found it any more, so the checkout is left as it "
                         "is: {}",
                         describe(found)),
             true);
        return std::optional<Settlement>();
    }
    auto const stand = judge_settlement_stand(locks, checkout, r, noted.from);
    if (!stand) return std::unexpected(stand.error());
    if (stand->stand == SettlementStand::CannotTell) {
        tell(what, "was cut short while it was undone", stand->what,
             fmt::format("the recovery cannot tell what of the merge is left, so the checkout is left as it is: {}",
                         describe(found)),
             true);
        return std::optional<Settlement>();
    }
    if (verdict == CheckoutMergeVerdict::Restore && *placed != true && stand->stand != SettlementStand::Undone) {
        // Before its index was placed, a change of the user's to what it
        // merged makes the merge the user's, as git's abort would refuse it.
        auto const theirs = users_merge(locks, r, noted.from);
        if (!theirs) return std::unexpected(theirs.error());
        if (!theirs->changes.empty()) {
            tell(what, "was cut short while it was undone, before its index was placed",
                 fmt::format("the user has changed what it merged since: {}", theirs->named()),
                 fmt::format("the merge is left as it stands, with everything the user did: {}", kGoOn), true);
            return std::optional<Settlement>();
        }
    }
    switch (stand->stand) {
        case SettlementStand::CannotTell: break;
        case SettlementStand::UsersAct:
        case SettlementStand::Untold:
            // Its merge state as noted: the settlement goes on where the
            // index and the files stand, path by path.
            if (verdict == CheckoutMergeVerdict::Restore) break;
            if (moved_on)
                tell(what, "was cut short while it was undone",
                     fmt::format("{} while the index or the files still hold the merge's ({})", since, stand->what),
                     fmt::format("the checkout is left as it is: {}", describe(found)), true);
            else if (stand->stand == SettlementStand::UsersAct)
                tell(what, "was cut short while it was undone",
                     fmt::format("the user has acted on it since ({}; {})", fmt::join(judged.changes, ", "), stand->what),
                     fmt::format("the checkout is left as the user left it: {}", describe(found)), true);
            else
                tell(what, "was cut short while it was undone",
                     fmt::format("its merge state has been changed since ({}) while the index and the files stand "
                                 "neither as before the undoing nor as after it ({})",
                                 fmt::join(judged.changes, ", "), stand->what),
                     fmt::format("the checkout is left as it is: {}", describe(found)), true);
            return std::optional<Settlement>();
        case SettlementStand::Undone: break;
    }
    auto from = narrowed_from(locks, r, noted.from, *stand);
    if (!from) return std::unexpected(from.error());
    if (*from != noted.from) {
        MergeStateNote again = noted;
        again.from = *from;
        again.placing_name.clear();
        if (auto written = write_merge_notes(intent.id, again); !written)
            return std::unexpected(fmt::format("{} was not settled, as its settling could not be noted again first: {}",
                                               what, written.error()));
    }
    if (!moved_on) {
        // Where the merge state was changed since, the files the user wrote
        // are kept aside.
        std::vector<std::string> keeps;
        if (verdict == CheckoutMergeVerdict::LeaveChanged) keeps = judged.rewritten;
        MergeStateNote again = noted;
        again.from = *from;
        again.placing_name.clear();
        return std::optional<Settlement>(Settlement{*from, judged.gits, std::move(keeps), std::move(again)});
    }
    auto dropped = drop_merge_state(git_dir_of(locks), judged.gits, {});
    if (!dropped) return std::unexpected(dropped.error());
    tell(what, "was cut short while it was undone", std::string(since),
         fmt::format("the index and the files hold nothing of the merge, so the merge state the undoing had left, "
                     "still exactly as it found it, is removed ({}), and the rest is left as it is: {}",
                     fmt::join(judged.gits, ", "), describe(found)),
         true);
    return std::optional<Settlement>();
}

std::expected<git::RecoveryOutcome, std::string> settle_checkout_merge(git::PendingIntent const& intent) {
    auto const record = checkout_merge_record(intent.details);
    if (!record) return std::unexpected(std::string("the record of the merge is incomplete"));
    auto const& checkout = intent.repository;
    if (auto outside = git::recovery_outside_work_tree(checkout)) return *outside;
    // What git's merge had written by its last hook point, or what the
    // recovery cut short was settling; an index it was about to place is
    // kept from the sweep of stranded indexes while the notes name it.
    auto const notes = read_merge_notes(intent.id);
    // Under the HEAD lock and git's index lock no git of the user's changes
    // the checkout; one of the gone instance's own is recovered by taking it.
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto& locks = **taken;
    auto const settled = [&](std::string problem = {}) { return released(locks, std::move(problem)); };
    auto const what = fmt::format("the merge of {} into {} in {}", record->source, record->branch, path_text(checkout));
    auto read = find_merge(checkout, *record);
    if (!read) return settled(read.error());
    auto& found = *read;
    // The notes against what stands now.
    auto const format = git::format_of_object_id(record->head);
    MergeStateNote now = merge_state_now(git_dir_of(locks), locks.index.index_path(),
                                         git::id_bytes(format.value_or(git::ObjectFormat::Sha1)));
    MergeStateNote const* noted = notes && *notes ? &**notes : nullptr;
    // The index a recovery cut short was making, where its notes do not
    // name it as about to be placed, is no evidence of anything: it goes.
    if (!noted || noted->point != git::merge_notes_format::kSettlingPoint || noted->placing_name.empty())
        if (auto removed = remove_settling_index(locks, intent.id); !removed) return settled(removed.error());
    std::optional<MergeStateJudgement> judged;
    if (noted) judged = judge_merge_state(*noted, now, record->source_sha);
    // Why what git had written cannot be told: notes that are not the
    // application's or not whole, or none where git's merge state shows
    // that git passed a hook point, where they would have been written.
    std::optional<std::string> untold;
    if (!notes) {
        untold = fmt::format("what git had written by then cannot be told ({})", notes.error());
    } else if (!noted) {
        std::vector<std::string_view> written;
        for (auto const name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"})
            if (now.files[name].kind != NotedFile::Kind::Absent) written.emplace_back(name);
        if (!written.empty())
            untold = fmt::format("the notes of what git had written by then are missing ({}), though git had "
                                 "written {}",
                                 path_text(merge_notes_file(intent.id).value_or(fs::path())), fmt::join(written, ", "));
    }
    found.state_changed = untold || (judged && !judged->changes.empty());
    auto const verdict = judge_checkout_merge(*record, found);
    // A settlement cut short: finished, or its merge state dropped, as far
    // as its own steps explain what stands.
    if (noted && noted->point == git::merge_notes_format::kSettlingPoint &&
        verdict != CheckoutMergeVerdict::Finish) {
        auto continued = continue_settlement(locks, intent, *record, found, verdict, *noted, now, *judged, what);
        if (!continued) return settled(continued.error());
        if (!*continued) return settled();
        return restore_and_tell(locks, intent, *record, **continued, what);
    }
    switch (verdict) {
        case CheckoutMergeVerdict::LeavePaused:
            tell(what, "was cut short where git had paused it", {},
                 fmt::format("it stays paused as git left it: {}", describe(found)), false);
            return settled();
        case CheckoutMergeVerdict::LeaveMoved:
            tell(what, "was cut short", "the checkout has moved on since",
                 fmt::format("it is left as it is: {}", describe(found)), true);
            return settled();
        case CheckoutMergeVerdict::LeaveChanged:
            if (untold)
                tell(what, "was cut short", *untold, fmt::format("the checkout is left as it is: {}", describe(found)),
                     true);
            else
                tell(what, "was cut short",
                     fmt::format("its merge state has been changed since git wrote it ({})",
                                 fmt::join(judged->changes, ", ")),
                     fmt::format("the checkout is left as it is: {}", describe(found)), true);
            return settled();
        case CheckoutMergeVerdict::Finish: {
            auto names = judged ? std::expected<std::vector<std::string>, std::string>(judged->gits)
                                : named_by_the_merge(checkout, *record, found);
            if (!names) return settled(names.error());
            auto dropped = drop_merge_state(git_dir_of(locks), *names, {});
            if (dropped)
                tell(what, "was committed by git", {},
                     fmt::format("its merge state {}", dropped->changed ? "is cleared as git's finished merge clears it"
                                                                        : "was cleared already"),
                     false);
            return settled(dropped ? std::string() : dropped.error());
        }
        case CheckoutMergeVerdict::Restore: break;
    }
    // The settlement is noted before the index or any file moves: a
    // recovery cut short anywhere finds its own notes and finishes exactly
    // this settlement, taking none of the user's files for git's.
    auto planned = plan_settlement(locks, checkout, *record, found, noted, now, judged ? &*judged : nullptr);
    if (!planned) return settled(planned.error());
    Settlement plan = std::move(*planned);
    if (plan.from != record->head) {
        // A change of the user's to what it merged, which git's abort would
        // refuse or lose, makes the merge the user's: it is left whole.
        auto const theirs = users_merge(locks, *record, plan.from);
        if (!theirs) return settled(theirs.error());
        if (!theirs->changes.empty()) {
            tell(what, "was cut short before its commit",
                 fmt::format("the user has changed what it merged since: {}", theirs->named()),
                 fmt::format("the merge is left paused as git leaves it, with everything the user did: {}", kGoOn),
                 true);
            return settled();
        }
        auto const stand = judge_settlement_stand(locks, checkout, *record, plan.from);
        if (!stand) return settled(stand.error());
        if (stand->stand == SettlementStand::CannotTell)
            return settled(fmt::format("{} was not settled: {}", what, stand->what));
        auto narrowed = narrowed_from(locks, *record, plan.from, *stand);
        if (!narrowed) return settled(narrowed.error());
        plan.from = std::move(*narrowed);
    }
    MergeStateNote settling = now;
    settling.point = std::string(git::merge_notes_format::kSettlingPoint);
    settling.from = plan.from;
    settling.removes = plan.removes;
    plan.noted = settling;
    if (auto written = write_merge_notes(intent.id, settling); !written)
        return settled(
            fmt::format("{} was not settled, as its settling could not be noted first: {}", what, written.error()));
    return restore_and_tell(locks, intent, *record, plan, what);
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_checkout_merge(git::PendingIntent const& intent) {
    auto outcome = settle_checkout_merge(intent);
    if (!outcome || *outcome != git::RecoveryOutcome::Settled) return outcome;
    // The record goes before its notes, so a start cut short in between
    // still finds the notes with the record.
    if (auto removed = git::settle_intent(intent); !removed)
        return std::unexpected(git::op_error_text(removed.error()));
    sweep_orphan_merge_notes();
    return outcome;
}

}  // namespace ravel::git_write
