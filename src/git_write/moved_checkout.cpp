/*
 * Reads the last move git logged for the ref HEAD names, checks that its subject, parents and
 * target fit the expected command, and only then moves the branch back. Each failed step returns
 * its reason as text.
 */
#include "git_write/moved_checkout.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::git_write {

std::expected<git::RefMove, std::string> take_back_landed_move(std::filesystem::path const& checkout,
                                                               LandedMove const& landed) {
    auto const move = git::last_head_move(checkout);
    if (!move) return std::unexpected(std::string("the checkout keeps no log of git's last move"));
    auto const parents = git::commit_parents(checkout, move->to);
    if (!move->subject.starts_with(landed.subject_prefix) || !parents || !landed.made_by(*move, *parents))
        return std::unexpected(fmt::format("the last move of {} ({}, to {}) is not the one git just made",
                                           optional_debug_form(move->branch), debug_quote(move->subject), move->to));
    // The logged ends are swapped: a move from A to B is taken back as one from B to A, on the
    // branch the log names.
    auto back = handover::move_checked_out_branch(checkout, {move->branch, move->to, move->from, landed.follows});
    if (!back)
        return std::unexpected(fmt::format("taking back {} on {}: {} ({})", move->to, optional_debug_form(move->branch),
                                           back.error().error.message, back.error().error.raw));
    return *move;
}

}  // namespace ravel::git_write
