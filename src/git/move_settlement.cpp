#include "git/move_settlement.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/move_paths.h"
#include "git/users_hand.h"

namespace ravel::git {

namespace fs = std::filesystem;

namespace {

// The index entries of the user's own a read of trees sets aside: each path's
// entry set for the read (before), put back after it (after), the paths of
// intent-to-add entries marked again after it (marked), and those whose
// flags the user gave are set again after it (assumed: assume-unchanged,
// skipped: skip-worktree), which git's read drops from an entry it carries
// (assume-unchanged) and --index-info from every entry it sets.
struct SetAside {
    std::string before, after, marked, assumed, skipped;

    // The flags of a single entry, set again on its path after the read.
    void keep_flags(std::string const& path, move_paths::IndexEntry const& e) {
        if (move_paths::assume_unchanged(e)) assumed += path + '\0';
        if (move_paths::skip_worktree(e)) skipped += path + '\0';
    }
};

// git's read on a private copy of the locked index seeded from seed (under
// placing's name), the entries set aside around it, and the copy placed as
// the index once `moved` finds nothing. With refresh, the stat data is
// refreshed before the read; a read git ended with an error is Refused.
std::expected<void, TreeReadError> read_aside(CheckoutIndexLock const& lock, move_paths::JudgedMove const& judged,
                                              SetAside const& aside, bool refresh, std::vector<std::string> const& read,
                                              CheckoutMovedProof const& moved, IndexPlacing const& placing) {
    auto const failed = [](std::string detail) {
        return std::unexpected(TreeReadError{TreeReadError::Stop::Failed, std::move(detail)});
    };
    fs::path const& top = lock.top();
    auto copy = index_copy::IndexCopy::seed(judged.place.dir, judged.seed, placing.name);
    if (!copy) return failed(copy.error());
    auto const run = [&](std::vector<std::string> const& args, std::string input = {}) {
        return index_copy::run_full_on(top, copy->path(), args, std::move(input));
    };
    if (!aside.before.empty()) {
        auto set = run({"update-index", "-z", "--index-info"}, aside.before);
        if (!set.success) return failed(fmt::format("git update-index --index-info failed: {}", set.stderr_text));
    }
    if (refresh) (void)run({"update-index", "-q", "--refresh"});
    auto const ran = run(read);
    if (!ran.success)
        return std::unexpected(TreeReadError{ran.exited_normally ? TreeReadError::Stop::Refused : TreeReadError::Stop::Failed,
                                             fmt::format("git {} refused: {}", fmt::join(read, " "), ran.stderr_text)});
    if (!aside.after.empty()) {
        auto kept = run({"update-index", "-z", "--index-info"}, aside.after);
        if (!kept.success)
            return failed(fmt::format("couldn't keep the index entries of the user's own: {}", kept.stderr_text));
    }
    if (auto kept = move_paths::mark_intent_to_add(top, copy->path(), aside.marked); !kept) return failed(kept.error());
    if (auto kept = move_paths::mark_flags(top, copy->path(), aside.assumed, aside.skipped); !kept)
        return failed(kept.error());
    if (auto what = moved ? moved() : std::nullopt)
        return std::unexpected(TreeReadError{TreeReadError::Stop::Moved, *what});
    if (auto placed = copy->place(judged.place.name, judged.seed, placing); !placed) return failed(placed.error());
    return {};
}

// The user's own entries of a path, put back after the read: the path
// cleared, then each of its entries with the flags the user gave it, or its
// intent-to-add mark again.
void put_back_after(move_paths::MovedPath const& p, std::size_t oid_length, SetAside& aside) {
    aside.after += move_paths::index_info_line(p.path, std::nullopt, oid_length);
    if (move_paths::single_entry(p) && p.index.front().intent_to_add) {
        aside.marked += p.path + '\0';
        return;
    }
    for (auto const& e : p.index)
        aside.after += fmt::format("{} {} {}\t{}", e.entry.mode, e.entry.oid, e.stage, p.path) + '\0';
    if (move_paths::single_entry(p)) aside.keep_flags(p.path, p.index.front());
}

}  // namespace

std::expected<SettledMove, TreeReadError> settle_move_files(CheckoutIndexLock const& lock, std::string const& from,
                                                            std::string const& to, std::optional<MoveSide> wanted,
                                                            CheckoutMovedProof const& moved,
                                                            IndexPlacing const& placing, FlagsBefore const& flags) {
    using namespace move_paths;
    auto const failed = [](std::string detail) {
        return std::unexpected(TreeReadError{TreeReadError::Stop::Failed, std::move(detail)});
    };
    fs::path const& top = lock.top();
    auto judged = judge_move(lock, from, to, true, {}, flags);
    if (!judged) return failed(judged.error());
    auto const& place = judged->place;
    auto const& paths = judged->paths;
    bool const file_mode_matters = judged->file_mode_matters;

    // The move ends on the side the user's changes were made on, so no
    // entry of a path the user changed is set to a side the user's file
    // does not stand on; without any, it is finished.
    auto changes = users_changes_in(*judged, top, from, !wanted);
    if (!changes) return failed(changes.error());
    MoveSide const side = wanted ? *wanted
                          : verdict_of(UsersHand{*changes, {}}, Verdict::Finish, true) == Verdict::Finish
                              ? MoveSide::To
                              : MoveSide::From;
    SettledMove const settled{side, std::move(*changes)};
    std::string const& old_commit = side == MoveSide::To ? from : to;
    std::string const& new_commit = side == MoveSide::To ? to : from;

    // The copy the read runs on: each entry on the side whose file is there,
    // so the read writes the new side's file where the old side's stands and
    // leaves every other file as it is; an entry of the user's own is set
    // aside for the read and put back after it (an intent-to-add one marked
    // again as git add -N marks it).
    SetAside aside;
    // Paths only the old side has, where a file the read must leave stands:
    // git's read refuses to leave a file there, so they are kept out of it.
    std::string unread;
    bool writes = false;
    std::size_t const oid_length = from.size();
    for (auto const& p : paths) {
        auto const& old_entry = side == MoveSide::To ? p.from : p.to;
        auto const& new_entry = side == MoveSide::To ? p.to : p.from;
        auto const index = index_likeness(p);
        bool const index_old = side == MoveSide::To ? index.from : index.to;
        bool const kept_file = !p.fixed && old_entry && !new_entry && p.file;
        if (index.neither()) {
            if (kept_file) unread += p.path + '\0';
            aside.before += index_info_line(p.path, new_entry, oid_length);
            put_back_after(p, oid_length, aside);
            continue;
        }
        // An entry carried to (or left on) the side keeps its flags.
        if (new_entry && single_entry(p)) aside.keep_flags(p.path, p.index.front());
        if (p.fixed) {
            // git carries a skip-worktree entry (or a submodule's) over itself.
            if (index_old) writes = true;
            continue;
        }
        auto const file = file_likeness(p, file_mode_matters);
        bool const file_old = side == MoveSide::To ? file.from : file.to;
        bool const file_new = side == MoveSide::To ? file.to : file.from;
        bool const write_file = (file_old && !file_new) || missing_file(p);
        if (write_file) writes = true;
        if (kept_file && !write_file) unread += p.path + '\0';
        if (write_file != index_old)
            aside.before += index_info_line(p.path, write_file ? old_entry : new_entry, oid_length);
    }
    if (aside.before.empty() && !writes) return settled;  // every entry and file is on that side already, flags and all

    std::string read_from = old_commit;
    if (!unread.empty()) {
        auto without = old_tree_without(top, place.dir, old_commit, unread);
        if (!without) return failed(without.error());
        read_from = *without;
    }
    auto const read = read_aside(lock, *judged, aside, true, {"read-tree", "-m", "-u", read_from, new_commit}, moved,
                                 placing);
    if (!read) return std::unexpected(read.error());
    return settled;
}

std::expected<UsersChanges, TreeReadError> carry_index(CheckoutIndexLock const& lock, std::string const& from,
                                                       std::string const& to, CheckoutMovedProof const& moved,
                                                       IntentsOfSides const& intents, CarriedFiles files) {
    using namespace move_paths;
    auto const failed = [](std::string detail) {
        return std::unexpected(TreeReadError{TreeReadError::Stop::Failed, std::move(detail)});
    };
    fs::path const& top = lock.top();
    bool const files_at_to = files == CarriedFiles::AtTo;
    auto judged = judge_move(lock, from, to, files_at_to, intents);
    if (!judged) return failed(judged.error());
    auto changes = users_index_changes_in(*judged, top, from, files);
    if (!changes) return failed(changes.error());
    auto const renamed = renamed_paths(*judged, top, from, true);
    if (!renamed) return failed(renamed.error());
    // An entry of the user's own is set to from's for git's read and put
    // back after it (an intent-to-add one marked again as git add -N marks
    // it); every other entry of a path the trees differ in is carried by the
    // read itself, with the flags the user gave it.
    SetAside aside;
    bool moves = false;
    std::size_t const oid_length = from.size();
    for (auto const& p : judged->paths) {
        auto const index = index_likeness(p);
        auto const name = renamed->find(p.path);
        if (name != renamed->end() && !name->second.held) {
            // A path the write adds that went with the folder the user
            // renamed: to's entry at its new name and none at its own, as
            // the index of git's own finished commit would hold it after the
            // same git mv.
            aside.after += index_info_line(p.path, std::nullopt, oid_length);
            aside.after += index_info_line(name->second.path, p.to, oid_length);
            moves = true;
            continue;
        }
        if (!index.neither()) {
            bool const carried = index.from && !index.to;
            // A file the user took back to from's version, where the write
            // left it at to's: its entry stays at from's with it.
            if (carried && files_at_to && restored_file(p, judged->file_mode_matters)) {
                put_back_after(p, oid_length, aside);
                continue;
            }
            moves |= carried;
            // An intent-to-add entry of the before-state goes for the read,
            // which brings to's entry.
            if (single_entry(p) && p.index.front().intended_before)
                aside.before += index_info_line(p.path, std::nullopt, oid_length);
            else if (carried && p.to && single_entry(p))
                aside.keep_flags(p.path, p.index.front());
            continue;
        }
        aside.before += index_info_line(p.path, std::nullopt, oid_length);
        if (p.from) aside.before += index_info_line(p.path, p.from, oid_length);
        put_back_after(p, oid_length, aside);
        // An entry the user only renamed (git mv) that holds from's version
        // takes to's at its new name, with its flags, as the index of git's
        // own finished commit would hold it there after the same git mv.
        if (name == renamed->end() || !p.from || !p.to || !is_regular(*p.to) || name->second.held->entry != *p.from)
            continue;
        aside.after += index_info_line(name->second.path, p.to, oid_length);
        aside.keep_flags(name->second.path, *name->second.held);
        moves = true;
    }
    if (!moves) return std::move(*changes);  // every entry the write carries stands on `to` already

    // The to side's own intent-to-add entries, marked again where the read
    // leaves their path without an entry.
    for (auto const& p : judged->paths)
        if (std::ranges::find(intents.to, p.path) != intents.to.end() && !p.to && p.from && index_likeness(p).from &&
            move_paths::file_stands(top, p.path))
            aside.marked += p.path + '\0';
    auto const read = read_aside(lock, *judged, aside, false, {"read-tree", "-m", "-i", from, to}, moved, {});
    if (!read) return std::unexpected(read.error());
    return std::move(*changes);
}

}  // namespace ravel::git
