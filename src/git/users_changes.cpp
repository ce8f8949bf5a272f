#include "git/users_changes.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/move_paths.h"
#include "git/output_text.h"

namespace ravel::git {

namespace fs = std::filesystem;

namespace move_paths {

namespace {

std::optional<MoveSide> side_of(Likeness const& l) {
    if (l.from == l.to) return std::nullopt;
    return l.from ? MoveSide::From : MoveSide::To;
}

// How many lines two blobs differ in (added and removed, as git counts
// them), or none where git takes either for binary.
std::expected<std::optional<std::size_t>, std::string> lines_between(fs::path const& top, std::string const& a,
                                                                      std::string const& b) {
    GitReadOptions options;
    options.leave_untouched = true;
    auto const out = read_git_text(top, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", a, b}, options);
    if (!out) return std::unexpected(out.error().message());
    if (out->empty()) return std::optional<std::size_t>(0);
    auto const fields = split_fields(*out, '\t');
    std::size_t added = 0, removed = 0;
    if (fields.size() < 2) return std::unexpected(fmt::format("git diff --numstat printed {}", *out));
    auto const number = [](std::string_view text, std::size_t& n) {
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(fields[0], added) || !number(fields[1], removed)) return std::optional<std::size_t>();
    return std::optional<std::size_t>(added + removed);
}

// The side a version the user made of a path stands on: the side whose
// version it differs from least, line by line; none where both are as far
// or either is not a regular file's.
std::expected<std::optional<MoveSide>, std::string> side_of_version(fs::path const& top, MovedPath const& p,
                                                                     Entry const& held) {
    if (!p.from || !p.to) return std::optional<MoveSide>(MoveSide::From);  // a file where one side has none
    if (held.oid == p.from->oid && held.oid != p.to->oid) return std::optional<MoveSide>(MoveSide::From);
    if (held.oid == p.to->oid && held.oid != p.from->oid) return std::optional<MoveSide>(MoveSide::To);
    if (!is_regular(held) || !is_regular(*p.from) || !is_regular(*p.to)) return std::optional<MoveSide>();
    auto const from = lines_between(top, held.oid, p.from->oid);
    if (!from) return std::unexpected(from.error());
    auto const to = lines_between(top, held.oid, p.to->oid);
    if (!to) return std::unexpected(to.error());
    if (!*from || !*to || **from == **to) return std::optional<MoveSide>();
    return std::optional<MoveSide>(**from < **to ? MoveSide::From : MoveSide::To);
}

// What the user did to a version of a path, for the log.
std::string how_changed(MovedPath const& p, Entry const& held, bool file_mode_matters, std::string_view done) {
    if (held.mode == "120000" && !(p.from && p.from->mode == "120000") && !(p.to && p.to->mode == "120000"))
        return done == "edited" ? std::string("replaced by a link") : fmt::format("{} as a link", done);
    for (auto const* side : {&p.from, &p.to})
        if (*side && (*side)->oid == held.oid && (*side)->mode != held.mode && (file_mode_matters || !is_regular(held)))
            return done == "edited" ? "its mode changed" : "its mode changed in the index";
    if ((!p.from || !p.to) && p.index.empty())
        return fmt::format("{} where only one side has a file", done == "edited" ? "written" : done);
    return std::string(done);
}

bool intent_to_add(MovedPath const& p) { return single_entry(p) && p.index.front().intent_to_add; }

// An edit a flag hides from git: the file differs from the entry; where the
// entry carried the flag when the write began, only a file that holds
// neither side (one the write's own read wrote under the flag is its own).
bool hidden_file_changed(MovedPath const& p, bool file_mode_matters) {
    if (!p.hidden || !single_entry(p) || p.file == p.index.front().entry) return false;
    return !hiding_flag_noted(p) || !file_holds_a_side(p, file_mode_matters);
}

// What the user did to the file of a path whose entry holds a side's
// version, if anything: a file at neither side's, a folder in its place. A
// file a flag hides from git is left to the flag's own words.
std::optional<std::string> file_changed(MovedPath const& p, bool file_mode_matters) {
    if (p.folder) return std::string("replaced by a folder");
    if (p.fixed || p.hidden || !file_likeness(p, file_mode_matters).neither()) return std::nullopt;
    if (!p.file) return std::string("removed");
    return how_changed(p, *p.file, file_mode_matters, "edited");
}

// The user's change of one path, if any: an index entry that matches
// neither side (but where the path's entry stands on a side, a file kept
// as git keeps it), or a file that matches neither side, a folder in its
// place or an edit a flag hides.
std::optional<UserChange> change_of_path(MovedPath const& p, bool file_mode_matters) {
    auto const index = index_likeness(p);
    UserChange change{p.path, {}, side_of(index), std::nullopt};
    std::vector<std::string> hows;
    bool const single = single_entry(p);
    if (index.neither()) {
        if (p.index.empty())
            hows.emplace_back("removed from the index");
        else if (!single)
            hows.emplace_back("in conflict");
        else if (intent_to_add(p))
            hows.emplace_back("marked intent-to-add");
        else
            hows.push_back(how_changed(p, p.index.front().entry, true, "staged"));
    }
    bool const hidden_edit = !p.folder && hidden_file_changed(p, file_mode_matters);
    if (p.folder) {
        hows.emplace_back("replaced by a folder");
    } else if (hidden_edit) {
        hows.push_back(fmt::format("edited while {} hides it from git",
                                   skip_worktree(p.index.front()) ? "skip-worktree" : "assume-unchanged"));
    } else if (!p.fixed && file_likeness(p, file_mode_matters).neither()) {
        bool const as_staged = single && index.neither() && !intent_to_add(p) && p.file == p.index.front().entry;
        if (!as_staged) {
            if (!p.file)
                hows.emplace_back("removed");
            else
                hows.push_back(how_changed(p, *p.file, file_mode_matters,
                                           index.neither() && !intent_to_add(p) ? "staged in part" : "edited"));
        }
    }
    // A flag the user gave an entry or took from it is the user's, as the
    // entry is; where the entry holds a side's version and nothing else
    // changed, it travels with the entry.
    bool const only_flag = hows.empty();
    for (auto& how : users_flag_changes(p))
        if (!hidden_edit || !how.starts_with("marked ")) hows.push_back(std::move(how));
    if (hows.empty()) return std::nullopt;
    change.how = fmt::format("{}", fmt::join(hows, ", "));
    change.travels = only_flag;
    return change;
}

// The side the change of a path was made on: the entry's and the file's,
// where each the user made stands on the same side. An intent-to-add entry
// holds no version: the file alone tells.
std::expected<std::optional<MoveSide>, std::string> side_of_change(fs::path const& top, MovedPath const& p,
                                                                   bool file_mode_matters) {
    auto const index = index_likeness(p);
    bool const single = single_entry(p);
    if (p.folder || (index.neither() && !single)) return std::optional<MoveSide>();
    std::vector<Entry> versions;
    bool const marked = intent_to_add(p);
    if (index.neither() && !marked) versions.push_back(p.index.front().entry);
    bool const file_changed = p.hidden ? hidden_file_changed(p, file_mode_matters)
                                       : !p.fixed && file_likeness(p, file_mode_matters).neither();
    if (file_changed) {
        if (!p.file) return std::optional<MoveSide>();  // removed where both sides have it: no side
        if (versions.empty() || *p.file != versions.front()) versions.push_back(*p.file);
    } else if (marked) {
        return side_of(file_likeness(p, file_mode_matters));
    }
    std::optional<MoveSide> side;
    for (auto const& version : versions) {
        auto const stands = side_of_version(top, p, version);
        if (!stands) return std::unexpected(stands.error());
        if (!*stands || (side && *side != **stands)) return std::optional<MoveSide>();
        side = *stands;
    }
    return side;
}

// A path's folders and name.
std::vector<std::string_view> parts_of(std::string_view path) { return split_fields(path, '/'); }

std::string joined(std::vector<std::string_view> const& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}{}", i ? "/" : "", parts[i]);
    return out;
}

// The folders the user renamed whole (`git mv in in2`), as the index shows
// them: an entry of `from` gone from the index (gone: path -> id) that a path
// of the index outside `from` holds under the same name below another folder
// (added). The old folder -> the new one; a folder two of them name
// differently is none.
std::map<std::string, std::string> renamed_folders(std::map<std::string, std::string> const& gone,
                                                   std::map<std::string, std::string> const& added) {
    std::multimap<std::string, std::string> gone_by_oid;
    for (auto const& [path, oid] : gone) gone_by_oid.emplace(oid, path);
    std::map<std::string, std::optional<std::string>> found;
    for (auto const& [path, oid] : added) {
        auto const [first, last] = gone_by_oid.equal_range(oid);
        for (auto it = first; it != last; ++it) {
            auto const was = parts_of(it->second);
            auto const now = parts_of(path);
            // The name and the folders below the renamed one, alike on both.
            std::size_t same = 0;
            while (same + 1 < was.size() && same + 1 < now.size() &&
                   was[was.size() - 1 - same] == now[now.size() - 1 - same])
                ++same;
            if (same == 0) continue;
            std::string const old_folder = joined(was, was.size() - same);
            std::string const new_folder = joined(now, now.size() - same);
            auto const [at, made] = found.emplace(old_folder, new_folder);
            if (!made && at->second != new_folder) at->second.reset();
        }
    }
    std::map<std::string, std::string> folders;
    for (auto const& [old_folder, new_folder] : found)
        if (new_folder) folders.emplace(old_folder, *new_folder);
    return folders;
}

// Where a path below one of the renamed folders stands now (the deepest
// folder that holds it); none where no such folder holds it.
std::optional<std::string> renamed_with_folder(std::map<std::string, std::string> const& folders,
                                               std::string const& path) {
    std::optional<std::string> found;
    std::size_t deepest = 0;
    for (auto const& [old_folder, new_folder] : folders)
        if (path.size() > old_folder.size() && path.starts_with(old_folder) && path[old_folder.size()] == '/' &&
            old_folder.size() >= deepest) {
            deepest = old_folder.size();
            found = new_folder + path.substr(old_folder.size());
        }
    return found;
}

}  // namespace

std::expected<std::map<std::string, Renamed>, std::string> renamed_paths(JudgedMove const& judged, fs::path const& top,
                                                                         std::string const& from, bool write_added) {
    std::map<std::string, std::string> by_oid;  // a side's entry of a path gone from the index -> the path
    std::set<std::string> moved;
    for (auto const& p : judged.paths) {
        moved.insert(p.path);
        if (!p.index.empty() || p.fixed) continue;
        for (auto const* side : {&p.from, &p.to})
            if (*side && is_regular(**side)) by_oid.emplace((*side)->oid, p.path);
    }
    std::map<std::string, Renamed> renamed;  // the path -> its new name and entry
    if (by_oid.empty()) return renamed;
    auto copy = index_copy::IndexCopy::seed(judged.place.dir, judged.seed);
    if (!copy) return std::unexpected(copy.error());
    // The index's paths that `from` does not hold, and those of `from` the
    // index does not.
    auto const listed = index_copy::run_on(
        top, copy->path(), {"diff-index", "--cached", "-z", "--no-renames", "--diff-filter=AD", "--no-abbrev", from});
    if (!listed) return std::unexpected(listed.error().message());
    if (!listed->success())
        return std::unexpected(fmt::format("git diff-index failed: {}", trim(utf8_lossy(listed->stderr_bytes))));
    std::map<std::string, std::string> gone, added;  // regular files' paths -> their ids
    auto const fields = split_nul(listed->stdout_bytes);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        auto const meta = split_fields(fields[i].substr(fields[i].starts_with(':') ? 1 : 0), ' ');
        std::string const path(fields[i + 1]);
        if (meta.size() < 5) continue;
        if (meta[4] == "D") {
            if (is_regular(Entry{std::string(meta[0]), std::string(meta[2])})) gone.emplace(path, meta[2]);
            continue;
        }
        if (is_regular(Entry{std::string(meta[1]), std::string(meta[3])})) added.emplace(path, meta[3]);
        if (moved.contains(path)) continue;
        if (auto const was = by_oid.find(std::string(meta[3])); was != by_oid.end())
            renamed.emplace(was->second,
                            Renamed{path, IndexEntry{'H', Entry{std::string(meta[1]), std::string(meta[3])}, "0"}});
    }
    // A path the write adds, which the index never held, went with its
    // folder where the user renamed that folder since: its file stands
    // under the new folder, none at its own path, and the index holds
    // nothing at the new one.
    if (write_added) {
        auto const folders = renamed_folders(gone, added);
        for (auto const& p : judged.paths) {
            if (folders.empty()) break;
            if (p.from || !p.to || !is_regular(*p.to) || !p.index.empty() || p.fixed || renamed.contains(p.path))
                continue;
            auto const now = renamed_with_folder(folders, p.path);
            if (!now || moved.contains(*now) || added.contains(*now) || file_stands(top, p.path) ||
                !file_stands(top, *now))
                continue;
            renamed.emplace(p.path, Renamed{*now, std::nullopt});
        }
    }
    if (renamed.empty()) return renamed;
    // Their entries' flags, as the index holds them.
    std::set<std::string> names;
    for (auto const& [_, to] : renamed) names.insert(to.path);
    auto const entries = index_entries(top, copy->path(), names);
    if (!entries) return std::unexpected(entries.error());
    for (auto it = renamed.begin(); it != renamed.end();) {
        auto const found = entries->find(it->second.path);
        bool const held = found != entries->end() && !found->second.empty();
        if (!it->second.held && held) {
            // The index holds an entry at the new path: none the write added.
            it = renamed.erase(it);
            continue;
        }
        if (held && found->second.size() == 1) it->second.held = found->second.front();
        ++it;
    }
    return renamed;
}

std::expected<UsersChanges, std::string> users_changes_in(JudgedMove const& judged, fs::path const& top,
                                                          std::string const& from, bool sides) {
    auto const renamed = renamed_paths(judged, top, from);
    if (!renamed) return std::unexpected(renamed.error());
    UsersChanges found;
    for (auto const& p : judged.paths) {
        auto change = change_of_path(p, judged.file_mode_matters);
        auto const new_name = renamed->find(p.path);
        if (new_name != renamed->end()) {
            // Its entry is gone from both sides.
            change = UserChange{p.path, fmt::format("renamed to {}", new_name->second.path), std::nullopt, std::nullopt};
        }
        if (!change) continue;
        if (sides && new_name == renamed->end() && !change->travels) {
            // Once a change stands elsewhere than on To the move's side is
            // known: the rest are named without theirs.
            if (found.side() != MoveSide::From) {
                auto stands = side_of_change(top, p, judged.file_mode_matters);
                if (!stands) return std::unexpected(stands.error());
                change->side = *stands;
            }
        }
        found.changes.push_back(std::move(*change));
    }
    return found;
}

std::expected<UsersChanges, std::string> users_index_changes_in(JudgedMove const& judged, fs::path const& top,
                                                                std::string const& from, CarriedFiles files) {
    auto const renamed = renamed_paths(judged, top, from, true);
    if (!renamed) return std::unexpected(renamed.error());
    UsersChanges found;
    for (auto const& p : judged.paths) {
        if (auto const new_name = renamed->find(p.path); new_name != renamed->end()) {
            found.changes.push_back(
                UserChange{p.path, fmt::format("renamed to {}", new_name->second.path), std::nullopt, MoveSide::To});
            continue;
        }
        auto const flags = users_flag_changes(p);
        if (auto const index = index_likeness(p); !index.neither()) {
            // Where the files stood at `to`, a file of an entry still at
            // `from` that the user changed since: taken back, or edited.
            std::vector<std::string> hows;
            if (files == CarriedFiles::AtTo && index.from && !index.to) {
                if (restored_file(p, judged.file_mode_matters))
                    hows.emplace_back("restored to its earlier version");
                else if (auto how = file_changed(p, judged.file_mode_matters))
                    hows.push_back(std::move(*how));
            }
            bool const only_flags = hows.empty();
            // A flag the user gave an entry that holds a side's version, or took from it.
            hows.insert(hows.end(), flags.begin(), flags.end());
            if (!hows.empty())
                found.changes.push_back(UserChange{p.path, fmt::format("{}", fmt::join(hows, ", ")), std::nullopt,
                                                   MoveSide::To, only_flags});
            continue;
        }
        std::string how = p.index.empty()      ? std::string("removed from the index")
                          : !single_entry(p)   ? std::string("in conflict")
                          : intent_to_add(p)   ? std::string("marked intent-to-add")
                                               : how_changed(p, p.index.front().entry, true, "staged");
        for (auto const& flag : flags) how += ", " + flag;
        found.changes.push_back(UserChange{p.path, std::move(how), std::nullopt, MoveSide::To});
    }
    return found;
}

}  // namespace move_paths

