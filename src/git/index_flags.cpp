/*
 * Remembers which index entries carry assume-unchanged or skip-worktree among the paths a move
 * between trees touches, and sets those flags again later. Entries are collected either under the
 * index lock, from a private copy, or without it, from git's listing of the checkout; both ways
 * narrow to touched_paths and end in flagged_of. flagged_entries_json and recorded_flags are the
 * two halves of one stored form and must change together. mark_flags_again takes such entries and
 * applies them to what the index holds by then.
 */
#include "git/index_flags.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/index_copy.h"
#include "git/index_paths.h"
#include "git/move_paths.h"
#include "git/object_format.h"

namespace ravel::git {

namespace fs = std::filesystem;

namespace {

// These words are stored in the record and compared when it is read back. Since recorded_flags
// passes over words it doesn't know, renaming one would silently lose the flag from records
// already written.
constexpr std::string_view kAssumed = "assume-unchanged";
constexpr std::string_view kSkipped = "skip-worktree";

// The paths the trees of any span differ in.
std::expected<std::set<std::string>, std::string> touched_paths(fs::path const& top, std::vector<TreeSpan> const& spans) {
    // A set, so a path that several spans touch is noted once.
    std::set<std::string> names;
    for (auto const& span : spans) {
        if (span.from == span.to) continue;
        auto moved = move_paths::moved_paths(top, span.from, span.to);
        if (!moved) return std::unexpected(moved.error());
        for (auto const& p : *moved) names.insert(p.path);
    }
    return names;
}

// The single flagged entries of a listing's paths.
std::vector<FlaggedEntry> flagged_of(std::map<std::string, std::vector<move_paths::IndexEntry>> const& entries) {
    std::vector<FlaggedEntry> flagged;
    for (auto const& [path, held] : entries) {
        // An unmerged path has up to three entries, in stages 1 to 3, and so no single mode and
        // object id to note. Only a lone stage 0 entry is taken.
        if (held.size() != 1 || held.front().stage != "0") continue;
        auto const& e = held.front();
        FlaggedEntry noted{path, e.entry.mode, e.entry.oid, move_paths::assume_unchanged(e),
                           move_paths::skip_worktree(e)};
        if (noted.assume_unchanged || noted.skip_worktree) flagged.push_back(std::move(noted));
    }
    return flagged;
}

// The checkout's index as git lists it, paths from the top of the checkout.
std::expected<std::map<std::string, std::vector<move_paths::IndexEntry>>, std::string> listed_index(
    fs::path const& checkout, std::set<std::string> const& wanted) {
    // -s gives mode, object id and stage; -v adds the letter that shows the flags, lower case for
    // assume-unchanged and S for skip-worktree. -z leaves paths unquoted, so they compare equal to
    // the wanted names.
    auto const listing = read_git_output(checkout, {"ls-files", "-s", "-v", "-z", "--full-name"});
    if (!listing) return std::unexpected(listing.error().message());
    return move_paths::listed_entries(*listing, wanted);
}

}  // namespace

std::expected<std::vector<FlaggedEntry>, std::string> locked_flagged_entries(CheckoutIndexLock const& lock,
                                                                             std::vector<TreeSpan> const& spans) {
    // Finds the first span whose ends differ. For spans a..a and a..b it is the second; if there
    // is none, no path moves and nothing is read. Its from id also tells the object format below.
    auto const moving = std::find_if(spans.begin(), spans.end(), [](TreeSpan const& s) { return s.from != s.to; });
    if (moving == spans.end()) return std::vector<FlaggedEntry>();
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto seed = index_copy::index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());
    // No index file holds no entry; one whose own bytes give no entry a
    // flag, and is not split, has none flagged: noted without a git run.
    if (!seed->bytes) return std::vector<FlaggedEntry>();
    // Only a plain false ends the work here. An unknown object format, or any other answer about
    // the bytes, goes on to the full listing.
    if (auto const format = format_of_object_id(moving->from))
        if (index_may_flag_entries(*seed->bytes, id_bytes(*format)) == false) return std::vector<FlaggedEntry>();
    auto const names = touched_paths(lock.top(), spans);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::vector<FlaggedEntry>();
    // git lists a copy made from the very bytes examined above, not the live file. The copy refers
    // to place->dir, so place has to be declared before it and destroyed after it.
    auto copy = index_copy::IndexCopy::seed(place->dir, *seed);
    if (!copy) return std::unexpected(copy.error());
    auto entries = move_paths::index_entries(lock.top(), copy->path(), *names);
    if (!entries) return std::unexpected(entries.error());
    return flagged_of(*entries);
}

