#include "git/users_hand.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/object_format.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

// One entry of a reflog: the ref's value before and after the move, when
// git made it (seconds since the epoch, as git records it) and its words.
struct ReflogStep {
    std::string before;
    std::string after;
    std::int64_t when = 0;
    std::string words;
};

// What git keeps of a ref's reflog: whether it keeps one, and its entries,
// oldest first (none where the file could not be read as git's files
// backend keeps it).
struct Reflog {
    bool kept = false;
    std::vector<ReflogStep> steps;
};

// Beyond this a reflog is not read, and tells nothing.
constexpr std::size_t kMaxReflogBytes = std::size_t{64} << 20;

// A whole object id at the front of rest, followed by a space; rest goes on
// after it.
std::optional<std::string> leading_id(std::string_view& rest) {
    auto const space = rest.find(' ');
    if (space == std::string_view::npos || !format_of_object_id(rest.substr(0, space))) return std::nullopt;
    std::string id(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    return id;
}

// One line of a reflog file as git reads it ("<before> <after> <name>
// <email> <time> <zone>", a tab and its words); none for a line git
// passes over.
std::optional<ReflogStep> reflog_step(std::string_view line) {
    ReflogStep step;
    auto before = leading_id(line);
    auto after = before ? leading_id(line) : std::nullopt;
    if (!after) return std::nullopt;
    auto const email_end = line.find('>');
    if (email_end == std::string_view::npos || line.substr(email_end + 1, 1) != " ") return std::nullopt;
    line.remove_prefix(email_end + 2);
    auto const [end, error] = std::from_chars(line.data(), line.data() + line.size(), step.when);
    if (error != std::errc() || step.when <= 0) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (line.size() < 6 || line[0] != ' ' || (line[1] != '+' && line[1] != '-')) return std::nullopt;
    line.remove_prefix(6);
    if (line.starts_with('\t')) line.remove_prefix(1);
    step.before = std::move(*before);
    step.after = std::move(*after);
    step.words = std::string(line);
    return step;
}

// The reflog of ref as git keeps it. Whether it keeps one is git's answer;
// its entries are read from where git's files keep them, with the values
// each entry moved the ref from, which git's log of a reflog does not show.
GitRead<Reflog> reflog_of(std::filesystem::path const& checkout, std::string const& ref) {
    GitReadOptions absent;
    absent.answers = {{1, {}}};
    auto const exists = read_git(checkout, {"reflog", "exists", ref}, absent);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (exists->code != 0) return Reflog{};
    auto located = read_git_output(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "logs/" + ref});
    if (!located) return std::unexpected(std::move(located.error()));
    if (located->ends_with('\n')) located->pop_back();
    Reflog log{true, {}};
    // Kept where git's files do not hold it (another ref store), or
    // unreadable: kept, with nothing read of it that could tell.
    auto const text = read_regular_file_within(*located, kMaxReflogBytes);
    if (!text) return log;
    std::string_view rest = *text;
    // A last line without its end is one git is still writing, or a broken
    // one: git passes it over.
    for (auto line_end = rest.find('\n'); line_end != std::string_view::npos; line_end = rest.find('\n')) {
        if (auto step = reflog_step(rest.substr(0, line_end))) log.steps.push_back(std::move(*step));
        rest.remove_prefix(line_end + 1);
    }
    return log;
}

// Whether steps hold every move of the ref since a write that began at
// began_ms with the ref at before, the ref at now since: the newest entry
// left it at now, and going back from there each goes on from where the one
// before it left the ref, back to one from no later than the write's start
// (in git's whole seconds) that put the ref at before. Emptied, expired or
// pruned entries leave no such chain.
bool holds_every_move_since(std::vector<ReflogStep> const& steps, std::string const& before, std::int64_t began_ms,
                            std::optional<std::string> const& now) {
    std::int64_t const began = began_ms / 1000;
    if (steps.empty() || !now || steps.back().after != *now) return false;
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (steps[i].after == before && steps[i].when <= began) return true;
        if (i == 0 || steps[i].before != steps[i - 1].after) return false;
    }
    return false;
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

