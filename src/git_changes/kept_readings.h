// The last proof reading of each checkout the Changes panel read, kept
// between commands so that the next command's first reading is a second look
// at it (validated against the files' stat data, the index and HEAD) instead
// of a fresh status and snapshot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "git_changes/proof_readings.h"

namespace ravel::git_changes {

/// Readings kept per checkout (a managed state of the application); the
/// checkouts read least recently are dropped past a few.
class KeptReadings {
public:
    /// The reading kept for repo, when there is one.
    std::optional<ProofReading> last(std::filesystem::path const& repo) const;
    /// Keeps reading as repo's latest.
    void keep(std::filesystem::path const& repo, ProofReading reading);

private:
    static constexpr std::size_t kMaxCheckouts = 8;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, ProofReading>> readings_;  ///< most recent first
};

}  // namespace ravel::git_changes
