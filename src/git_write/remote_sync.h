// The branch against its upstream before a push, and the three network
// writes: push, fast-forward pull and publication with an upstream.
//
// The pull's fast-forward runs under the reviewed-head hooks
// (git_write_commands.h), its move judged from the branch and commit read
// before it; a move they refuse puts the upstream's files git wrote back to
// what HEAD holds, and the answer is stale.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/git_runner.h"

namespace ravel::git_write {

/// Where the current branch stands against its upstream (local reads only).
struct PushPreview {
    bool remote_exists = false;
    bool has_upstream = false;
    std::optional<std::string> current_branch;
    std::optional<std::string> remote_name;
    std::optional<std::string> upstream_name;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    bool would_reject = false;
    std::optional<std::uint64_t> last_fetch_at;
};

/// The remotes in git's order.
git::GitRead<std::vector<std::string>> configured_remotes(std::filesystem::path const& checkout);
/// The preview; takes no lock. A folder that is no repository answers one
/// with nothing there; a read git gave no answer for is the preview's error.
std::expected<PushPreview, git::GitOpError> git_push_preview(std::filesystem::path const& checkout);

/// Runs the one network command of a write.
using NetworkRunner = std::function<git::GitRun(std::filesystem::path const&, std::vector<std::string> const&)>;

/// The writes with their runner; the caller holds the repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> git_push_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                                 NetworkRunner const& run);
std::expected<git::GitOpResult, git::GitOpError> git_pull_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                                 NetworkRunner const& run);
std::expected<git::GitOpResult, git::GitOpError> publish_branch_with_runner_under_lock(
    std::filesystem::path const& checkout, NetworkRunner const& run);

/// The writes with the network runner under the repository write mutex; blocking.
std::expected<git::GitOpResult, git::GitOpError> git_push(std::filesystem::path const& checkout);
std::expected<git::GitOpResult, git::GitOpError> git_pull(std::filesystem::path const& checkout);
std::expected<git::GitOpResult, git::GitOpError> publish_branch(std::filesystem::path const& checkout);

}  // namespace ravel::git_write

namespace ravel::json {
template <>
struct RecordSpec<git_write::PushPreview> {
    static constexpr std::string_view name = "PushPreview";
    static constexpr FieldSpec fields[] = {
        required<&git_write::PushPreview::remote_exists>("remoteExists"),
        required<&git_write::PushPreview::has_upstream>("hasUpstream"),
        optional<&git_write::PushPreview::current_branch>("currentBranch"),
        optional<&git_write::PushPreview::remote_name>("remoteName"),
        optional<&git_write::PushPreview::upstream_name>("upstreamName"),
        required<&git_write::PushPreview::ahead>("ahead"),
        required<&git_write::PushPreview::behind>("behind"),
        required<&git_write::PushPreview::would_reject>("wouldReject"),
        optional<&git_write::PushPreview::last_fetch_at>("lastFetchAt"),
    };
};
}  // namespace ravel::json
