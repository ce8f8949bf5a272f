// The commit graph of all refs with lanes for drawing, and the branch lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_read.h"
#include "json/record.h"

namespace ravel::git {

/// One commit of the graph.
struct GraphCommit {
    std::string hash;
    std::string short_hash;
    std::vector<std::string> parents;
    std::string subject;
    std::string author;
    std::string timestamp;
    std::vector<std::string> refs;
    bool is_head = false;
    bool is_merge = false;
    std::uint32_t lane = 0;
};

/// A local or remote-tracking branch with its upstream and the lane of its tip.
struct BranchRef {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::string tip;
    std::uint32_t lane = 0;
};

/// The graph of a repository.
struct BranchGraph {
    bool is_git_repo = false;
    std::optional<std::string> head;
    bool detached = false;
    std::vector<GraphCommit> commits;
    std::vector<BranchRef> branches;
    std::vector<std::string> tags;
    bool truncated = false;
    std::uint32_t lane_count = 0;
    /// Why git was not run in the repository: git's own refusal of it, or
    /// the read guard's (written only when there is one).
    std::optional<std::string> refused;
};

/// A branch with its last commit date and the checkout that has it.
struct BranchDetail {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::string tip;
    std::optional<std::string> last_commit_ts;
    std::optional<std::string> checked_out_in;
    bool is_main_checkout = false;
};

/// Each an error where a git run it needs gave no answer (the repository
/// check, the commits, HEAD, the branches or the checkouts), naming the run;
/// never an empty graph or list. A repository whose reads are refused is
/// the graph's refused, and the error of each list (the refusal alone).
std::expected<BranchGraph, std::string> get_branch_graph(std::filesystem::path const& project,
                                                         std::uint32_t max_commits);
std::expected<std::vector<BranchRef>, std::string> list_branches(std::filesystem::path const& project);
std::expected<std::vector<BranchDetail>, std::string> list_branches_detailed(std::filesystem::path const& project);

/// The branches of refs/heads and refs/remotes; each gets the lane of the
/// first given commit whose hash is its tip.
GitRead<std::vector<BranchRef>> collect_branches(std::filesystem::path const& project,
                                                 std::vector<GraphCommit> const& commits);
/// (ahead, behind) of an "%(upstream:track)" text.
std::pair<std::uint32_t, std::uint32_t> parse_track(std::string_view track);
/// Sets every commit's lane in list order; returns the lane count.
std::uint32_t assign_lanes(std::vector<GraphCommit>& commits);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::GraphCommit> {
    static constexpr std::string_view name = "GraphCommit";
    static constexpr FieldSpec fields[] = {
        required<&git::GraphCommit::hash>("hash"),         required<&git::GraphCommit::short_hash>("shortHash"),
        required<&git::GraphCommit::parents>("parents"),   required<&git::GraphCommit::subject>("subject"),
        required<&git::GraphCommit::author>("author"),     required<&git::GraphCommit::timestamp>("timestamp"),
        required<&git::GraphCommit::refs>("refs"),         required<&git::GraphCommit::is_head>("isHead"),
        required<&git::GraphCommit::is_merge>("isMerge"),  required<&git::GraphCommit::lane>("lane"),
    };
};
template <>
struct RecordSpec<git::BranchRef> {
    static constexpr std::string_view name = "BranchRef";
    static constexpr FieldSpec fields[] = {
        required<&git::BranchRef::name>("name"),         required<&git::BranchRef::is_current>("isCurrent"),
        required<&git::BranchRef::is_remote>("isRemote"), optional<&git::BranchRef::upstream>("upstream"),
        required<&git::BranchRef::ahead>("ahead"),       required<&git::BranchRef::behind>("behind"),
        required<&git::BranchRef::tip>("tip"),           required<&git::BranchRef::lane>("lane"),
    };
};
template <>
struct RecordSpec<git::BranchGraph> {
    static constexpr std::string_view name = "BranchGraph";
    static constexpr FieldSpec fields[] = {
        required<&git::BranchGraph::is_git_repo>("isGitRepo"), optional<&git::BranchGraph::head>("head"),
        required<&git::BranchGraph::detached>("detached"),     required<&git::BranchGraph::commits>("commits"),
        required<&git::BranchGraph::branches>("branches"),     required<&git::BranchGraph::tags>("tags"),
        required<&git::BranchGraph::truncated>("truncated"),   required<&git::BranchGraph::lane_count>("laneCount"),
        optional<&git::BranchGraph::refused>("refused").skip_if_none(),
    };
};
template <>
struct RecordSpec<git::BranchDetail> {
    static constexpr std::string_view name = "BranchDetail";
    static constexpr FieldSpec fields[] = {
        required<&git::BranchDetail::name>("name"),
        required<&git::BranchDetail::is_current>("isCurrent"),
        required<&git::BranchDetail::is_remote>("isRemote"),
        optional<&git::BranchDetail::upstream>("upstream"),
        required<&git::BranchDetail::ahead>("ahead"),
        required<&git::BranchDetail::behind>("behind"),
        required<&git::BranchDetail::tip>("tip"),
        optional<&git::BranchDetail::last_commit_ts>("lastCommitTs"),
        optional<&git::BranchDetail::checked_out_in>("checkedOutIn"),
        required<&git::BranchDetail::is_main_checkout>("isMainCheckout"),
    };
};
}  // namespace ravel::json
