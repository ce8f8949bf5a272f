// Git status parsing: porcelain version 2 or 1 ("-z") into the changed
// paths of a working copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::project_context::porcelain {

/// The changed paths of one status, as git printed them.
struct PorcelainStatus {
    std::vector<std::string> staged;
    std::vector<std::string> unstaged;
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::string>> renamed;  ///< (old, new)
    std::vector<std::string> untracked;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    bool detached = false;

    bool operator==(PorcelainStatus const&) const = default;
};

/// "git status --porcelain=v2 --branch -z" output.
PorcelainStatus parse_porcelain_v2(std::string_view text);
/// "git status --porcelain=v1 -z" output; no branch, head or detached.
PorcelainStatus parse_porcelain_v1(std::string_view text);
/// Sorts one entry with a two-letter code into the lists.
void apply_xy(PorcelainStatus& status, std::string_view code, std::string const& path);
/// The second space-separated field of a record; none without a space.
std::optional<std::string_view> nth_field(std::string_view record);
/// Appends the path unless it is empty or already listed.
void push_unique(std::vector<std::string>& list, std::string const& path);

}  // namespace ravel::project_context::porcelain