std::string MadeCommit::untold(std::string_view branch) const {
    if (!kept) return fmt::format("neither {}'s reflog nor HEAD's is kept", branch);
    return fmt::format("neither {}'s reflog nor HEAD's holds every move since the write began", branch);
}

std::string MadeCommit::half_told(std::string_view branch) const {
    if (where != Where::Unpublished || branch_told == head_told) return {};
    std::string const untold_one = branch_told ? std::string("HEAD") : std::string(branch);
    return fmt::format("{}'s reflog does not hold every move since the write began, so whether {} stood on it cannot "
                       "be told",
                       untold_one, untold_one);
}

GitRead<MadeCommit> find_made_commit(std::filesystem::path const& checkout, std::string const& branch,
                                     std::string const& before, std::string const& commit, std::int64_t began_ms) {
    MadeCommit found;
    std::string const ref = "refs/heads/" + branch;
    auto const tip = read_object_id(checkout, ref, "commit");
    if (!tip) return std::unexpected(std::move(tip.error()));
    found.tip = tip->value_or("");
    auto const made = read_object_id(checkout, commit, "commit");
    if (!made) return std::unexpected(std::move(made.error()));
    // A commit git no longer has is on no branch; the reflogs still tell
    // whether its branch ever stood on it.
    found.gone = !*made;
    std::string const id = made->value_or(commit);
    if (*made && *tip) {
        GitReadOptions not_below;
        not_below.answers = {{1, {}}};
        auto const below = read_git(checkout, {"merge-base", "--is-ancestor", id, **tip}, not_below);
        if (!below) return std::unexpected(std::move(below.error()));
        if (below->code == 0) {
            found.where = MadeCommit::Where::OnBranch;
            return found;
        }
    }
    // The branch's own reflog says what moved it off the commit; HEAD's
    // keeps the commit where the branch's is gone or was never kept.
    found.kept = false;
    found.told = false;
    for (std::string const& logged : {ref, std::string("HEAD")}) {
        auto const log = reflog_of(checkout, logged);
        if (!log) return std::unexpected(std::move(log.error()));
        if (!log->kept) continue;
        found.kept = true;
        auto const& steps = log->steps;
        // Newest first: the move off the commit, or the move to it and the
        // one after it.
        for (std::size_t i = steps.size(); i-- > 0;) {
            if (steps[i].before != id && steps[i].after != id) continue;
            found.where = MadeCommit::Where::MovedOff;
            found.told = true;
            if (steps[i].before == id)
                found.moved_by = steps[i].words;
            else if (i + 1 < steps.size())
                found.moved_by = steps[i + 1].words;
            return found;
        }
        std::optional<std::string> now = *tip;
        if (logged == "HEAD") {
            auto const head = read_object_id(checkout, "HEAD", "commit");
            if (!head) return std::unexpected(std::move(head.error()));
            now = *head;
        }
        (logged == ref ? found.branch_told : found.head_told) = holds_every_move_since(steps, before, began_ms, now);
    }
    found.told = found.branch_told || found.head_told;
    // A reflog pruned of every entry that names a commit no longer
    // reachable (`git reflog expire --expire-unreachable`) still looks whole:
    // a reset, merge or rebase of the user's noted in ORIG_HEAD where HEAD
    // stood before it.
    if (!found.told || !*made) return found;
    auto const orig_head = read_object_id(checkout, "ORIG_HEAD", "commit");
    if (!orig_head) return std::unexpected(std::move(orig_head.error()));
    if (*orig_head == *made) {
        found.where = MadeCommit::Where::MovedOff;
        found.branch_told = found.head_told = false;
    }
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
                               std::string_view made, std::optional<std::string> const& before) {
    std::string const stands = fmt::format("HEAD stands at {} under another name since", made);
    if (tip == made) return stands;
    if (!tip) return fmt::format("{}, with {} gone", stands, branch_ref);
    if (before && tip == before) return fmt::format("{}, with {} back at {}", stands, branch_ref, *tip);
    return fmt::format("{}, with {} moved on to {}", stands, branch_ref, *tip);
}

}  // namespace ravel::git
