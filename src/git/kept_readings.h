// The last look at the working tree of each checkout a command read (the
// Changes panel, the diff view), kept between commands so that the next
// command's first look is a second look at it (validated against the files'
// stat data, the index and HEAD) instead of a fresh status and snapshot: a
// managed state the Changes panel's commands and the diff view share, holding
// the eight checkouts read last, each with the HEAD it was read at.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "git/worktree_snapshot.h"

namespace ravel::git {

/// The tree of the repository's index a view wrote in-process (never into
/// the index), with the index's bytes it was written from: it stands while
/// the index holds exactly those bytes.
struct KeptIndexTree {
    std::shared_ptr<std::string const> index_bytes;
    std::string tree;
};

/// A look at a checkout and the HEAD it was read with (none on an unborn
/// branch): the look's tree stands for a later command only at that HEAD.
struct KeptReading {
    std::optional<std::string> head_sha;
    WorktreeReading worktree;
    std::optional<KeptIndexTree> index_tree;
};

/// Readings kept per checkout (a managed state of the application); the
/// checkouts read least recently are dropped past a few.
class KeptReadings {
public:
    /// The reading kept for repo, when there is one.
    std::optional<KeptReading> last(std::filesystem::path const& repo) const;
    /// Keeps reading as repo's latest.
    void keep(std::filesystem::path const& repo, KeptReading reading);

private:
    static constexpr std::size_t kMaxCheckouts = 8;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, KeptReading>> readings_;  ///< most recent first
};

}  // namespace ravel::git
