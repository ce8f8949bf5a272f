#include "git_expert/stashes.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <set>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/stash_trees.h"
#include "git/recovery_locks.h"
#include "git/users_hand.h"
#include "git/write_runners.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/sequencer.h"
#include "json/members.h"

namespace ravel::git_expert {

namespace {

constexpr std::size_t kStashLimit = 100;
constexpr std::size_t kCountWorkers = 4;

constexpr std::string_view kListFailed = "Couldn't list stashes.";

Outcome<std::uint32_t> stash_file_count(Path const& project, std::string const& oid) {
    auto shown = TRY(git_changes::answered(
        git::read_git_text(project, {"stash", "show", "--include-untracked", "--name-only", "--format=", oid}),
        kListFailed));
    std::uint64_t count = 0;
    for (auto line : git::split_lines(shown))
        if (!trim(line).empty()) ++count;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

constexpr std::string_view kPopIntent = "popStash";

// The reviewed, clean checkout a stash is about to be applied to, and the
// listed stash.
struct StashApplication {
    GitChangesSnapshot before;
    GitStashEntry entry;
};

Outcome<StashApplication> prepare_stash_apply(Path const& project, std::string const& stash_oid,
                                              GitStateProof const& expected) {
    auto snap = TRY(verify_state(project, expected));
    TRY_VOID(require_clean(snap.files, "applying a stash"));
    auto entry = TRY(find_stash(project, stash_oid));
    return StashApplication{std::move(snap), std::move(entry)};
}

// Applies a stash found by prepare_stash_apply; the fresh snapshot.
Outcome<GitChangesSnapshot> run_stash_apply(Path const& project, std::string const& stash_oid) {
    auto run = git::run_git_full(project, {"stash", "apply", "--index", stash_oid});
    if (run.success) return snapshot(project);
    auto conflicted = conflict_files(project);
    std::string raw = run.stderr_text;
    if (!conflicted) raw += "\n" + conflicted.error().raw;
    bool const conflicts = conflicted && !conflicted->empty();
    GitOpError e = error(conflicts ? GitErrorKind::MergeConflict : GitErrorKind::Unknown,
                         "Git couldn't apply the selected stash cleanly. The stash was kept.", std::move(raw));
    if (conflicted) e.files = std::move(*conflicted);
    return std::unexpected(std::move(e));
}

// Applies the stash to a clean, reviewed working tree; the fresh snapshot.
Outcome<GitChangesSnapshot> apply_stash_impl(Path const& project, std::string const& stash_oid,
                                             GitStateProof const& expected) {
    TRY(prepare_stash_apply(project, stash_oid, expected));
    return run_stash_apply(project, stash_oid);
}

constexpr std::string_view kPopUnjudged = "Couldn't tell what the checkout holds once the stash is applied.";

// The tree git's merge of side into head writes, when it merges cleanly;
// none where it does not (status 1, no words).
Outcome<std::optional<std::string>> clean_merge_tree(Path const& project, std::string const& head,
                                                     std::string const& side) {
    git::GitReadOptions options;
    options.answers = {git::kQuietAbsence};
    auto run = TRY(git_changes::answered(git::read_git(project, {"merge-tree", "--write-tree", head, side}, options),
                                         kPopUnjudged));
    if (run.code != 0) return std::nullopt;
    auto const text = run.text();
    auto lines = git::split_lines(text);
    if (lines.empty() || !is_commit_id_text(trim(lines.front()))) return std::nullopt;
    return std::string(trim(lines.front()));
}

// What the checkout shows once the stash is applied with its index to the
// clean checkout at head: the index tree and the working-tree tree of its
// state proof. Nothing where that cannot be told beforehand: the stash was
// made on a commit head does not descend from, or its changes do not merge
// cleanly into head.
Outcome<std::optional<git::StashTrees>> applied_stash_trees(Path const& project, GitStashEntry const& entry,
                                                           std::string const& head) {
    if (!entry.base_oid || !entry.index_oid) return std::nullopt;
    if (head == *entry.base_oid) return git_changes::answered(git::read_stash_trees(project, entry.oid), kPopUnjudged);
    // Not an ancestor: status 1, no words.
    git::GitReadOptions options;
    options.answers = {git::kQuietAbsence};
    auto descends = TRY(git_changes::answered(
        git::read_git(project, {"merge-base", "--is-ancestor", *entry.base_oid, head}, options), kPopUnjudged));
    if (descends.code != 0) return std::nullopt;
    // The stash's own parent is then the merge base of head with either of
    // its sides, so git's merge of a side is the merge the apply makes.
    auto index = TRY(clean_merge_tree(project, head, *entry.index_oid));
    auto working = TRY(clean_merge_tree(project, head, entry.oid));
    if (!index || !working) return std::nullopt;
    if (entry.untracked_oid) {
        // The untracked files come back beside the tracked ones.
        auto untracked = TRY(git_changes::answered(git::read_tree_of(project, *entry.untracked_oid), kPopUnjudged));
        if (!untracked) return std::nullopt;
        working = TRY(git_changes::answered(git::read_overlay_trees(project, *working, *untracked), kPopUnjudged));
    }
    return git::StashTrees{std::move(*index), std::move(*working)};
}

Outcome<Json> pop_details(Path const& project, StashApplication const& application) {
    Json details = Json::object();
    details["stashOid"] = application.entry.oid;
    details["selector"] = application.entry.selector;
    details["headSha"] = application.before.head_sha.value_or("");
    details["indexTree"] = nullptr;
    details["workingTree"] = nullptr;
    if (application.before.head_sha)
        if (auto trees = TRY(applied_stash_trees(project, application.entry, *application.before.head_sha))) {
            details["indexTree"] = trees->index_tree;
            details["workingTree"] = trees->working_tree;
        }
    return details;
}

// Drops the stash through its selector and confirms the id is gone. git
// drops whatever the selector names when it runs and says which one (in
// full with this abbreviation length): an entry a stash pushed in between
// moved there is stored again.
Outcome<void> drop_stash_oid(Path const& project, std::string const& stash_oid) {
    auto entry = TRY(find_stash(project, stash_oid));
    auto named = TRY(ref_object(project, entry.selector));
    if (named != stash_oid) return std::unexpected(stale_error("stash stack"));
    auto run = git::run_git_full_c_locale(project, {"-c", "core.abbrev=40", "stash", "drop", entry.selector});
    if (!run.success)
        return std::unexpected(error(GitErrorKind::Unknown, "Couldn't remove the selected stash.", run.stderr_text));
    std::string restored;
    auto const open = run.stdout_text.rfind('(');
    auto const close = run.stdout_text.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        auto const dropped = run.stdout_text.substr(open + 1, close - open - 1);
        if (is_commit_id_text(dropped) && dropped != stash_oid) {
            // The entry is stored again whatever its message could be read
            // as; a subject git gave no answer for is not taken for an empty
            // one, only noted.
            auto const subject = git::read_git_text(project, {"log", "-1", "--format=%s", dropped});
            auto back = git::run_git_full(project, {"stash", "store", "-m", subject.value_or(""), dropped});
            restored = fmt::format("; git dropped {} instead, which {}", dropped,
                                   back.success ? "was stored again" : "could not be stored again: " + back.stderr_text);
            if (!subject) restored += fmt::format(" (without its message: {})", subject.error().message());
        }
    }
    auto after = TRY(list_stashes_impl(project));
    if (std::any_of(after.begin(), after.end(), [&](auto const& s) { return s.oid == stash_oid; }))
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "Git did not remove the reviewed stash. Refresh the stash list.",
                                     "immutable stash object remains in refs/stash reflog" + restored));
    return {};
}

