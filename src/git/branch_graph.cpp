/*
 * Runs git, splits its output into records and builds the commit graph with drawing lanes, and the
 * plain and detailed branch lists. Each entry point first checks the work tree and stops before
 * any further git run when it is refused or no repository is there. For the graph, commits are
 * read and cut to the limit, then get their lanes, and then branches are collected, because a
 * branch copies its lane from the commit at its tip. A git run that fails ends the call with an
 * error instead of a partial result.
 */
#include "git/branch_graph.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git/worktree_records.h"

namespace ravel::git {

namespace {

// Git forbids control characters in ref names, so this byte cannot occur inside a name and shift
// the fields after it.
constexpr char kSep = '\x1f';

}  // namespace

// Strips the brackets and reads each comma-separated piece: "[ahead 2, behind 3]" gives {2, 3}. An
// empty text and "[gone]" both give {0, 0}, so the result does not tell a vanished upstream from
// one that is level.
std::pair<std::uint32_t, std::uint32_t> parse_track(std::string_view track) {
    std::string_view t = trim(track);
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    std::uint32_t ahead = 0, behind = 0;
    for (auto raw : split_fields(t, ',', SIZE_MAX)) {
        std::string_view piece = trim(raw);
        if (piece.size() <= 5) continue;
        if (piece.starts_with("ahead "))
            ahead = parse_u32(trim(piece.substr(6))).value_or(0);
        else if (piece.size() >= 7 && piece.starts_with("behind "))
            behind = parse_u32(trim(piece.substr(7))).value_or(0);
    }
    return {ahead, behind};
}

// Each slot is a lane holding the hash of the commit its line runs to next, or nothing when free.
// Children must come before their parents in the list, or a slot would wait for a commit already
// passed. Example: M (parents A, B), A (parent R), B (parent R), R gives lanes 0, 0, 1, 0 and a
// count of 2.
std::uint32_t assign_lanes(std::vector<GraphCommit>& commits) {
    std::vector<std::optional<std::string>> slots;
    std::uint32_t lane_count = 0;
    // Takes the lowest free slot before adding one, which keeps the graph narrow. It hands out an
    // index, since growing the vector would invalidate references.
    auto take_free = [&](std::string value) -> std::size_t {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (!slots[i]) {
                slots[i] = std::move(value);
                return i;
            }
        slots.emplace_back(std::move(value));
        return slots.size() - 1;
    };
    for (auto& c : commits) {
        std::optional<std::size_t> lane;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i] && *slots[i] == c.hash) {
                if (!lane)
                    lane = i;
                else
                    slots[i].reset();  // lines that converge on c end here
            }
        }
        // No slot waits for this commit, so no commit listed before it left a line to it: it
        // starts a line of its own.
        if (!lane) lane = take_free(c.hash);
        c.lane = static_cast<std::uint32_t>(*lane);
        if (c.parents.empty()) {
            slots[*lane].reset();
        } else {
            // The first parent continues in the commit's own lane, even if another slot already
            // waits for it. Both slots then hold the same hash and are merged when that parent is
            // reached.
            slots[*lane] = c.parents.front();
            for (std::size_t p = 1; p < c.parents.size(); ++p) {
                // A further parent opens a lane only if no line runs to it yet.
                bool expected = std::any_of(slots.begin(), slots.end(),
                                            [&](auto const& s) { return s && *s == c.parents[p]; });
                if (!expected) take_free(c.parents[p]);
            }
        }
        auto busy = static_cast<std::uint32_t>(std::count_if(slots.begin(), slots.end(), [](auto const& s) { return s.has_value(); }));
        // The count of busy slots alone can be too low: a root commit has just freed its slot, and
        // free lanes may lie to the left. A lone root in lane 0 has busy 0 and still needs a count
        // of 1.
        lane_count = std::max({lane_count, busy, c.lane + 1});
    }
    return lane_count;
}

GitRead<std::vector<BranchRef>> collect_branches(std::filesystem::path const& project,
                                                 std::vector<GraphCommit> const& commits) {
    std::string format = "--format=%(refname)\x1f%(refname:short)\x1f%(upstream:short)\x1f%(upstream:track)\x1f"
                         "%(objectname)\x1f%(HEAD)";
    auto text = read_git_output(project, {"for-each-ref", format, "refs/heads", "refs/remotes"});
    if (!text) return std::unexpected(std::move(text.error()));
    std::string const listing = utf8_lossy(*text);
    std::vector<BranchRef> out;
    for (auto line : split_lines(listing)) {
        if (line.empty()) continue;
        auto f = split_fields(line, kSep, 6);
        if (f.size() < 6) continue;
        // A name such as refs/remotes/origin/HEAD points to another branch of the remote and would
        // list that one twice.
        if (f[0].size() > 4 && f[0].ends_with("/HEAD")) continue;
        BranchRef b;
        b.name = std::string(f[1]);
        if (!f[2].empty()) b.upstream = std::string(f[2]);
        std::tie(b.ahead, b.behind) = parse_track(f[3]);
        b.tip = std::string(f[4]);
        b.is_current = f[5] == "*";
        b.is_remote = f[0].starts_with("refs/remotes/");
        // A tip that is not among the commits, being past the limit or with an empty list given,
        // leaves the lane at 0.
        for (auto const& c : commits)
            if (c.hash == b.tip) {
                b.lane = c.lane;
                break;
            }
        out.push_back(std::move(b));
    }
    return out;
}

