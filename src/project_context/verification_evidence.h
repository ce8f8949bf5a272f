// Verification evidence: the checkout a verification result is bound to,
// the captures waiting for their checkout, and the evidence recorded when a
// capture completes. VerificationCaptures is held by the project-context
// manager; each of its two queues has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/live_state.h"
#include "project_context/verification_command.h"
#include "project_context/verification_version.h"

namespace ravel::project_context {

/// Which checkout of a workspace a verification ran in.
struct VerificationCheckoutIdentity {
    std::string project_key;
    std::string workspace_key;
    std::string relative_path;  ///< below the workspace, "/"-joined; "." for the root
    std::string checkout_hash;  ///< hash of the canonical checkout path

    /// Both paths canonical, both directories, the checkout inside the
    /// workspace (or the workspace itself); none otherwise.
    static std::optional<VerificationCheckoutIdentity> make(std::string const& project_key,
                                                            std::string const& workspace_key,
                                                            std::string const& workspace_path,
                                                            std::string const& checkout_dir);

    bool operator==(VerificationCheckoutIdentity const&) const = default;
};

/// A checkout proven at one repository state and workspace epoch.
struct VerificationCheckout {
    VerificationCheckoutIdentity identity;
    std::string head;
    std::optional<std::string> branch;
    std::string status_digest;
    std::uint64_t workspace_epoch = 0;
    VerificationVersion version;  ///< the repository version proofs of this checkout are stored under

    /// The checkout of a gathered state with a checked-out commit that pins
    /// a repository version at the workspace epoch; none otherwise.
    static std::optional<VerificationCheckout> from_repository_state(VerificationCheckoutIdentity identity,
                                                                     LiveRepositoryState const& state,
                                                                     std::uint64_t workspace_epoch);

    bool operator==(VerificationCheckout const&) const = default;
};

/// How a verification command ended.
enum class VerificationOutcome : std::uint8_t { Pass, Fail };

/// "pass" / "fail".
std::string_view verification_outcome_text(VerificationOutcome outcome);

/// A capture waiting for its checkout.
struct VerificationCapture {
    std::uint64_t id = 0;
    std::string session_id;
    std::string tool_call_id;
    std::string workspace_key;

    bool operator==(VerificationCapture const&) const = default;
};

/// A verification result bound to the checkout it ran against.
struct VerificationEvidence {
    std::string session_id;
    std::string tool_call_id;
    VerificationCommand command;
    VerificationOutcome outcome = VerificationOutcome::Pass;
    VerificationCheckout checkout;
};

/// The pending captures and recorded evidence (each at most 256, oldest
/// dropped first).
class VerificationCaptures {
public:
    /// Registers a pending capture (replacing one of the same session and
    /// call); none when an id or the workspace key is blank.
    std::optional<VerificationCapture> begin_verification_capture(std::string const& session_id,
                                                                  std::string const& tool_call_id,
                                                                  std::string const& workspace_key);
    /// Records the evidence and removes the capture when it is still
    /// pending; false when it was not.
    bool complete_verification_capture(VerificationCapture const& capture, VerificationCommand const& command,
                                       VerificationOutcome outcome, VerificationCheckout const& checkout);
    /// Removes that pending capture.
    void cancel_verification_capture(VerificationCapture const& capture);
    /// Removes every pending capture of the workspace (a blank key: none).
    void cancel_verification_captures_in_workspace(std::string const& workspace_key);
    /// Removes every pending capture.
    void cancel_all_verification_captures();
    /// Removes the pending captures and evidence of one call (ignored for a
    /// blank call id or one longer than 200 characters).
    void forget_verification_evidence(std::string const& session_id, std::string const& tool_call_id);
    /// Removes the session's pending captures and evidence.
    void clear_verification_evidence(std::string const& session_id);

    /// Whether a capture of the session for one of the references is still
    /// pending; true while the pending queue is busy.
    bool captures_pending(std::string const& session_id, std::vector<std::string> const& references) const;
    /// Removes the session's pending captures and evidence of these references.
    void revoke_verification_references(std::string const& session_id, std::vector<std::string> const& references);
    /// Claims, once, the oldest evidence of the session recorded under the
    /// trimmed reference for the same command line, outcome, project and
    /// workspace; its checkout, or none.
    std::optional<VerificationCheckout> consume_verification_evidence(std::string const& session_id,
                                                                      std::string_view reference,
                                                                      std::string_view command,
                                                                      VerificationOutcome outcome,
                                                                      std::string_view project_key,
                                                                      std::string_view workspace_key);

    std::size_t pending_count() const;
    bool is_pending(VerificationCapture const& capture) const;
    /// The evidence recorded for the session, oldest first.
    std::vector<VerificationEvidence> evidence_for(std::string const& session_id) const;

private:
    mutable std::mutex pending_mutex_;
    std::deque<VerificationCapture> pending_;
    std::uint64_t next_id_ = 1;
    mutable std::mutex evidence_mutex_;
    std::deque<VerificationEvidence> evidence_;
};

}  // namespace ravel::project_context
