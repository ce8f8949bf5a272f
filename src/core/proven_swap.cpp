#include "core/proven_swap.h"

#include <cerrno>

#include "core/result.h"

namespace ravel {

namespace {

using Outcome = SwapReport::Outcome;

// The moves of one swap, and the notes of the fallbacks they used.
class SwapMoves {
public:
    explicit SwapMoves(FsCalls const& calls) : calls_(calls) {}

    // Moves from to to while nothing stands there.
    FsResult<void> to_free_name(EntryPlace const& from, EntryPlace const& to) {
        note(TRY(move_to_free_name(from, to, FreeNameCheck::UnderLock, calls_)));
        return {};
    }
    FsResult<void> exchange(EntryPlace const& a, EntryPlace const& b) { return exchange_entries(a, b, calls_); }
    void exchange_unsupported() { add_note("this file system has no renameat2 RENAME_EXCHANGE: the file was set aside first"); }

    SwapReport report(Outcome outcome, std::string kept_name = {}) const {
        return SwapReport{outcome, std::move(kept_name), notes_};
    }

private:
    void note(MoveMethod method) { add_note(move_method_note(method)); }
    void add_note(std::string_view text) {
        if (text.empty() || notes_.find(text) != std::string::npos) return;
        if (!notes_.empty()) notes_ += "; ";
        notes_ += text;
    }

