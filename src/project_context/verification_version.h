// The repository version a verification is bound to, and the durable token
// that stands for a captured verification result. from_repository_state is
// the one rule that turns a repository state into the version runtime proofs
// are stored and looked up under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::project_context {

/// A git version (head commit, optional branch, detached flag, dirty and
/// workspace generations) or a workspace version (workspace generation only).
struct VerificationVersion {
    enum class Kind : std::uint8_t { Git, Workspace };
    Kind kind = Kind::Workspace;
    std::string head_commit;            ///< git versions only; not blank
    std::optional<std::string> branch;  ///< present exactly when the head is attached
    bool detached = false;
    std::uint64_t dirty_generation = 0;  ///< at most 9223372036854775807
    std::uint64_t workspace_generation = 0;

    /// A git version; the head and branch are trimmed, the dirty generation
    /// held at the signed 64-bit maximum.
    static VerificationVersion git(std::string_view head_commit, std::optional<std::string> branch, bool detached,
                                   std::uint64_t dirty_generation, std::uint64_t workspace_generation);
    /// A workspace version.
    static VerificationVersion workspace(std::uint64_t workspace_generation);
    /// The version a repository state pins: none without a workspace
    /// generation or for an incomplete state; for git a non-negative dirty
    /// generation, a HEAD and a branch present exactly when attached; outside
    /// git no branch, HEAD or detached flag.
    static std::optional<VerificationVersion> from_repository_state(bool is_git,
                                                                    std::optional<std::string> const& branch,
                                                                    bool detached,
                                                                    std::optional<std::string> const& head,
                                                                    std::int64_t dirty_generation,
                                                                    std::uint64_t workspace_generation,
                                                                    bool incomplete);
    /// "git" or "workspace", as the proof table stores it.
    std::string_view kind_text() const;

    bool operator==(VerificationVersion const&) const = default;
};

/// The durable reference of a verification result: none for an empty
/// session id or evidence (after trimming) or evidence over 200 characters;
/// a "pc-result-sha256:" token unchanged; otherwise "pc-result-sha256:" and
/// the SHA-256 of a fixed domain label, the session id and the evidence.
std::optional<std::string> durable_evidence_token(std::string_view session_id, std::string_view evidence);

}  // namespace ravel::project_context