// The user's changes to the paths a pop's apply writes, judged by the one
// rule of the user's hand from the clean checkout at head to what the
// apply leaves in the files, under the recovery locks. A path the stash
// holds staged otherwise than both head and its files is left out: one tree
// cannot tell its entry apart. None: another git holds the checkout.
std::expected<std::optional<git::UsersHand>, std::string> stash_pop_hand(Path const& project, std::string const& head,
                                                                         std::string const& index_tree,
                                                                         std::string const& working_tree) {
    auto const paths_between = [&](std::string const& from, std::string const& to)
        -> std::expected<std::set<std::string>, std::string> {
        auto const listed = git::read_git_paths(project, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", from, to});
        if (!listed) return std::unexpected(listed.error().message());
        return std::set<std::string>(listed->begin(), listed->end());
    };
    auto const staged = paths_between(head, index_tree);
    if (!staged) return std::unexpected(staged.error());
    auto const apart = paths_between(index_tree, working_tree);
    if (!apart) return std::unexpected(apart.error());
    auto taken = git::take_recovery_locks(project);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<git::UsersHand>();
    auto hand = git::judge_users_hand((*taken)->index, head, working_tree);
    auto released = (*taken)->release();
    if (!hand) return std::unexpected(hand.error());
    if (!released) return std::unexpected(released.error());
    std::erase_if(hand->changes.changes,
                  [&](git::UserChange const& c) { return staged->contains(c.path) && apart->contains(c.path); });
    return std::optional<git::UsersHand>(std::move(*hand));
}

// The repository held for a stash's write, its index brought up to date
// first as git's stash brings it (the stat data refreshed, the tree cache
// written): the write's looks and its git read both once.
Outcome<git::RepositoryMutationGuard> lock_for_stash_write(Path const& project, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    git::refresh_index_for_write(project);
    return guard;
}

}  // namespace

