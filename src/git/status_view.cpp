#include "git/status_view.h"

#include <future>
#include <limits>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/repository_check.h"

namespace ravel::git {

namespace {

// A text git answered, or none where it answered that there is none; the
// error names a run that gave no answer.
using ViewAnswer = std::expected<std::optional<std::string>, std::string>;

ViewAnswer present_text(GitRead<std::optional<std::string>> lookup) {
    if (!lookup) return std::unexpected(lookup.error().message());
    if (*lookup && (*lookup)->empty()) return std::nullopt;
    return std::move(*lookup);
}

// The branch HEAD names (read from its ref); on a detached HEAD, or one
// naming a ref outside refs/heads/, git's short name for it ("HEAD").
ViewAnswer current_branch(std::filesystem::path const& project) {
    auto branch = read_checked_out_branch(project);
    if (!branch) return std::unexpected(branch.error().message());
    if (*branch) return std::move(*branch);
    return present_text(read_git_lookup(project, {"rev-parse", "--abbrev-ref", "HEAD"}, kUnknownRevision));
}

std::uint32_t capped_count(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::string not_counted(std::string const& why) { return "the uncommitted paths were not counted: " + why; }

// A listing counted as git writes it: each path kept as its digest, so two
// names that are not UTF-8 never count as one and a long name costs no more
// than a short one. A listing past the bounds is no count at all; one git
// did not finish or ended with an error gave none (failed).
struct CountedListing {
    DistinctRecords paths;
    std::optional<std::string> past_bounds;
    std::optional<std::string> failed;
};

CountedListing counted_listing(std::filesystem::path const& project, std::vector<std::string> const& args,
                               ListingBounds const& bounds) {
    CountedListing counted;
    DistinctRecords paths;
    auto reading = read_listing(PreparedCommand{"git", args, project, {}}, bounds,
                                [&](ListedRecord const& record) { paths.add(record.digest); });
    counted.past_bounds = std::move(reading.past_bounds);
    if (counted.past_bounds) return counted;
    // A listing git did not finish, or ended with an error (out of memory),
    // names no path for certain: it is no count.
    auto reply = git_reply(std::move(reading.run), args);
    if (!reply) {
        counted.failed = reply.error().message();
        return counted;
    }
    counted.paths = std::move(paths);
    return counted;
}

CountedListing untracked_listing(std::filesystem::path const& project, ListingBounds const& bounds) {
    return counted_listing(project, {"ls-files", "--others", "--exclude-standard", "-z", "--"}, bounds);
}

CountedListing tracked_listing(std::filesystem::path const& project, bool has_head, ListingBounds const& bounds) {
    return has_head ? counted_listing(project, {"diff", "--name-only", "-z", "HEAD", "--"}, bounds)
                    : counted_listing(project, {"diff", "--cached", "--name-only", "-z", "--"}, bounds);
}

ViewAnswer upstream_tip_time(std::filesystem::path const& project) {
    auto upstream = read_upstream_name(project);
    if (!upstream) return std::unexpected(upstream.error().message());
    if (!*upstream) return std::nullopt;
    auto time = read_git_text(project, {"log", "-1", "--format=%cI", "--end-of-options", **upstream});
    if (!time) return std::unexpected(time.error().message());
    if (time->empty()) return std::nullopt;
    return std::move(*time);
}

// What one "rev-parse --is-inside-work-tree --show-prefix --abbrev-ref=loose
// HEAD" tells: the repository check, the directory's place in the work tree
// and the branch. The loose abbreviation of the ref HEAD resolves to is what
// "symbolic-ref --short" prints on a branch, and "HEAD" when it is detached.
// The run fails when HEAD has no commit.
struct RepositoryProbe {
    bool inside = false;
    std::string prefix;
    std::string branch;
};

std::vector<std::string> const kProbeArgs = {"rev-parse", "--is-inside-work-tree", "--show-prefix",
                                             "--abbrev-ref=loose", "HEAD"};

std::optional<RepositoryProbe> parse_probe(GitRead<GitReply> const& out) {
    if (!out) return std::nullopt;
    std::string const text = utf8_lossy(out->out);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    auto lines = split_fields(std::string_view(text).substr(0, text.size() - 1), '\n', 4);
    if (lines.size() != 3) return std::nullopt;
    RepositoryProbe probe;
    probe.inside = trim(lines[0]) == "true";
    probe.prefix = std::string(lines[1]);
    probe.branch = std::string(trim(lines[2]));
    if (probe.branch.empty()) return std::nullopt;
    return probe;
}

// "status --porcelain=v2 -z --branch --untracked-files=all" read for the
// count and the upstream. The count is taken from it only when it is certain
// to be what the two listings would give: every change sits in one column
// (so its file differs from HEAD), nothing is renamed, copied, unmerged,
// type-changed, intent-to-add or a submodule, and no deletion meets an
// addition (which the diff against HEAD could pair as a rename).
struct StatusReading {
    std::optional<std::uint32_t> count;
    bool has_upstream = false;
};

std::vector<std::string> const kPorcelainStatusArgs = {"status",
                                              "--porcelain=v2",
                                              "-z",
                                              "--branch",
                                              "--no-ahead-behind",
                                              "--untracked-files=all",
                                              "--ignore-submodules=none"};

// The status listing's records, taken one by one as git writes them.
class StatusRecords {
public:
    void add(ListedRecord const& record) {
        std::string_view const entry = record.head;
        // The headers come first; a path is never read as one.
        if (headers_ && entry.starts_with("# ")) {
            if (entry.starts_with("# branch.upstream ")) reading_.has_upstream = true;
            return;
        }
        headers_ = false;
        if (!certain_) return;
        if (record.key_start == std::string_view::npos) {
            certain_ = false;
            return;
        }
        if (entry.starts_with("? ")) {
            paths_.add(record.digest);
            return;
        }
        // "1 XY sub mH mI mW hH hI path": the fields before the path lie in
        // the record's head.
        auto f = split_fields(entry, ' ', 9);
        if (f.size() != 9 || f[0] != "1" || f[1].size() != 2 || f[2] != "N...") {
            certain_ = false;
            return;
        }
        char const x = f[1][0], y = f[1][1];
        bool const x_ok = x == '.' || x == 'M' || x == 'A' || x == 'D';
        bool const y_ok = y == '.' || y == 'M' || y == 'D';
        if (!x_ok || !y_ok || (x == '.') == (y == '.') || f[3] == "160000" || f[4] == "160000" || f[5] == "160000") {
            certain_ = false;
            return;
        }
        deleted_ = deleted_ || x == 'D' || y == 'D';
        added_ = added_ || x == 'A';
        paths_.add(record.digest);
    }

    // Each record is known by its path: after "? ", or after the eight
    // fields of a "1 " record.
    static std::size_t path_start(std::string_view head) {
        if (head.starts_with("? ")) return 2;
        if (!head.starts_with("1 ")) return 0;
        std::size_t at = 0;
        for (int field = 0; field < 8; ++field) {
            at = head.find(' ', at);
            if (at == std::string_view::npos) return at;
            ++at;
        }
        return at;
    }

    StatusReading reading() {
        if (certain_ && !(deleted_ && added_)) reading_.count = capped_count(paths_.count());
        return reading_;
    }

private:
    StatusReading reading_;
    DistinctRecords paths_;
    bool certain_ = true, deleted_ = false, added_ = false;
    bool headers_ = true;
};

// The status listing: its reading when git gave one, why it went past the
// bounds, or why git gave none at all. It takes no optional lock, so it
// never rewrites the index.
struct StatusListing {
    std::optional<StatusReading> reading;
    std::optional<std::string> past_bounds;
    std::optional<std::string> failed;
};

StatusListing status_listing(std::filesystem::path const& project, ListingBounds const& bounds) {
    StatusRecords records;
    PreparedCommand const cmd{
        "git", kPorcelainStatusArgs, project, {{"GIT_OPTIONAL_LOCKS", "0"}}, {}, ConfiguredPrograms::Never};
    auto listed = read_listing(cmd, bounds, [&](ListedRecord const& record) { records.add(record); },
                               &StatusRecords::path_start);
    if (listed.past_bounds) return {std::nullopt, std::move(listed.past_bounds), std::nullopt};
    // A status git ended by a signal or with an error is asked again as the
    // two listings of the view's definition; one the runner could not run
    // at all is no answer.
    auto reply = git_reply(std::move(listed.run), kPorcelainStatusArgs);
    if (!reply && reply.error().cause == GitNoAnswer::Cause::Runner)
        return {std::nullopt, std::nullopt, reply.error().message()};
    if (!reply) return {};
    return {records.reading(), std::nullopt, std::nullopt};
}

}  // namespace

std::expected<GitBranchInfo, std::string> get_git_branch_blocking(std::filesystem::path const& project) {
    auto check = check_work_tree(project);
    if (check.failed) return std::unexpected(std::move(*check.failed));
    if (!check.inside) return GitBranchInfo{};
    if (check.refused) return GitBranchInfo{true, std::nullopt, std::move(check.refused)};
    auto branch = current_branch(project);
    if (!branch) return std::unexpected(std::move(branch.error()));
    return GitBranchInfo{true, std::move(*branch), std::nullopt};
}

std::expected<std::uint32_t, UncountedPaths> content_changed_file_count(std::filesystem::path const& project,
                                                                        bool has_head, ListingBounds const& bounds) {
    // The two listings are independent; run them side by side.
    auto untracked = std::async(std::launch::async, [&] { return untracked_listing(project, bounds); });
    auto tracked = tracked_listing(project, has_head, bounds);
    auto others = untracked.get();
    for (auto const* listing : {&tracked, &others})
        if (listing->failed) return std::unexpected(UncountedPaths{*listing->failed, true});
    for (auto const* listing : {&tracked, &others})
        if (listing->past_bounds) return std::unexpected(UncountedPaths{not_counted(*listing->past_bounds), false});
    tracked.paths.add_all(std::move(others.paths));
    return capped_count(tracked.paths.count());
}

std::expected<GitStatusInfo, std::string> get_git_status_blocking(std::filesystem::path const& project,
                                                                  ListingBounds const& bounds) {
    // Three git runs side by side answer a work tree at its top with a
    // commit: the probe, the last commit's date, and one status listing.
    // Every answer they cannot give for certain is asked as the listings and
    // queries of the view define it. A run that gave no answer at all fails
    // the view: what it would have told is not known.
    auto a = std::launch::async;
    auto last_commit = std::async(a, [&] {
        return present_text(read_git_lookup(project, {"log", "-1", "--format=%cI"}, kNoCommitsYet));
    });
    auto status = std::async(a, [&] { return status_listing(project, bounds); });
    auto const probed = read_git(project, kProbeArgs);
    auto probe = parse_probe(probed);

    GitStatusInfo info;
    info.path_exists = true;
    bool has_head = false;
    if (probe) {
        if (!probe->inside) return info;
        info.branch = probe->branch;
        has_head = true;  // the probe resolved HEAD
    } else {
        auto guard = probed ? std::nullopt : probed.error().guard_refusal();
        auto check = guard ? WorkTreeCheck{true, std::move(guard), std::nullopt} : check_work_tree(project);
        if (check.failed) return std::unexpected(std::move(*check.failed));
        if (!check.inside) return info;
        if (check.refused) {
            info.is_git_repo = true;
            info.refused = std::move(check.refused);
            return info;
        }
        auto branch = current_branch(project);
        if (!branch) return std::unexpected(std::move(branch.error()));
        info.branch = std::move(*branch);
        auto head = present_text(read_git_lookup(project, {"rev-parse", "--verify", "HEAD"}, kNoSingleRevision));
        if (!head) return std::unexpected(std::move(head.error()));
        has_head = head->has_value();
    }
    info.is_git_repo = true;

    auto listed = status.get();
    if (listed.failed) return std::unexpected(std::move(*listed.failed));
    auto const& reading = listed.reading;
    // Paths of both listings are relative to the top of the work tree only
    // when the project is there.
    bool const at_top = probe && probe->prefix.empty() && has_head;
    if (listed.past_bounds) {
        // The other listings would be as long: nothing is counted.
        info.refused = not_counted(*listed.past_bounds);
    } else if (reading && reading->count && at_top) {
        info.uncommitted_changes = *reading->count;
    } else if (auto counted = content_changed_file_count(project, has_head, bounds)) {
        info.uncommitted_changes = *counted;
    } else if (counted.error().failed) {
        return std::unexpected(std::move(counted.error().reason));
    } else {
        info.refused = std::move(counted.error().reason);
    }

    auto last = last_commit.get();
    if (!last) return std::unexpected(std::move(last.error()));
    info.last_commit_time = std::move(*last);
    // The status names an upstream exactly when "@{upstream}" resolves to a
    // name; without a reading, ask.
    if (!reading || reading->has_upstream) {
        auto pushed = upstream_tip_time(project);
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        info.last_push_time = std::move(*pushed);
    }
    return info;
}

}  // namespace ravel::git