std::expected<BranchGraph, std::string> get_branch_graph(std::filesystem::path const& project,
                                                         std::uint32_t max_commits) {
    BranchGraph g;
    auto check = check_work_tree(project);
    if (check.failed) return std::unexpected(std::move(*check.failed));
    g.is_git_repo = check.inside;
    if (!check.readable()) {
        // A repository git or the read guard refuses is one, shown without
        // git.
        g.refused = std::move(check.refused);
        return g;
    }
    // A request for 0 becomes 1 and one for 5000 becomes 2000. The log is asked for one commit
    // more, whose arrival shows that the history goes on.
    std::uint32_t limit = std::clamp<std::uint32_t>(max_commits, 1, 2000);
    // Fields end at NUL, which no text git prints for a commit holds (a subject
    // or a name may hold 0x1F), and records at line feeds, which no subject,
    // name or decoration holds.
    auto log = read_git_output(project, {"log", "--all", "--date-order", fmt::format("--max-count={}", limit + 1),
                                         "--pretty=format:%H%x00%h%x00%P%x00%s%x00%an%x00%cI%x00%D"});
    if (!log) return std::unexpected(log.error().message());
    std::string const text = utf8_lossy(*log);
    std::vector<std::string> tags;
    for (auto line : split_lines(text)) {
        if (line.empty()) continue;
        auto f = split_fields(line, '\0', 7);
        if (f.size() < 7) continue;
        GraphCommit c;
        c.hash = std::string(f[0]);
        c.short_hash = std::string(f[1]);
        auto const parents = split_whitespace(f[2]);
        c.parents.assign(parents.begin(), parents.end());
        c.is_merge = c.parents.size() >= 2;
        c.subject = std::string(f[3]);
        c.author = std::string(f[4]);
        c.timestamp = std::string(f[5]);
        // "HEAD -> main, tag: v1, origin/main" sets is_head and gives the refs main, v1 and
        // origin/main. A bare "HEAD" is what git prints when it is detached.
        for (auto raw : split_fields(f[6], ',', SIZE_MAX)) {
            std::string_view piece = trim(raw);
            if (piece.empty()) continue;
            if (piece == "HEAD") {
                c.is_head = true;
            } else if (piece.starts_with("HEAD -> ")) {
                c.is_head = true;
                c.refs.emplace_back(piece.substr(8));
            } else if (piece.starts_with("tag: ")) {
                c.refs.emplace_back(piece.substr(5));
                // The size is this commit's index, as it is not yet pushed. A tag on the extra
                // commit is left out because that commit is dropped below.
                if (g.commits.size() < limit) tags.emplace_back(piece.substr(5));
            } else {
                c.refs.emplace_back(piece);
            }
        }
        g.commits.push_back(std::move(c));
    }
    if (g.commits.size() > limit) {
        g.truncated = true;
        g.commits.resize(limit);
    }
    // Must follow the cut, so the dropped commit takes no lane, and precede collect_branches,
    // which copies lanes. Parents beyond the cut keep their slots to the end and count towards the
    // width.
    g.lane_count = assign_lanes(g.commits);
    auto head = read_checked_out_branch(project);
    if (!head) return std::unexpected(head.error().message());
    g.head = std::move(*head);
    g.detached = !g.head;
    auto branches = collect_branches(project, g.commits);
    if (!branches) return std::unexpected(branches.error().message());
    g.branches = std::move(*branches);
    std::stable_sort(tags.begin(), tags.end());
    // Unique removes only equal neighbours, so the sort has to come first.
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    g.tags = std::move(tags);
    return g;
}

std::expected<std::vector<BranchRef>, std::string> list_branches(std::filesystem::path const& project) {
    auto check = check_work_tree(project);
    if (auto why = check.unreadable()) return std::unexpected(std::move(*why));
    if (!check.inside) return {};
    // With no commits to match, every lane here stays 0.
    auto branches = collect_branches(project, {});
    if (!branches) return std::unexpected(branches.error().message());
    return std::move(*branches);
}

std::expected<std::vector<BranchDetail>, std::string> list_branches_detailed(std::filesystem::path const& project) {
    auto check = check_work_tree(project);
    if (auto why = check.unreadable()) return std::unexpected(std::move(*why));
    if (!check.inside) return {};
    std::string format = "--format=%(refname)\x1f%(refname:short)\x1f%(upstream:short)\x1f%(upstream:track)\x1f"
                         "%(objectname)\x1f%(HEAD)\x1f%(committerdate:iso-strict)";
    auto text = read_git_output(project, {"for-each-ref", "--sort=-committerdate", format, "refs/heads", "refs/remotes"});
    if (!text) return std::unexpected(text.error().message());
    auto checkouts = read_branch_worktree_map(project);
    if (!checkouts) return std::unexpected(checkouts.error().message());
    std::string const listing = utf8_lossy(*text);
    std::vector<BranchDetail> out;
    for (auto line : split_lines(listing)) {
        if (line.empty()) continue;
        auto f = split_fields(line, kSep, 7);
        if (f.size() < 7) continue;
        BranchDetail b;
        if (f[0].starts_with("refs/remotes/")) {
            if (f[0].ends_with("/HEAD")) continue;
            b.name = std::string(f[1]);
            b.is_remote = true;
        } else {
            // The name is cut from the full ref because git lengthens the short form when it is
            // ambiguous, as to "heads/v1" beside a tag v1, and that would not match the branch of
            // a checkout below.
            b.name = f[0].starts_with("refs/heads/") ? std::string(f[0].substr(11)) : std::string(f[1]);
            if (!f[2].empty()) b.upstream = std::string(f[2]);
            std::tie(b.ahead, b.behind) = parse_track(f[3]);
            for (auto const& c : *checkouts)
                if (c.branch == b.name) {
                    b.checked_out_in = c.path;
                    b.is_main_checkout = c.is_main;
                    break;
                }
        }
        b.tip = std::string(f[4]);
        b.is_current = f[5] == "*";
        if (!f[6].empty()) b.last_commit_ts = std::string(f[6]);
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace ravel::git