Outcome<std::vector<GitStashEntry>> list_stashes_impl(Path const& project) {
    auto const listing = TRY(git_changes::answered(
        git::read_git_text(project, {"stash", "list", "--format=%H%x00%gd%x00%gs%x00%cI%x00%P"}), kListFailed));
    std::vector<GitStashEntry> out;
    auto lines = git::split_lines(listing);
    if (lines.size() > kStashLimit) lines.resize(kStashLimit);
    for (auto line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = git::split_fields(line, '\0');
        auto field = [&](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
        GitStashEntry e;
        e.oid = field(0);
        e.selector = field(1);
        if (e.oid.empty() || e.selector.empty()) continue;
        e.message = field(2);
        e.timestamp = field(3);
        auto parents = split_words(field(4));
        if (parents.size() > 0) e.base_oid = parents[0];
        if (parents.size() > 1) e.index_oid = parents[1];
        if (parents.size() > 2) e.untracked_oid = parents[2];
        out.push_back(std::move(e));
    }

    // One "stash show" per stash; they are independent, so four run at a
    // time. A count git gave no answer for is the listing's error.
    std::atomic<std::size_t> next{0};
    std::vector<std::optional<GitOpError>> unanswered(out.size());
    auto count_files = [&] {
        for (std::size_t i; (i = next++) < out.size();) {
            auto count = stash_file_count(project, out[i].oid);
            if (count)
                out[i].file_count = *count;
            else
                unanswered[i] = std::move(count.error());
        }
    };
    std::vector<std::future<void>> helpers;
    for (std::size_t n = 1; n < std::min<std::size_t>(kCountWorkers, out.size()); ++n) {
        try {
            helpers.push_back(std::async(std::launch::async, count_files));
        } catch (std::system_error const&) {
            break;  // no thread to spare: this one counts the rest
        }
    }
    count_files();
    for (auto& h : helpers) h.get();
    for (auto& failed : unanswered)
        if (failed) return std::unexpected(std::move(*failed));
    return out;
}

Outcome<GitStashEntry> find_stash(Path const& project, std::string const& stash_oid) {
    if (!is_commit_id_text(stash_oid))
        return std::unexpected(error(GitErrorKind::InvalidName, "The selected commit id is invalid.", stash_oid));
    auto stashes = TRY(list_stashes_impl(project));
    for (auto& s : stashes)
        if (s.oid == stash_oid) return std::move(s);
    return std::unexpected(stale_error("selected stash"));
}

Outcome<std::vector<GitStashEntry>> list_git_stashes(Path const& project) {
    TRY(snapshot(project));
    return list_stashes_impl(project);
}

Outcome<GitStashMutationResult> create_git_stash(Path const& project, std::string const& message,
                                                 bool include_untracked, GitStateProof const& expected,
                                                 WriteAdmission const& admission) {
    auto guard = TRY(lock_for_stash_write(project, admission));
    auto snap = TRY(verify_state(project, expected));
    if (snap.files.empty())
        return std::unexpected(error(GitErrorKind::NothingToCommit, "There are no local changes to stash."));
    auto text = TRY(validate_message(message, "stash message", true));
    std::set<std::string> before;
    auto const listed = TRY(list_stashes_impl(project));
    for (auto const& s : listed) before.insert(s.oid);

    std::vector<std::string> args = {"stash", "push"};
    if (include_untracked) args.push_back("--include-untracked");
    if (!text.empty()) {
        args.push_back("-m");
        args.push_back(text);
    }
    auto run = git::run_git_full(project, args);
    if (!run.success)
        return std::unexpected(error(GitErrorKind::Unknown, "Couldn't stash the reviewed changes.", run.stderr_text));

    std::optional<GitStashEntry> created;
    auto after = TRY(list_stashes_impl(project));
    for (auto& s : after)
        if (!before.contains(s.oid)) {
            created = std::move(s);
            break;
        }
    if (!created)
        return std::unexpected(error(GitErrorKind::StalePreview,
                                     "Git reported a stash but Ravelthorn could not identify its immutable object. "
                                     "Review the stash list before continuing.",
                                     run.stdout_text));
    auto fresh = TRY(snapshot(project));
    return GitStashMutationResult{"Saved the reviewed changes in a stash.", std::move(created), fresh.proof};
}

Outcome<GitStashMutationResult> apply_git_stash(Path const& project, std::string const& stash_oid,
                                                GitStateProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_for_stash_write(project, admission));
    auto snap = TRY(apply_stash_impl(project, stash_oid, expected));
    constexpr std::string_view kApplied = "Applied the reviewed stash. The stash entry was kept.";
    // Only git's own listing without it says the entry is gone.
    auto kept = find_stash(project, stash_oid);
    if (!kept && kept.error().kind != GitErrorKind::StalePreview)
        return std::unexpected(error(GitErrorKind::Unknown,
                                     fmt::format("{} The stash list could not be read afterwards: {}", kApplied,
                                                 kept.error().message),
                                     kept.error().raw));
    return GitStashMutationResult{std::string(kApplied), kept ? std::optional(std::move(*kept)) : std::nullopt,
                                  snap.proof};
}