    FsCalls const& calls_;
    std::string notes_;
};

// Removes what stands at a place: a file or link, or a folder with
// everything below it (never through a link); nothing there is fine.
FsResult<void> remove_swap_entry(EntryPlace const& place) {
    auto const kind = TRY(place.dir.entry_kind(place.name));
    if (!kind) return {};
    if (*kind == EntryKind::Folder) return place.dir.remove_tree(place.name);
    return place.dir.remove_file(place.name);
}

FsResult<bool> entry_there(EntryPlace const& place) { return TRY(place.dir.entry_kind(place.name)).has_value(); }

// Moves the entry at from to a free name beside target ("{target}.kept",
// then "{target}.kept-2" and on) and answers that name.
FsResult<SwapReport> keep_beside(SwapMoves& moves, EntryPlace const& target, EntryPlace const& from) {
    for (int n = 1; n <= 100; ++n) {
        std::string const name = target.name + (n == 1 ? std::string(".kept") : ".kept-" + std::to_string(n));
        auto moved = moves.to_free_name(from, EntryPlace{target.dir, name});
        if (moved) return moves.report(Outcome::KeptAside, name);
        if (!moved.error().is(EEXIST)) return std::unexpected(moved.error());
    }
    return std::unexpected(FsError::system(EEXIST, target.dir.path() / (target.name + ".kept")));
}

// Puts an entry that left target back: under its name while nothing stands
// there, else beside it.
FsResult<SwapReport> put_back(SwapMoves& moves, EntryPlace const& target, EntryPlace const& from) {
    auto back = moves.to_free_name(from, target);
    if (back) return moves.report(Outcome::Refused);
    if (!back.error().is(EEXIST)) return std::unexpected(back.error());
    return keep_beside(moves, target, from);
}

// No exchange on this file system: the entry moves aside under a second
// private name while the replacement waits, and the replacement moves in
// only while nothing stands at target.
FsResult<SwapReport> replace_by_setting_aside(SwapMoves& moves, EntryPlace const& target,
                                              EntryPlace const& replacement, EntryJudge const& reviewed) {
    moves.exchange_unsupported();
    EntryPlace const aside{replacement.dir, set_aside_name(replacement.name)};
    auto moved = moves.to_free_name(target, aside);
    if (!moved) {
        TRY_VOID(remove_swap_entry(replacement));
        if (moved.error().is(ENOENT)) return moves.report(Outcome::Refused);
        return std::unexpected(moved.error());
    }
    if (!reviewed(aside)) {
        TRY_VOID(remove_swap_entry(replacement));
        return put_back(moves, target, aside);
    }
    auto placed = moves.to_free_name(replacement, target);
    if (placed) {
        TRY_VOID(remove_swap_entry(aside));
        return moves.report(Outcome::Done);
    }
    TRY_VOID(remove_swap_entry(replacement));
    if (placed.error().is(EEXIST)) {
        // A file saved at the name meanwhile stays; the reviewed one goes.
        TRY_VOID(remove_swap_entry(aside));
        return moves.report(Outcome::Refused);
    }
    // The replacement could not move in: the reviewed file goes back.
    TRY(put_back(moves, target, aside));
    return std::unexpected(placed.error());
}

FsResult<SwapReport> settle_aside_with(SwapMoves& moves, EntryPlace const& target, EntryPlace const& aside,
                                       EntryJudge const& reviewed, EntryJudge const& ours) {
    if (!TRY(entry_there(aside))) return moves.report(Outcome::Refused);
    // A move by hard link cut short between its two steps: one file, two names.
    if (same_entry(target, aside)) {
        TRY_VOID(aside.dir.remove_file(aside.name));
        return moves.report(Outcome::Refused);
    }
    if (ours(aside)) {
        TRY_VOID(remove_swap_entry(aside));
        return moves.report(Outcome::Refused);
    }
    if (reviewed(aside)) {
        TRY_VOID(remove_swap_entry(aside));
        return moves.report(Outcome::Done);
    }
    // Someone's entry: back under its name, in exchange for a replacement
    // that still stands there unchanged.
    if (TRY(entry_there(target)) && ours(target)) {
        auto exchanged = moves.exchange(aside, target);
        if (exchanged) {
            TRY_VOID(remove_swap_entry(aside));
            return moves.report(Outcome::Refused);
        }
        if (!rename_flag_unsupported(exchanged.error())) return std::unexpected(exchanged.error());
        TRY_VOID(remove_swap_entry(target));
    }
    return put_back(moves, target, aside);
}

// The worse of two settlements of one swap (the later one carries every
// note): an entry kept aside, else a reviewed entry gone, else nothing changed.
SwapReport worse_of(SwapReport first, SwapReport later) {
    auto const rank = [](Outcome o) { return o == Outcome::KeptAside ? 2 : o == Outcome::Done ? 1 : 0; };
    if (rank(later.outcome) >= rank(first.outcome)) return later;
    first.fallbacks = std::move(later.fallbacks);
    return first;
}

}  // namespace

std::string set_aside_name(std::string_view replacement) { return std::string(replacement) + ".old"; }

FsResult<SwapReport> replace_if_reviewed(EntryPlace const& target, EntryPlace const& replacement, bool target_present,
                                         EntryJudge const& reviewed, EntryJudge const& ours, FsCalls const& calls) {
    SwapMoves moves(calls);
    if (!target_present) {
        auto moved = moves.to_free_name(replacement, target);
        if (moved) return moves.report(Outcome::Done);
        TRY_VOID(remove_swap_entry(replacement));
        if (moved.error().is(EEXIST)) return moves.report(Outcome::Refused);
        return std::unexpected(moved.error());
    }
    auto exchanged = moves.exchange(replacement, target);
    if (!exchanged) {
        if (rename_flag_unsupported(exchanged.error())) return replace_by_setting_aside(moves, target, replacement, reviewed);
        TRY_VOID(remove_swap_entry(replacement));
        if (exchanged.error().is(ENOENT)) return moves.report(Outcome::Refused);
        return std::unexpected(exchanged.error());
    }
    // What left target now stands under the replacement's name.
    if (reviewed(replacement)) {
        TRY_VOID(remove_swap_entry(replacement));
        return moves.report(Outcome::Done);
    }
    TRY_VOID(moves.exchange(replacement, target));
    if (ours(replacement)) {
        TRY_VOID(remove_swap_entry(replacement));
        return moves.report(Outcome::Refused);
    }
    // The replacement was written to while it stood at target: that write is
    // the newest, so it goes back there and the entry it replaced is kept.
    TRY_VOID(moves.exchange(replacement, target));
    return keep_beside(moves, target, replacement);
}

FsResult<SwapReport> remove_if_reviewed(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed,
                                        FsCalls const& calls) {
    SwapMoves moves(calls);
    auto moved = moves.to_free_name(target, aside);
    if (!moved) {
        if (moved.error().is(ENOENT)) return moves.report(Outcome::Refused);
        return std::unexpected(moved.error());
    }
    if (!reviewed(aside)) return put_back(moves, target, aside);
    TRY_VOID(remove_swap_entry(aside));
    return moves.report(Outcome::Done);
}

FsResult<SwapReport> settle_set_aside(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed,
                                      EntryJudge const& ours, FsCalls const& calls) {
    SwapMoves moves(calls);
    return settle_aside_with(moves, target, aside, reviewed, ours);
}

FsResult<SwapReport> settle_replacement(EntryPlace const& target, EntryPlace const& replacement,
                                        EntryJudge const& reviewed, EntryJudge const& ours, FsCalls const& calls) {
    SwapMoves moves(calls);
    EntryPlace const aside{replacement.dir, set_aside_name(replacement.name)};
    SwapReport first = moves.report(Outcome::Refused);
    if (TRY(entry_there(aside)) && !same_entry(target, aside) && reviewed(aside)) {
        // Cut short after the reviewed entry was set aside: the replacement
        // still waiting unchanged moves in, or the reviewed entry goes back,
        // so the name never ends with neither.
        if (!TRY(entry_there(target))) {
            if (!TRY(entry_there(replacement)) || !ours(replacement)) return put_back(moves, target, aside);
            auto moved = moves.to_free_name(replacement, target);
            if (!moved && !moved.error().is(EEXIST)) return put_back(moves, target, aside);
        }
        TRY_VOID(remove_swap_entry(aside));
        first = moves.report(Outcome::Done);
    } else {
        first = TRY(settle_aside_with(moves, target, aside, reviewed, ours));
    }
    return worse_of(first, TRY(settle_aside_with(moves, target, replacement, reviewed, ours)));
}

}  // namespace ravel
