#include "git/status_view.h"

#include <future>
#include <limits>
#include <unordered_set>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

std::optional<std::string> current_branch(std::filesystem::path const& project) {
    if (auto b = checked_out_branch(project)) return b;
    return run_git(project, {"rev-parse", "--abbrev-ref", "HEAD"});
}

// A listing's bytes as git wrote them: paths are counted by their bytes, so
// two names that are not UTF-8 never count as one.
std::optional<std::string> listing_bytes(std::filesystem::path const& project, std::vector<std::string> const& args) {
    auto out = run_git_output(project, args);
    if (!out || !out->success()) return std::nullopt;
    return std::move(out->stdout_bytes);
}

std::optional<std::string> untracked_listing(std::filesystem::path const& project) {
    return listing_bytes(project, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
}

std::optional<std::string> tracked_listing(std::filesystem::path const& project, bool has_head) {
    return has_head ? listing_bytes(project, {"diff", "--name-only", "-z", "HEAD", "--"})
                    : listing_bytes(project, {"diff", "--cached", "--name-only", "-z", "--"});
}

std::uint32_t capped_count(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t count_paths(std::optional<std::string> const& tracked, std::optional<std::string> const& others) {
    std::unordered_set<std::string_view> paths;
    if (tracked)
        for (auto p : split_nul(*tracked)) paths.insert(p);
    if (others)
        for (auto p : split_nul(*others)) paths.insert(p);
    return capped_count(paths.size());
}

std::optional<std::string> upstream_tip_time(std::filesystem::path const& project) {
    auto upstream = run_git(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (!upstream) return std::nullopt;
    return run_git(project, {"log", "-1", "--format=%cI", "--end-of-options", *upstream});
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

std::optional<RepositoryProbe> parse_probe(GitResult<GitProcessOutput> const& out) {
    if (!out || !out->success()) return std::nullopt;
    std::string const text = utf8_lossy(out->stdout_bytes);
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

StatusReading read_status(std::string const& text) {
    StatusReading reading;
    std::unordered_set<std::string_view> paths;
    bool certain = true, deleted = false, added = false;
    bool headers = true;
    for (auto entry : split_nul(text)) {
        // The headers come first; a path is never read as one.
        if (headers && entry.starts_with("# ")) {
            if (entry.starts_with("# branch.upstream ")) reading.has_upstream = true;
            continue;
        }
        headers = false;
        if (!certain) break;
        if (entry.starts_with("? ")) {
            paths.insert(entry.substr(2));
            continue;
        }
        // "1 XY sub mH mI mW hH hI path"
        auto f = split_fields(entry, ' ', 9);
        if (f.size() != 9 || f[0] != "1" || f[1].size() != 2 || f[2] != "N...") {
            certain = false;
            continue;
        }
        char const x = f[1][0], y = f[1][1];
        bool const x_ok = x == '.' || x == 'M' || x == 'A' || x == 'D';
        bool const y_ok = y == '.' || y == 'M' || y == 'D';
        if (!x_ok || !y_ok || (x == '.') == (y == '.') || f[3] == "160000" || f[4] == "160000" || f[5] == "160000") {
            certain = false;
            continue;
        }
        deleted = deleted || x == 'D' || y == 'D';
        added = added || x == 'A';
        paths.insert(f[8]);
    }
    if (certain && !(deleted && added)) reading.count = capped_count(paths.size());
    return reading;
}

// The work-tree check, or the read guard's refusal of it: a repository whose
// configuration could not be read in full is one, though git is not run in
// it.
struct WorkTreeCheck {
    bool inside = false;
    std::optional<std::string> refused;
};

WorkTreeCheck check_work_tree(std::filesystem::path const& project) {
    auto out = run_git_output(project, {"rev-parse", "--is-inside-work-tree"});
    if (!out) {
        if (out.error().kind == GitCommandError::Kind::Refused) return {true, std::move(out.error().detail)};
        return {};
    }
    return {out->success() && trim(utf8_lossy(out->stdout_bytes)) == "true", std::nullopt};
}

}  // namespace

GitBranchInfo get_git_branch_blocking(std::filesystem::path const& project) {
    auto check = check_work_tree(project);
    if (!check.inside) return {};
    if (check.refused) return GitBranchInfo{true, std::nullopt, std::move(check.refused)};
    return GitBranchInfo{true, current_branch(project), std::nullopt};
}

std::uint32_t content_changed_file_count(std::filesystem::path const& project, bool has_head) {
    // The two listings are independent; run them side by side.
    auto untracked = std::async(std::launch::async, [&] { return untracked_listing(project); });
    auto tracked = tracked_listing(project, has_head);
    return count_paths(tracked, untracked.get());
}

GitStatusInfo get_git_status_blocking(std::filesystem::path const& project) {
    // Three git runs side by side answer a work tree at its top with a
    // commit: the probe, the last commit's date, and one status listing
    // (which takes no optional lock, so it never rewrites the index). Every
    // answer they cannot give for certain is asked as the listings and
    // queries of the view define it.
    auto a = std::launch::async;
    auto last_commit = std::async(a, [&] { return run_git(project, {"log", "-1", "--format=%cI"}); });
    auto status = std::async(a, [&] {
        return run_git_output_read_only(project, kPorcelainStatusArgs);
    });
    auto const probed = run_git_output(project, kProbeArgs);
    auto probe = parse_probe(probed);

    GitStatusInfo info;
    info.path_exists = true;
    bool has_head = false;
    if (probe) {
        if (!probe->inside) return info;
        info.branch = probe->branch;
        has_head = true;  // the probe resolved HEAD
    } else {
        auto check = !probed && probed.error().kind == GitCommandError::Kind::Refused
                         ? WorkTreeCheck{true, probed.error().detail}
                         : check_work_tree(project);
        if (!check.inside) return info;
        if (check.refused) {
            info.is_git_repo = true;
            info.refused = std::move(check.refused);
            return info;
        }
        info.branch = current_branch(project);
        has_head = run_git(project, {"rev-parse", "--verify", "HEAD"}).has_value();
    }
    info.is_git_repo = true;

    auto listed = status.get();
    std::optional<StatusReading> reading;
    if (listed && listed->success()) reading = read_status(listed->stdout_bytes);
    // Paths of both listings are relative to the top of the work tree only
    // when the project is there.
    bool const at_top = probe && probe->prefix.empty() && has_head;
    if (reading && reading->count && at_top) {
        info.uncommitted_changes = *reading->count;
    } else {
        info.uncommitted_changes = content_changed_file_count(project, has_head);
    }

    info.last_commit_time = last_commit.get();
    // The status names an upstream exactly when "@{upstream}" resolves to a
    // name; without a reading, ask.
    if (!reading || reading->has_upstream) info.last_push_time = upstream_tip_time(project);
    return info;
}

}  // namespace ravel::git