std::expected<MoveStand, std::string> judge_move_stand(CheckoutIndexLock const& lock, std::string const& from,
                                                       std::string const& to) {
    auto judged = move_paths::judge_move(lock, from, to);
    if (!judged) return std::unexpected(judged.error());
    MoveStand stand;
    stand.paths = judged->paths.size();
    for (auto const& p : judged->paths) {
        auto const index = move_paths::index_likeness(p);
        auto const file = move_paths::file_likeness(p, judged->file_mode_matters);
        if (index.from != index.to) (index.from ? stand.index_from : stand.index_to).push_back(p.path);
        if (file.from != file.to) (file.from ? stand.files_from : stand.files_to).push_back(p.path);
    }
    return stand;
}

std::optional<MoveSide> UsersChanges::side() const {
    if (changes.empty()) return std::nullopt;
    for (auto const& c : changes)
        if (!c.travels && c.side != MoveSide::To) return MoveSide::From;
    return MoveSide::To;
}

bool UsersChanges::marks_only() const {
    return std::ranges::all_of(changes, [](UserChange const& c) { return c.travels; });
}

std::string UsersChanges::named() const {
    constexpr std::size_t kNamed = 5;
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kNamed; ++i)
        out += fmt::format("{}{} ({})", i ? ", " : "", changes[i].path, changes[i].how);
    if (changes.size() > kNamed) out += fmt::format(" and {} more", changes.size() - kNamed);
    return out;
}

