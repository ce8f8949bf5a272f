#include "git/move_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/output_text.h"

namespace ravel::git::move_paths {

namespace fs = std::filesystem;
using index_copy::IndexCopy;
using index_copy::run_full_on;
using index_copy::run_on;

namespace {

// Whether something other than a folder stands at the path below top,
// without following a link on the way.
bool something_at(fs::path const& top, std::string const& path) {
    fs::path at = top;
    fs::path const relative(path);
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        at /= *it;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return false;
        bool const last = std::next(it) == relative.end();
        if (last) return !S_ISDIR(st.st_mode);
        if (!S_ISDIR(st.st_mode)) return false;  // a file or a link where a folder would be
    }
    return false;
}

// Whether a folder stands at the path below top, without following a link
// on the way.
bool folder_at(fs::path const& top, std::string const& path) {
    fs::path at = top;
    for (auto const& part : fs::path(path)) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// The empty file's blob (SHA-1, SHA-256): what an intent-to-add entry names.
bool empty_file_entry(IndexEntry const& e) {
    return e.stage == "0" && (e.entry.oid == "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391" ||
                              e.entry.oid == "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
}

bool flagged(IndexEntry const& e) { return e.tag == 'S' || e.tag == 's' || (e.tag >= 'a' && e.tag <= 'z'); }

// What the files of the paths hold, as git would stage them: each path that
// has a file or an index entry is staged ("add -A -f", so an ignored file is
// seen too) into a private copy of the index, whose entries are read back;
// a file a flag hides from git is staged with the flag taken off in the
// copy, so an edit of it is seen as git's own read sees it.
std::expected<void, std::string> judge_files(fs::path const& top, DirHandle const& dir,
                                             index_copy::IndexSeed const& seed, std::vector<MovedPath>& paths) {
    std::string pathspecs;
    std::string hidden;
    std::set<std::string> staged;
    for (auto const& p : paths) {
        if (p.hidden) hidden += p.path + '\0';
        if (p.fixed && !p.hidden) continue;
        if (!something_at(top, p.path) && p.index.empty()) continue;  // no file, no entry: nothing to stage
        pathspecs += p.path;
        pathspecs.push_back('\0');
        staged.insert(p.path);
    }
    if (staged.empty()) return {};
    auto copy = IndexCopy::seed(dir, seed);
    if (!copy) return std::unexpected(copy.error());
    // One flag at a time: update-index takes the last of them.
    for (char const* flag : {"--no-assume-unchanged", "--no-skip-worktree"}) {
        if (hidden.empty()) break;
        auto cleared = run_full_on(top, copy->path(), {"update-index", "-z", flag, "--stdin"}, hidden);
        if (!cleared.success)
            return std::unexpected(fmt::format("git update-index {} on a private index failed: {}", flag,
                                               cleared.stderr_text));
    }
    auto added = run_full_on(
        top, copy->path(),
        {"--literal-pathspecs", "add", "-A", "-f", "--sparse", "--pathspec-from-file=-", "--pathspec-file-nul"},
        pathspecs);
    if (!added.success) return std::unexpected(fmt::format("git add on a private index failed: {}", added.stderr_text));
    auto entries = index_entries(top, copy->path(), staged);
    if (!entries) return std::unexpected(entries.error());
    for (auto& p : paths) {
        if (!staged.contains(p.path)) continue;
        auto found = entries->find(p.path);
        if (found != entries->end() && found->second.size() == 1 && found->second.front().stage == "0")
            p.file = found->second.front().entry;
        else
            p.file.reset();
    }
    return {};
}

bool same_side(std::optional<Entry> const& held, std::optional<Entry> const& side, bool file_mode_matters) {
    if (!held || !side) return !held && !side;
    if (held->oid != side->oid) return false;
    if (held->mode == side->mode) return true;
    // Where git ignores the executable bit, a regular file holds either mode.
    return !file_mode_matters && is_regular(*held) && is_regular(*side);
}

}  // namespace

bool is_regular(Entry const& e) { return e.mode == "100644" || e.mode == "100755"; }

bool assume_unchanged(IndexEntry const& e) { return e.tag >= 'a' && e.tag <= 'z'; }

bool skip_worktree(IndexEntry const& e) { return e.tag == 'S' || e.tag == 's'; }

namespace {

// The flags the write's own steps leave the path's entry, from what the
// record noted: skip-worktree as noted; assume-unchanged as noted while the
// entry is the one it stood on, and on an entry updated since either way
// (git's read drops it, a recovery's settlement keeps it).
struct ExpectedFlags {
    bool assumed = false;      ///< must stand
    bool assumed_may = false;  ///< may stand
    bool skipped = false;      ///< must stand
};

ExpectedFlags expected_flags(MovedPath const& p) {
    if (!p.noted || !single_entry(p)) return {};
    auto const& e = p.index.front().entry;
    bool const same_entry = e.mode == p.noted->mode && e.oid == p.noted->oid;
    return {p.noted->assume_unchanged && same_entry, p.noted->assume_unchanged, p.noted->skip_worktree};
}

}  // namespace

std::vector<std::string> users_flag_changes(MovedPath const& p) {
    if (!single_entry(p) || p.index.front().entry.mode == "160000") return {};
    auto const& e = p.index.front();
    // A sparse checkout marks the entries it keeps no file of skip-worktree
    // itself; over a file that stands, the mark is the user's.
    bool const skipped = skip_worktree(e) && p.hidden;
    std::vector<std::string> hows;
    if (!p.flags_known) {
        if (skipped)
            hows.emplace_back("marked skip-worktree");
        else if (assume_unchanged(e))
            hows.emplace_back("marked assume-unchanged");
        return hows;
    }
    auto const expected = expected_flags(p);
    if (skipped && !expected.skipped) hows.emplace_back("marked skip-worktree");
    if (!skip_worktree(e) && expected.skipped) hows.emplace_back("skip-worktree cleared");
    if (assume_unchanged(e) && !expected.assumed_may) hows.emplace_back("marked assume-unchanged");
    if (!assume_unchanged(e) && expected.assumed) hows.emplace_back("assume-unchanged cleared");
    return hows;
}

bool hiding_flag_noted(MovedPath const& p) {
    if (!p.hidden || !p.flags_known) return false;
    auto const& e = p.index.front();
    auto const expected = expected_flags(p);
    return skip_worktree(e) ? expected.skipped : assume_unchanged(e) && expected.assumed_may;
}

bool file_holds_a_side(MovedPath const& p, bool file_mode_matters) {
    return same_side(p.file, p.from, file_mode_matters) || same_side(p.file, p.to, file_mode_matters);
}

std::expected<std::map<std::string, std::vector<IndexEntry>>, std::string> index_entries(
    fs::path const& top, fs::path const& index, std::set<std::string> const& wanted) {
    auto out = run_on(top, index, {"ls-files", "-s", "-v", "-z"});
    if (!out) return std::unexpected(out.error().message());
    if (!out->success())
        return std::unexpected(fmt::format("git ls-files failed: {}", trim(utf8_lossy(out->stderr_bytes))));
    return listed_entries(out->stdout_bytes, wanted);
}

std::expected<std::map<std::string, std::vector<IndexEntry>>, std::string> listed_entries(
    std::string_view listing, std::set<std::string> const& wanted) {
    std::map<std::string, std::vector<IndexEntry>> entries;
    for (auto record : split_nul(listing)) {
        // "<tag> <mode> <id> <stage>\t<path>"
        auto const tab = record.find('\t');
        if (tab == std::string_view::npos) return std::unexpected(std::string("git ls-files printed an odd record"));
        std::string path(record.substr(tab + 1));
        if (!wanted.contains(path)) continue;
        auto const meta = split_fields(record.substr(0, tab), ' ');
        if (meta.size() != 4 || meta[0].size() != 1)
            return std::unexpected(std::string("git ls-files printed an odd record"));
        entries[path].push_back(
            IndexEntry{meta[0][0], Entry{std::string(meta[1]), std::string(meta[2])}, std::string(meta[3])});
    }
    return entries;
}

std::expected<void, std::string> mark_flags(fs::path const& top, fs::path const& index, std::string const& assumed,
                                            std::string const& skipped) {
    // One flag at a time: update-index takes the last of them.
    for (auto const& [flag, paths] :
         {std::pair{"--assume-unchanged", &assumed}, std::pair{"--skip-worktree", &skipped}}) {
        if (paths->empty()) continue;
        auto marked = run_full_on(top, index, {"update-index", "-z", flag, "--stdin"}, *paths);
        if (!marked.success)
            return std::unexpected(fmt::format("couldn't keep the flags of the user's entries ({}): {}", flag,
                                               marked.stderr_text));
    }
    return {};
}

bool file_stands(fs::path const& top, std::string const& path) { return something_at(top, path); }

std::expected<std::vector<MovedPath>, std::string> moved_paths(fs::path const& top, std::string const& from,
                                                               std::string const& to) {
    auto out =
        read_git_output(top, {"diff-tree", "-r", "-z", "--no-renames", "--ignore-submodules=none", "--no-abbrev", from, to});
    if (!out) return std::unexpected(out.error().message());
    std::vector<MovedPath> paths;
    auto const fields = split_nul(*out);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        // ":<old mode> <new mode> <old id> <new id> <status>"
        auto const meta = split_fields(fields[i].substr(fields[i].starts_with(':') ? 1 : 0), ' ');
        if (meta.size() < 5) return std::unexpected(std::string("git diff-tree printed a record it does not print"));
        auto side = [](std::string_view mode, std::string_view oid) -> std::optional<Entry> {
            if (mode.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
            return Entry{std::string(mode), std::string(oid)};
        };
        paths.push_back(MovedPath{std::string(fields[i + 1]), side(meta[0], meta[2]), side(meta[1], meta[3]), {}, {}, false});
    }
    return paths;
}

bool single_entry(MovedPath const& p) { return p.index.size() == 1 && p.index.front().stage == "0"; }

bool restored_file(MovedPath const& p, bool file_mode_matters) {
    if (!p.file || p.hidden) return false;
    auto const file = file_likeness(p, file_mode_matters);
    return file.from && !file.to;
}

Likeness index_likeness(MovedPath const& p) {
    // An intent-to-add entry the before-state held stands for none.
    if (p.index.empty() || (single_entry(p) && p.index.front().intended_before)) return {!p.from, !p.to};
    if (!single_entry(p)) return {};  // a conflict
    // An intent-to-add entry holds no version of the file: neither side's.
    if (p.index.front().intent_to_add) return {};
    std::optional<Entry> const held = p.index.front().entry;
    return {same_side(held, p.from, true), same_side(held, p.to, true)};
}

bool missing_file(MovedPath const& p) { return !p.fixed && !p.folder && !p.file && p.from && p.to; }

Likeness file_likeness(MovedPath const& p, bool file_mode_matters) {
    if (p.fixed) return index_likeness(p);
    if (p.folder) return {};  // git's read would refuse to replace it
    if (missing_file(p)) return {true, true};
    return {same_side(p.file, p.from, file_mode_matters), same_side(p.file, p.to, file_mode_matters)};
}

std::string index_info_line(std::string const& path, std::optional<Entry> const& entry, std::size_t oid_length) {
    if (!entry) return fmt::format("0 {}\t{}", std::string(oid_length, '0'), path) + '\0';
    return fmt::format("{} {}\t{}", entry->mode, entry->oid, path) + '\0';
}

std::expected<std::string, std::string> old_tree_without(fs::path const& top, DirHandle const& dir,
                                                         std::string const& commit, std::string const& paths) {
    auto scratch = IndexCopy::seed(dir, index_copy::IndexSeed{});
    if (!scratch) return std::unexpected(scratch.error());
    auto read = run_full_on(top, scratch->path(), {"read-tree", commit});
    if (!read.success) return std::unexpected(fmt::format("git read-tree {} failed: {}", commit, read.stderr_text));
    auto removed = run_full_on(top, scratch->path(), {"update-index", "--force-remove", "-z", "--stdin"}, paths);
    if (!removed.success) return std::unexpected(fmt::format("git update-index failed: {}", removed.stderr_text));
    auto tree = run_full_on(top, scratch->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git write-tree failed: {}", tree.stderr_text));
    return tree.stdout_text;
}

std::expected<void, std::string> mark_intent_to_add(fs::path const& top, fs::path const& index,
                                                    std::string const& paths) {
    if (paths.empty()) return {};
    auto marked = run_full_on(top, index,
                              {"--literal-pathspecs", "add", "-N", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
                              paths);
    if (!marked.success)
        return std::unexpected(fmt::format("couldn't keep the intent-to-add entries: {}", marked.stderr_text));
    return {};
}

std::expected<JudgedMove, std::string> judge_move(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to, bool files,
                                                  IntentsOfSides const& intents, FlagsBefore const& flags) {
    fs::path const& top = lock.top();
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto seed = index_copy::index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());

    auto paths = moved_paths(top, from, to);
    if (!paths) return std::unexpected(paths.error());
    std::set<std::string> names;
    for (auto const& p : *paths) names.insert(p.path);
    {
        auto copy = IndexCopy::seed(place->dir, *seed);
        if (!copy) return std::unexpected(copy.error());
        auto entries = index_entries(top, copy->path(), names);
        if (!entries) return std::unexpected(entries.error());
        // An intent-to-add entry shows as the empty file's: git's own
        // comparison with the files tells it from a staged empty file.
        bool const empty_entries = std::ranges::any_of(*entries, [](auto const& each) {
            return std::ranges::any_of(each.second, [](IndexEntry const& e) { return empty_file_entry(e); });
        });
        if (empty_entries) {
            auto const marked = index_copy::intent_to_add_paths(top, copy->path());
            if (!marked) return std::unexpected(marked.error());
            std::set<std::string> before(intents.from.begin(), intents.from.end());
            before.insert(intents.to.begin(), intents.to.end());
            for (auto const& path : *marked)
                if (auto found = entries->find(path); found != entries->end())
                    for (auto& e : found->second) {
                        e.intended_before = e.stage == "0" && before.contains(path);
                        e.intent_to_add = e.stage == "0" && !e.intended_before;
                    }
        }
        for (auto& p : *paths) {
            if (auto found = entries->find(p.path); found != entries->end()) p.index = std::move(found->second);
            bool const skipped = p.index.size() == 1 && (p.index.front().tag == 'S' || p.index.front().tag == 's');
            bool const submodule = (p.from && p.from->mode == "160000") || (p.to && p.to->mode == "160000");
            p.fixed = skipped || submodule;
            p.folder = !submodule && folder_at(top, p.path);
            p.hidden = !submodule && single_entry(p) && p.index.front().entry.mode != "160000" &&
                       flagged(p.index.front()) && something_at(top, p.path);
            p.flags_known = flags.has_value();
            if (flags)
                if (auto noted = std::ranges::find(*flags, p.path, &FlaggedEntry::path); noted != flags->end())
                    p.noted = *noted;
        }
        // A folder where a side has files below the path is the move's own.
        for (auto& p : *paths) {
            if (!p.folder) continue;
            auto const below = names.lower_bound(p.path + '/');
            p.folder = below == names.end() || !below->starts_with(p.path + '/');
        }
    }
    if (files)
        if (auto judged = judge_files(top, place->dir, *seed, *paths); !judged) return std::unexpected(judged.error());
    // Unset (status 1, no words): git's default, true.
    auto const file_mode = read_git_lookup(top, {"config", "--type=bool", "core.fileMode"}, GitExitAnswer{1, {}});
    if (!file_mode) return std::unexpected(file_mode.error().message());
    return JudgedMove{std::move(*place), std::move(*seed), std::move(*paths), *file_mode != "false"};
}

}  // namespace ravel::git::move_paths
