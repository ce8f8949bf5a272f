#include "git/worktree_snapshot.h"

#include <sys/stat.h>

#include <future>

#include "core/text.h"
#include "git/file_times.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/worktree_snapshot_basis.h"
#include "git/worktree_snapshot_derive.h"
#include "git/worktree_snapshot_fence.h"
#include "git/worktree_snapshot_index.h"
#include "git/worktree_snapshot_plain.h"
#include "git/worktree_snapshot_refresh.h"
#include "git/worktree_snapshot_second_look.h"

namespace ravel::git {

namespace fs = std::filesystem;

namespace snapshot_parts {
namespace {

std::vector<std::string> const kStatusArgs = {"status", "--porcelain=v2", "-z", "--untracked-files=all"};

// The top and index of a checkout that holds its own ".git" (a folder, or a
// linked worktree's "gitdir:" file); git's own answer confirms it later.
std::optional<Located> located_in_place(fs::path const& checkout) {
    fs::path const dot_git = checkout / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return Located{checkout, dot_git / "index"};
    if (!S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
    auto read = read_index_file(dot_git);
    if (!read || !read->bytes || !read->bytes->starts_with("gitdir: ")) return std::nullopt;
    fs::path gitdir(std::string(trim(std::string_view(*read->bytes).substr(8))));
    if (gitdir.empty()) return std::nullopt;
    if (gitdir.is_relative()) gitdir = checkout / gitdir;
    return Located{checkout, gitdir / "index"};
}

std::optional<Located> located_by_git(fs::path const& checkout) {
    auto out =
        read_git_output(checkout, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-path", "index"});
    if (!out || !is_valid_utf8(*out)) return std::nullopt;
    auto lines = split_lines(*out);
    if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
    return Located{fs::path(std::string(lines[0])), fs::path(std::string(lines[1]))};
}

bool same_place(Located const& a, Located const& b) {
    std::error_code e1, e2, e3, e4;
    auto const top_a = fs::weakly_canonical(a.top, e1), top_b = fs::weakly_canonical(b.top, e2);
    auto const index_a = fs::weakly_canonical(a.index, e3), index_b = fs::weakly_canonical(b.index, e4);
    return !e1 && !e2 && !e3 && !e4 && top_a == top_b && index_a == index_b;
}

// One look by the derived way. retry is set when the repository's index
// changed during the look (or git placed the checkout elsewhere than
// assumed), so that one more look may succeed.
struct Look {
    std::optional<WorktreeReading> reading;
    std::optional<std::string> query_output;
    bool retry = false;
};

Look look(fs::path const& checkout, ReadingOptions options, std::shared_ptr<ReadingBasis const> const& previous,
          std::vector<std::string> const* query_args, bool for_rereads, ConfiguredPrograms programs) {
    Look out;
    std::optional<Located> at;
    if (previous) at = Located{previous->top, previous->index};
    std::future<std::optional<Located>> confirmed;
    if (!at) {
        at = located_in_place(checkout);
        if (at)
            confirmed = std::async(std::launch::async, [&checkout] { return located_by_git(checkout); });
        else
            at = located_by_git(checkout);
    }
    if (!at) return out;
    // A look stands on an earlier one only while the configuration, the
    // attributes and ignore files outside the working tree and the objects
    // its snapshot needs are as they were.
    bool const fence_stands_now = previous && fence_stands(*previous);
    if (previous && !query_args && fence_stands_now) {
        // Before anything this look stands on is looked at.
        timespec const second_look_at = file_system_now();
        // An index file with the same bytes as the look's is not parsed again.
        std::shared_ptr<IndexState const> now;
        timespec index_time{};
        if (auto file = read_index_again(at->index, previous->index_state)) {
            index_time = file->file.mtime;
            if (file->same) {
                now = previous->index_state;
            } else if (auto parsed = plain_index_state(std::move(file->file))) {
                now = std::make_shared<IndexState const>(std::move(*parsed));
            }
        }
        // The ignore rules may have changed outside the working tree
        // (.git/info/exclude, the user's excludes file): their verdicts on
        // the paths they left out, or that could be left out, must stand,
        // and the untracked files they left in must stay in.
        auto verdicts_stand = [&previous] {
            std::vector<std::string> ask = previous->ignored_unlisted;
            ask.insert(ask.end(), previous->untracked.begin(), previous->untracked.end());
            ask.insert(ask.end(), previous->listing_candidates.begin(), previous->listing_candidates.end());
            std::vector<std::string> expected = previous->ignored_unlisted;
            expected.insert(expected.end(), previous->listing_ignored.begin(), previous->listing_ignored.end());
            std::sort(expected.begin(), expected.end());
            auto const ignored = ignored_of(previous->top, ask);
            return ignored && *ignored == expected;
        };
        std::optional<std::vector<std::string>> changed;
        bool const moved = now && index_moved(*previous, *now);
        if (now) changed = changed_since(*previous, *now, moved, index_time, kMaxNarrowedPaths);
        if (changed && !changed->empty()) {
            if (auto narrowed = narrowed_look(*at, previous, now, std::move(*changed), second_look_at, options,
                                              for_rereads, verdicts_stand)) {
                auto reading = reading_of(std::move(narrowed), options);
                if (options.index_tree && !reading.index_tree) reading.index_tree = tree_of_index(*at, *now);
                if (!options.index_tree || reading.index_tree) {
                    out.reading = std::move(reading);
                    return out;
                }
            }
        } else if (changed) {
            if (verdicts_stand()) {
                auto reading = reading_of(previous, options);
                // The index changed only in listed paths: the tree stands,
                // but the status the look kept no longer describes the index.
                if (moved) reading.status.reset();
                if (options.index_tree && (now->digest != previous->index_digest || !previous->index_tree))
                    reading.index_tree = tree_of_index(*at, *now);
                if (!options.index_tree || reading.index_tree) {
                    out.reading = std::move(reading);
                    return out;
                }
            }
        }
    }
    timespec const looked_at = file_system_now();
    std::shared_ptr<IndexState const> const known = previous ? previous->index_state : nullptr;
    auto before_file = read_index_again(at->index, known);
    if (!before_file) return out;

    // A reading kept for later looks has git refresh a private copy of the
    // index (the refreshed copy the earlier look kept, where the index still
    // holds the bytes it was refreshed from), never the repository's own.
    bool const refreshed_stands = before_file->same && previous && previous->refreshed;
    std::shared_ptr<IndexState const> kept_refresh = refreshed_stands ? previous->refreshed : nullptr;
    std::optional<RefreshCopy> const copy =
        !for_rereads ? std::nullopt
                     : RefreshCopy::of(refreshed_stands     ? previous->refreshed->file
                                       : before_file->same ? known->file
                                                           : before_file->file);
    // The index is parsed, and the rules on how git takes files are read,
    // while git reads the status.
    auto status_run = std::async(std::launch::async, [&] {
        if (!copy) return run_in(checkout, kStatusArgs, {}, {}, programs);
        std::vector<std::string> args = RefreshCopy::config_args();
        args.insert(args.end(), kStatusArgs.begin(), kStatusArgs.end());
        return run_in(checkout, std::move(args), copy->env(), {}, programs);
    });
    auto objects = objects_of_look(*at);
    auto const before = index_state_of(std::move(*before_file), known);
    auto status = status_run.get();
    LookRules const rules = objects.look_rules();
    if (!before) return out;
    if (confirmed.valid()) {
        auto by_git = confirmed.get();
        if (!by_git) return out;
        if (!same_place(*at, *by_git)) {
            out.retry = true;
            return out;
        }
    }
    if (!status) return out;
    auto after_file = read_index_file_against(at->index, &before->file.bytes);
    if (!after_file) return out;
    auto const after = index_state_of(std::move(*after_file), before);
    if (!after) return out;
    if (after->digest != before->digest) {
        out.retry = true;
        return out;
    }
    std::shared_ptr<IndexState const> refreshed = copy ? copy->refreshed(*after) : nullptr;
    if (!refreshed) refreshed = std::move(kept_refresh);

    // "add -A" leaves alone what lies outside a sparse checkout, which the
    // status does not tell: the snapshot is then taken the plain way.
    if (rules.sparse) return out;
    // The same listing of the same index: what git's status depends on of
    // the ignore rules shows in the listing, and the files listed are as
    // taken. A query needs the private index, which only a fresh derivation
    // has.
    if (previous && fence_stands_now && status->out == previous->status &&
        after->digest == previous->index_digest && !query_args && listed_as_taken(*previous)) {
        out.reading = reading_of(with_refreshed(previous, after, refreshed), options);
        return out;
    }
    auto derived = derive(*at, std::move(status->out), after,
                          looked_at, options, query_args, for_rereads, objects.store, rules,
                          previous && previous->top == at->top ? previous.get() : nullptr,
                          /*previous_folders_stand=*/false, /*previous_objects_stand=*/fence_stands_now, programs);
    if (!derived) return out;
    if (derived->basis->index_state == after) derived->basis->refreshed = std::move(refreshed);
    out.query_output = std::move(derived->query_output);
    out.reading = reading_of(std::move(derived->basis), options);
    return out;
}

// Up to two looks by the derived way. for_rereads keeps what a later look
// compares in-process (a look whose reading is only its tree needs none).
Look look_twice(fs::path const& checkout, ReadingOptions options,
                std::shared_ptr<ReadingBasis const> const& previous, std::vector<std::string> const* query_args,
                bool for_rereads, ConfiguredPrograms programs = ConfiguredPrograms::Never) {
    Look first = look(checkout, options, previous, query_args, for_rereads, programs);
    if (first.reading || !first.retry) return first;
    return look(checkout, options, nullptr, query_args, for_rereads, programs);
}

bool whole_checkout(std::vector<std::string> const& add_args) {
    return add_args == std::vector<std::string>{"add", "-A"};
}

}  // namespace
}  // namespace snapshot_parts

std::optional<WorktreeReading> read_working_tree(fs::path const& checkout, ReadingOptions options) {
    if (auto derived = snapshot_parts::look_twice(checkout, options, nullptr, nullptr, true); derived.reading)
        return derived.reading;
    auto tree = snapshot_parts::snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, nullptr).tree;
    if (!tree) return std::nullopt;
    WorktreeReading r;
    r.tree = std::move(*tree);
    return r;
}

std::optional<WorktreeReading> reread_working_tree(fs::path const& checkout, WorktreeReading const& previous,
                                                   ReadingOptions options) {
    if (!previous.basis) return read_working_tree(checkout, options);
    if (auto derived = snapshot_parts::look_twice(checkout, options, previous.basis, nullptr, true); derived.reading)
        return derived.reading;
    auto tree = snapshot_parts::snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, nullptr).tree;
    if (!tree) return std::nullopt;
    WorktreeReading r;
    r.tree = std::move(*tree);
    return r;
}

std::optional<WorktreeReading> reread_kept_working_tree(fs::path const& checkout, WorktreeReading const& kept,
                                                        ReadingOptions options) {
    if (!kept.basis) return read_working_tree(checkout, options);
    auto const at = snapshot_parts::located_in_place(checkout);
    if (!at || at->top.lexically_normal() != kept.basis->top.lexically_normal() ||
        at->index.lexically_normal() != kept.basis->index.lexically_normal())
        return read_working_tree(checkout, options);
    return reread_working_tree(checkout, kept, options);
}

std::optional<std::string> snapshot_working_tree_with_add_args(fs::path const& checkout,
                                                               std::vector<std::string> const& add_args,
                                                               ConfiguredPrograms programs) {
    programs = snapshot_parts::snapshot_programs(programs);
    auto whole = [&]() -> std::optional<std::string> {
        if (auto derived = snapshot_parts::look_twice(checkout, {}, nullptr, nullptr, false, programs); derived.reading)
            return std::move(derived.reading->tree);
        return snapshot_parts::snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, nullptr, programs).tree;
    };
    if (snapshot_parts::whole_checkout(add_args)) return whole();
    // "add -A -- ." is the whole checkout when the checkout is its top.
    if (add_args == std::vector<std::string>{"add", "-A", "--", "."} && snapshot_parts::located_in_place(checkout))
        return whole();
    return snapshot_parts::snapshot_by_adding(checkout, add_args, std::nullopt, nullptr, programs).tree;
}

std::optional<std::string> snapshot_working_tree(fs::path const& checkout, ConfiguredPrograms programs) {
    return snapshot_working_tree_with_add_args(checkout, {"add", "-A"}, programs);
}

SnapshotQuery snapshot_working_tree_and_query(fs::path const& checkout, std::vector<std::string> const& query_args) {
    auto derived = snapshot_parts::look_twice(checkout, {}, nullptr, &query_args, false);
    if (derived.reading) return SnapshotQuery{std::move(derived.reading->tree), std::move(derived.query_output)};
    return snapshot_parts::snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, &query_args);
}

}  // namespace ravel::git
