#include "git/users_hand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace ravel::git {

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

}  // namespace ravel::git
