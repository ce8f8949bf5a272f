#include "core/proven_swap.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2

#include <cerrno>

namespace ravel {

namespace {

using Outcome = SwapReport::Outcome;

FsResult<void> rename_between(EntryPlace const& from, EntryPlace const& to, unsigned flags) {
    for (auto const* place : {&from, &to})
        if (place->name.find('\0') != std::string::npos)
            return std::unexpected(FsError{FsError::Kind::Nul, EINVAL, place->dir.path() / place->name});
    if (::renameat2(from.dir.fd(), from.name.c_str(), to.dir.fd(), to.name.c_str(), flags) != 0)
        return std::unexpected(FsError::system(errno, to.dir.path() / to.name));
    return {};
}

bool unsupported(FsError const& e) { return e.is(EINVAL) || e.is(ENOSYS); }

// Removes what stands at a place: a file or link, or a folder with
// everything below it (never through a link); nothing there is fine.
FsResult<void> remove_entry(EntryPlace const& place) {
    auto const kind = TRY(place.dir.entry_kind(place.name));
    if (!kind) return {};
    if (*kind == EntryKind::Folder) return place.dir.remove_tree(place.name);
    return place.dir.remove_file(place.name);
}

// Moves the entry at from to a free name beside target ("{target}.kept",
// then "{target}.kept-2" and on) and answers that name.
FsResult<SwapReport> keep_beside(EntryPlace const& target, EntryPlace const& from) {
    for (int n = 1; n <= 100; ++n) {
        std::string const name = target.name + (n == 1 ? std::string(".kept") : ".kept-" + std::to_string(n));
        auto moved = rename_between(from, EntryPlace{target.dir, name}, RENAME_NOREPLACE);
        if (moved) return SwapReport{Outcome::KeptAside, name};
        if (!moved.error().is(EEXIST)) return std::unexpected(moved.error());
    }
    return std::unexpected(FsError::system(EEXIST, target.dir.path() / (target.name + ".kept")));
}

// Puts an entry that left target back: under its name while nothing stands
// there, else beside it.
FsResult<SwapReport> put_back(EntryPlace const& target, EntryPlace const& from) {
    auto back = rename_between(from, target, RENAME_NOREPLACE);
    if (back) return SwapReport{Outcome::Refused, {}};
    if (!back.error().is(EEXIST)) return std::unexpected(back.error());
    return keep_beside(target, from);
}

// No exchange on this file system: the entry moves aside under a second
// private name while the replacement waits, and the replacement moves in
// only while nothing stands at target.
FsResult<SwapReport> replace_by_setting_aside(EntryPlace const& target, EntryPlace const& replacement,
                                              EntryJudge const& reviewed) {
    EntryPlace const aside{replacement.dir, set_aside_name(replacement.name)};
    auto moved = rename_between(target, aside, RENAME_NOREPLACE);
    if (!moved) {
        TRY_VOID(remove_entry(replacement));
        if (moved.error().is(ENOENT)) return SwapReport{Outcome::Refused, {}};
        return std::unexpected(moved.error());
    }
    if (!reviewed(aside)) {
        TRY_VOID(remove_entry(replacement));
        return put_back(target, aside);
    }
    auto placed = rename_between(replacement, target, RENAME_NOREPLACE);
    TRY_VOID(remove_entry(aside));
    if (placed) return SwapReport{Outcome::Done, {}};
    TRY_VOID(remove_entry(replacement));
    // A file saved at the name meanwhile stays.
    if (placed.error().is(EEXIST)) return SwapReport{Outcome::Refused, {}};
    return std::unexpected(placed.error());
}

}  // namespace

std::string set_aside_name(std::string_view replacement) { return std::string(replacement) + ".old"; }

FsResult<SwapReport> replace_if_reviewed(EntryPlace const& target, EntryPlace const& replacement, bool target_present,
                                         EntryJudge const& reviewed, EntryJudge const& ours) {
    if (!target_present) {
        auto moved = rename_between(replacement, target, RENAME_NOREPLACE);
        if (moved) return SwapReport{Outcome::Done, {}};
        TRY_VOID(remove_entry(replacement));
        if (moved.error().is(EEXIST)) return SwapReport{Outcome::Refused, {}};
        return std::unexpected(moved.error());
    }
    auto exchanged = rename_between(replacement, target, RENAME_EXCHANGE);
    if (!exchanged) {
        if (unsupported(exchanged.error())) return replace_by_setting_aside(target, replacement, reviewed);
        TRY_VOID(remove_entry(replacement));
        if (exchanged.error().is(ENOENT)) return SwapReport{Outcome::Refused, {}};
        return std::unexpected(exchanged.error());
    }
    // What left target now stands under the replacement's name.
    if (reviewed(replacement)) {
        TRY_VOID(remove_entry(replacement));
        return SwapReport{Outcome::Done, {}};
    }
    TRY_VOID(rename_between(replacement, target, RENAME_EXCHANGE));
    if (ours(replacement)) {
        TRY_VOID(remove_entry(replacement));
        return SwapReport{Outcome::Refused, {}};
    }
    // The replacement was written to while it stood at target: that write is
    // the newest, so it goes back there and the entry it replaced is kept.
    TRY_VOID(rename_between(replacement, target, RENAME_EXCHANGE));
    return keep_beside(target, replacement);
}

FsResult<SwapReport> remove_if_reviewed(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed) {
    auto moved = rename_between(target, aside, RENAME_NOREPLACE);
    if (!moved) {
        if (moved.error().is(ENOENT)) return SwapReport{Outcome::Refused, {}};
        return std::unexpected(moved.error());
    }
    if (!reviewed(aside)) return put_back(target, aside);
    TRY_VOID(remove_entry(aside));
    return SwapReport{Outcome::Done, {}};
}

FsResult<SwapReport> settle_set_aside(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed,
                                      EntryJudge const& ours) {
    if (!TRY(aside.dir.entry_kind(aside.name))) return SwapReport{Outcome::Refused, {}};
    if (ours(aside)) {
        TRY_VOID(remove_entry(aside));
        return SwapReport{Outcome::Refused, {}};
    }
    if (reviewed(aside)) {
        TRY_VOID(remove_entry(aside));
        return SwapReport{Outcome::Done, {}};
    }
    // Someone's entry: back under its name, in exchange for a replacement
    // that still stands there unchanged.
    if (TRY(target.dir.entry_kind(target.name)) && ours(target)) {
        TRY_VOID(rename_between(aside, target, RENAME_EXCHANGE));
        TRY_VOID(remove_entry(aside));
        return SwapReport{Outcome::Refused, {}};
    }
    return put_back(target, aside);
}

}  // namespace ravel
