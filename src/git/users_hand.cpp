#include "git/users_hand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

// One entry of a reflog, newest first: the commit it moved the ref to and
// its words.
struct ReflogStep {
    std::string commit;
    std::string words;
};

// The reflog of ref, newest first; none where git keeps none for it.
// The reflog of ref, newest first; nullopt where git keeps none of it.
GitRead<std::optional<std::vector<ReflogStep>>> reflog_steps(std::filesystem::path const& checkout,
                                                             std::string const& ref) {
    GitReadOptions absent;
    absent.answers = {{1, {}}};
    auto const exists = read_git(checkout, {"reflog", "exists", ref}, absent);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (exists->code != 0) return std::optional<std::vector<ReflogStep>>();
    auto const out = read_git_output(checkout, {"log", "-g", "-z", "--format=%H%x1f%gs", "--end-of-options", ref, "--"});
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<ReflogStep> steps;
    for (auto const record : split_nul(*out)) {
        auto const separator = record.find('\x1f');
        if (separator == std::string_view::npos) continue;
        steps.push_back({std::string(record.substr(0, separator)), std::string(record.substr(separator + 1))});
    }
    return steps;
}

}  // namespace

std::string UsersHand::named() const {
    std::vector<std::string> parts;
    if (!changes.changes.empty()) parts.push_back(changes.named());
    parts.insert(parts.end(), acts.begin(), acts.end());
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::expected<UsersHand, std::string> judge_users_hand(CheckoutIndexLock const& lock, std::string const& before,
                                                       std::string const& after, bool sides,
                                                       IntentsOfSides const& intents, FlagsBefore const& flags) {
    auto changes = judge_users_changes(lock, before, after, sides, intents, flags);
    if (!changes) return std::unexpected(changes.error());
    return UsersHand{std::move(*changes), {}};
}

Verdict verdict_of(UsersHand const& hand, Verdict unhindered, bool carried) {
    if (hand.empty()) return unhindered;
    if (!carried || !hand.acts.empty()) return Verdict::Leave;
    return hand.changes.side() == MoveSide::To ? Verdict::Finish : Verdict::Undo;
}

std::string users_merge_act(std::string_view merge_head) {
    return fmt::format("a merge of the user's in progress (MERGE_HEAD {})", merge_head);
}

std::string MadeCommit::since(std::string_view branch) const {
    if (where != Where::MovedOff) return {};
    std::string const words = moved_by.empty() ? std::string() : fmt::format(" ({})", moved_by);
    if (tip.empty()) return fmt::format("the user's git moved {} off it since{}, and {} is gone", branch, words, branch);
    return fmt::format("the user's git moved {} off it since{}, to {}", branch, words, tip);
}

GitRead<MadeCommit> find_made_commit(std::filesystem::path const& checkout, std::string const& branch,
                                     std::string const& commit) {
    MadeCommit found;
    std::string const ref = "refs/heads/" + branch;
    auto const tip = read_object_id(checkout, ref, "commit");
    if (!tip) return std::unexpected(std::move(tip.error()));
    found.tip = tip->value_or("");
    auto const made = read_object_id(checkout, commit, "commit");
    if (!made) return std::unexpected(std::move(made.error()));
    // A commit git no longer has holds nothing.
    if (!*made) return found;
    if (*tip) {
        GitReadOptions not_below;
        not_below.answers = {{1, {}}};
        auto const below = read_git(checkout, {"merge-base", "--is-ancestor", **made, **tip}, not_below);
        if (!below) return std::unexpected(std::move(below.error()));
        if (below->code == 0) {
            found.where = MadeCommit::Where::OnBranch;
            return found;
        }
    }
    // The branch's own reflog says what moved it off the commit; HEAD's
    // keeps the commit where the branch's is gone or was never kept.
    bool kept = false;
    for (std::string const& logged : {ref, std::string("HEAD")}) {
        auto const steps = reflog_steps(checkout, logged);
        if (!steps) return std::unexpected(std::move(steps.error()));
        if (!*steps) continue;
        kept = true;
        auto const& each = **steps;
        for (std::size_t i = 0; i < each.size(); ++i) {
            if (each[i].commit != **made) continue;
            found.where = MadeCommit::Where::MovedOff;
            if (i > 0) found.moved_by = each[i - 1].words;
            return found;
        }
    }
    found.told = kept;
    return found;
}

std::string RecoveryLine::text() const {
    std::string out = fmt::format("{} {}", write, cut);
    if (!since.empty()) out += fmt::format(", and {}", since);
    out += fmt::format("; {}", ended);
    if (!kept.empty()) out += fmt::format("; {}", kept);
    return out;
}

std::string kept_as_the_user_has_them(UsersHand const& hand) {
    if (hand.empty()) return {};
    return fmt::format("the user's changes are kept as the user has them: {}", hand.named());
}

void log_recovery(std::string_view tag, RecoveryLine const& line, bool users_hand) {
    if (users_hand)
        spdlog::warn("{} {}", tag, line.text());
    else
        spdlog::info("{} {}", tag, line.text());
}

GitRead<bool> head_stands_on_made(std::filesystem::path const& checkout, std::optional<std::string> const& branch_ref,
                                  std::string const& made) {
    auto const named = read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, kQuietAbsence);
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named == branch_ref) return false;
    auto const head = read_head_commit(checkout);
    if (!head) return std::unexpected(std::move(head.error()));
    return *head && to_lower_ascii(**head) == to_lower_ascii(made);
}

std::string head_on_made_since(std::string_view branch_ref, std::optional<std::string> const& tip,
                               std::string_view made) {
    std::string const stands = fmt::format("HEAD stands at {} under another name since", made);
    if (tip == made) return stands;
    if (!tip) return fmt::format("{}, with {} gone", stands, branch_ref);
    return fmt::format("{}, with {} moved on to {}", stands, branch_ref, *tip);
}

}  // namespace ravel::git
