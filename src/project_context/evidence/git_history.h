// The git evidence provider: where the repository stands, the working tree,
// renames, recent commit subjects (quoted as untrusted) and files that
// change together, read through the git runner with a limit per command.
// The default branch is what origin's HEAD names where that ref is there
// (git::read_remote_head); where git says there is no such ref (no
// origin/HEAD, or one left naming a branch `fetch --prune` removed), the first
// of origin/main, origin/master, main and master that is there. Its merge-base
// with HEAD is asked of the commit it was read at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/evidence/provider.h"
#include "project_context/model.h"

namespace ravel::project_context::evidence::git_history {

/// One commit of the history command's output.
struct CommitRecord {
    std::string hash;
    std::string author_date;
    std::string subject;
    std::vector<std::string> paths;                            ///< normalised, once each
    std::vector<std::pair<std::string, std::string>> renames;  ///< (old, new) as printed

    bool operator==(CommitRecord const&) const = default;
};

/// Commits touching a path (commits of 1 to 25 paths only).
using PathFrequencies = std::map<std::string, std::uint32_t, std::less<>>;
/// ((first, second), commits together); first below second.
using CoChangePair = std::pair<std::pair<std::string, std::string>, std::uint32_t>;

/// The records of "log --name-status" in the private format, newest first.
std::vector<CommitRecord> parse_log(std::string_view text);
PathFrequencies path_frequencies(std::vector<CommitRecord> const& records);
/// Pairs committed together at least twice, most frequent first.
std::vector<CoChangePair> co_change_pairs(std::vector<CommitRecord> const& records);
/// The confidence of a pair: rises to 5 joint commits, then follows the
/// ratio to the rarer path; within 0.05 .. 0.95.
float co_change_confidence(std::uint32_t count, PathFrequencies const& frequencies, std::string_view a,
                           std::string_view b);

/// Secrets masked and "&", "<", ">" escaped; a subject that reads as an
/// instruction is neutralised as well.
std::string escape_subject(std::string_view subject);

/// The provider's body: probes, live state, history and the candidates.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The "git" provider; applies to git repositories only.
class GitProvider final : public FileEvidenceProvider {
public:
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "git"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Generic; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }
    ProviderResult failed_join(std::string const& error) const override;
};

}  // namespace ravel::project_context::evidence::git_history