Outcome<GitStashMutationResult> pop_git_stash(Path const& project, std::string const& stash_oid,
                                              GitStateProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_for_stash_write(project, admission));
    git::recover_interrupted_intents(kPopIntent, project, recover_interrupted_stash_pop);
    auto application = TRY(prepare_stash_apply(project, stash_oid, expected));
    // The apply and the drop are two git runs: the record lets the next start
    // drop a stash whose changes were applied when the application stopped
    // between them.
    auto intent = git::WriteIntent::begin(kPopIntent, project, TRY(pop_details(project, application)));
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto snap = TRY(run_stash_apply(project, stash_oid));
    // The drop is noted before it runs: a crash from here on left the
    // stash applied, as the record then says.
    Json applied = intent->record().details;
    applied["applied"] = true;
    if (auto noted = intent->advance(std::move(applied)); !noted)
        spdlog::warn("[git_expert] the pop of {} in {} could not note its apply: {}", stash_oid, path_text(project),
                     noted.error().raw);
    if (auto dropped = drop_stash_oid(project, stash_oid); !dropped)
        return std::unexpected(error(dropped.error().kind,
                                     "The stash was applied, but Git could not drop the stash entry. Your files are "
                                     "present and the stash was kept.",
                                     dropped.error().raw));
    return GitStashMutationResult{"Popped the reviewed stash.", std::nullopt, snap.proof};
}

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_stash_pop(git::PendingIntent const& intent) {
    Path const& project = intent.repository;
    auto const oid = json::text_member(intent.details, "stashOid");
    if (!oid || !is_commit_id_text(*oid)) return std::unexpected(std::string("the record names no stash"));
    std::error_code ec;
    // A checkout moved or deleted may hold the stash wherever it is now.
    if (!std::filesystem::is_directory(project, ec)) return git::RecoveryOutcome::Unfound;
    auto const locked = git::read_git_index_lock_present(project);
    if (!locked) return git::recovery_waits(project, locked.error());
    if (*locked) return git::RecoveryOutcome::Later;
    auto const head_sha = json::text_member(intent.details, "headSha").value_or("");
    auto const index_tree = json::text_member(intent.details, "indexTree");
    auto const working_tree = json::text_member(intent.details, "workingTree");
    bool const applied = git::intent_flag(intent.details, "applied");
    git::WriteMade const made{fmt::format("the pop of stash {} in {}", *oid, path_text(project)), head_sha,
                              working_tree.value_or(""), {fmt::format("stash {}", *oid)}};
    auto const told = [&](std::string cut, std::string since, std::string ended, git::UsersHand const& hand, bool users) {
        git::log_recovery("[git_expert]", {made.write, std::move(cut), std::move(since), std::move(ended),
                                           git::kept_as_the_user_has_them(hand)},
                          users || !hand.empty());
        return git::RecoveryOutcome::Settled;
    };
    std::string const cut = applied ? "was cut short between its apply and its drop" : "was cut short";
    auto listed = find_stash(project, *oid);
    if (!listed) {
        // Dropped already, by the pop itself or by the user.
        if (listed.error().kind == GitErrorKind::StalePreview)
            return told(cut, {}, fmt::format("nothing of it is left: stash {} is no longer listed", *oid), {}, false);
        return std::unexpected(listed.error().message + " " + listed.error().raw);
    }
    if (!index_tree || !working_tree)
        return told(cut, {},
                    fmt::format("it is left as it stands, and stash {} is kept, as what its apply writes could not be "
                                "told beforehand",
                                *oid),
                    {}, true);
    auto now = snapshot(project);
    if (!now) return std::unexpected(now.error().message + " " + now.error().raw);
    // Only a checkout that holds exactly what the apply writes has the
    // stash's changes: the pop is finished by the drop. Anything else (the
    // apply never ran, stopped at a conflict, or the files changed since)
    // keeps the stash, and the checkout as it stands.
    bool const at_head = now->proof.head_sha == head_sha;
    if (at_head && now->proof.index_tree_sha == *index_tree && now->proof.working_tree_sha == *working_tree) {
        if (auto dropped = drop_stash_oid(project, *oid); !dropped)
            return std::unexpected(dropped.error().message + " " + dropped.error().raw);
        return told(cut, {}, fmt::format("it is finished: stash {} was applied and is now dropped", *oid), {}, false);
    }
    if (!at_head)
        return told(cut, fmt::format("HEAD moved to {} since", now->proof.head_sha.value_or("no commit")),
                    fmt::format("it is left as it stands, and stash {} is kept", *oid), {}, true);
    auto named = stash_pop_hand(project, head_sha, *index_tree, *working_tree);
    if (!named) return std::unexpected(named.error());
    if (!named->has_value()) return git::RecoveryOutcome::Later;
    auto& hand = **named;
    // A stash pushed since moved this one down the stack.
    if (auto const selector = json::text_member(intent.details, "selector"); selector && *selector != listed->selector)
        hand.acts.push_back(fmt::format("a stash the pop did not make ({})", *selector));
    // Nothing of it stands in the checkout, clean at head: it is taken back.
    auto const head_tree = git::read_git_text(project, {"rev-parse", head_sha + "^{tree}"});
    if (!head_tree) return std::unexpected(head_tree.error().message());
    if (!applied && hand.empty() && now->proof.index_tree_sha == *head_tree && now->proof.working_tree_sha == *head_tree)
        return told(cut, {}, fmt::format("it is taken back: nothing of it stands in the checkout, and stash {} is kept",
                                         *oid),
                    hand, false);
    return told(cut, {},
                fmt::format("it is left as it stands, and stash {} is kept, as the checkout does not hold what its "
                            "apply writes",
                            *oid),
                hand, true);
}

Outcome<GitStashMutationResult> drop_git_stash(Path const& project, std::string const& stash_oid,
                                               GitStateProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_state(project, expected));
    TRY_VOID(drop_stash_oid(project, stash_oid));
    auto fresh = TRY(snapshot(project));
    return GitStashMutationResult{"Removed the reviewed stash.", std::nullopt, fresh.proof};
}

}  // namespace ravel::git_expert