std::expected<UsersChanges, std::string> judge_users_changes(CheckoutIndexLock const& lock, std::string const& from,
                                                             std::string const& to, bool sides,
                                                             IntentsOfSides const& intents, FlagsBefore const& flags) {
    auto judged = move_paths::judge_move(lock, from, to, true, intents, flags);
    if (!judged) return std::unexpected(judged.error());
    return move_paths::users_changes_in(*judged, lock.top(), from, sides);
}

std::expected<UsersChanges, std::string> judge_users_index_changes(CheckoutIndexLock const& lock,
                                                                   std::string const& from, std::string const& to,
                                                                   IntentsOfSides const& intents, CarriedFiles files) {
    auto judged = move_paths::judge_move(lock, from, to, files == CarriedFiles::AtTo, intents);
    if (!judged) return std::unexpected(judged.error());
    return move_paths::users_index_changes_in(*judged, lock.top(), from, files);
}

std::expected<std::string, std::string> tree_moved_at(CheckoutIndexLock const& lock, std::string const& from,
                                                      std::string const& to, std::vector<std::string> const& paths) {
    fs::path const& top = lock.top();
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto const moved = move_paths::moved_paths(top, from, to);
    if (!moved) return std::unexpected(moved.error());
    std::set<std::string> const wanted(paths.begin(), paths.end());
    std::string entries;
    for (auto const& p : *moved)
        if (wanted.contains(p.path)) entries += move_paths::index_info_line(p.path, p.to, from.size());
    auto scratch = index_copy::IndexCopy::seed(place->dir, index_copy::IndexSeed{});
    if (!scratch) return std::unexpected(scratch.error());
    auto read = index_copy::run_full_on(top, scratch->path(), {"read-tree", from});
    if (!read.success) return std::unexpected(fmt::format("git read-tree {} failed: {}", from, read.stderr_text));
    if (!entries.empty()) {
        auto set = index_copy::run_full_on(top, scratch->path(), {"update-index", "-z", "--index-info"}, entries);
        if (!set.success) return std::unexpected(fmt::format("git update-index --index-info failed: {}", set.stderr_text));
    }
    auto tree = index_copy::run_full_on(top, scratch->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git write-tree failed: {}", tree.stderr_text));
    return tree.stdout_text;
}

}  // namespace ravel::git