// The counterpart for a caller without the index lock: the tree comparison and the index listing
// are separate git runs, and the result describes the index as it was at the second.
std::expected<std::vector<FlaggedEntry>, std::string> read_flagged_entries(fs::path const& checkout,
                                                                           std::vector<TreeSpan> const& spans) {
    auto const names = touched_paths(checkout, spans);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::vector<FlaggedEntry>();
    auto entries = listed_index(checkout, *names);
    if (!entries) return std::unexpected(entries.error());
    return flagged_of(*entries);
}

// An entry with only skip-worktree set becomes path, mode, oid and "flags": ["skip-worktree"];
// with both set, the array holds both words.
Json flagged_entries_json(std::vector<FlaggedEntry> const& entries) {
    Json noted = Json::array();
    for (auto const& e : entries) {
        Json flags = Json::array();
        if (e.assume_unchanged) flags.push_back(std::string(kAssumed));
        if (e.skip_worktree) flags.push_back(std::string(kSkipped));
        noted.push_back(Json{{"path", e.path}, {"mode", e.mode}, {"oid", e.oid}, {"flags", std::move(flags)}});
    }
    return noted;
}

// Tells "no usable record" (nullopt) from "noted, and nothing was flagged" (an empty list). One
// malformed entry rejects the whole record, so a caller never gets part of it as if it were
// complete.
FlagsBefore recorded_flags(Json const& details) {
    if (!details.is_object() || !details.contains(kIndexFlagsKey)) return std::nullopt;
    Json const& noted = details[kIndexFlagsKey];
    if (!noted.is_array()) return std::nullopt;
    std::vector<FlaggedEntry> entries;
    for (auto const& each : noted) {
        if (!each.is_object()) return std::nullopt;
        // Checks presence and type before reading, so a missing or non-string member gives nullopt
        // and not an exception.
        auto const text = [&](char const* key) -> std::optional<std::string> {
            if (!each.contains(key) || !each[key].is_string()) return std::nullopt;
            return each[key].get<std::string>();
        };
        auto path = text("path"), mode = text("mode"), oid = text("oid");
        if (!path || !mode || !oid || !each.contains("flags") || !each["flags"].is_array()) return std::nullopt;
        FlaggedEntry entry{std::move(*path), std::move(*mode), std::move(*oid)};
        for (auto const& flag : each["flags"]) {
            if (!flag.is_string()) return std::nullopt;
            auto const name = flag.get<std::string>();
            // Adds up over the array: a later word doesn't clear a flag an earlier one set, and an
            // unknown word sets neither.
            entry.assume_unchanged |= name == kAssumed;
            entry.skip_worktree |= name == kSkipped;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<void, std::string> mark_flags_again(fs::path const& top, std::vector<FlaggedEntry> const& entries) {
    if (entries.empty()) return {};
    std::set<std::string> names;
    for (auto const& e : entries) names.insert(e.path);
    // The index may have changed since the entries were noted. A path it no longer holds would
    // make update-index fail for the whole run, so the current listing decides which paths are
    // passed.
    auto const held = listed_index(top, names);
    if (!held) return std::unexpected(held.error());
    // One flag at a time: update-index takes the last of them.
    for (bool const assumed : {true, false}) {
        std::vector<std::string> args{"update-index", assumed ? "--assume-unchanged" : "--skip-worktree", "--"};
        for (auto const& e : entries) {
            auto const found = held->find(e.path);
            // Mode and object id are not compared with the noted ones: the flag goes back on the
            // path even if its content is now another.
            bool const single = found != held->end() && found->second.size() == 1 && found->second.front().stage == "0";
            if (single && (assumed ? e.assume_unchanged : e.skip_worktree)) args.push_back(e.path);
        }
        // Three arguments are the command, the option and "--": no path needs this flag, so git
        // isn't run.
        if (args.size() == 3) continue;
        auto marked = run_git_full(top, args);
        // The passes are separate runs: if the one for skip-worktree fails, the assume-unchanged
        // marks already set stay.
        if (!marked.success)
            return std::unexpected(fmt::format("couldn't mark {} again: {}", assumed ? kAssumed : kSkipped,
                                               marked.stderr_text));
    }
    return {};
}

}  // namespace ravel::git
