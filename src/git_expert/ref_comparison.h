// The comparison of two reviewed references: ahead and behind counts, their
// merge base, the commits the head side adds and the paths it changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// The reply of compare_git_refs.
struct GitRefComparison {
    ExpertRefTarget base;
    ExpertRefTarget head;
    std::string merge_base_oid;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<ExpertCommitSummary> commits;  ///< base..head, oldest first
    bool commits_truncated = false;
    std::vector<ExpertFileSummary> files;  ///< merge base to head
    bool files_truncated = false;
};

/// Compares two references, each of which must still name its reviewed commit.
Outcome<GitRefComparison> compare_git_refs(Path const& project, ExpertRefTarget const& base,
                                           ExpertRefTarget const& head, std::uint32_t max_commits);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::GitRefComparison> {
    static constexpr std::string_view name = "GitRefComparison";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitRefComparison::base>("base"),
        required<&git_expert::GitRefComparison::head>("head"),
        required<&git_expert::GitRefComparison::merge_base_oid>("mergeBaseOid"),
        required<&git_expert::GitRefComparison::ahead>("ahead"),
        required<&git_expert::GitRefComparison::behind>("behind"),
        required<&git_expert::GitRefComparison::commits>("commits"),
        required<&git_expert::GitRefComparison::commits_truncated>("commitsTruncated"),
        required<&git_expert::GitRefComparison::files>("files"),
        required<&git_expert::GitRefComparison::files_truncated>("filesTruncated"),
    };
};

}  // namespace ravel::json
