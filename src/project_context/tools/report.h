// The project-context report tool: observations an agent hands back are
// normalised, validated (or discarded with a reason) and built into
// provisional claims for the journal; runtime proofs count as verified only
// against verification evidence the program captured itself, checked once
// after a wait of at most 100 ms for a capture. Observations are journalled
// through the manager while the project holds a lease (never after its local
// data was deleted) and offered to the next AI enrichment pass; the stores
// are written on the pool after the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "project_context/model.h"
#include "project_context/storage/database.h"
#include "project_context/tools/capabilities.h"
#include "project_context/verification_evidence.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context::tools {

/// One evidence item of an observation.
struct EvidenceInput {
    std::optional<std::string> path;
    std::optional<std::uint32_t> line;
    std::optional<std::string> commit_or_fingerprint;
};

/// One reported observation.
struct ObservationInput {
    std::string claim;
    std::optional<std::string> kind;
    bool negative_knowledge = false;
    std::vector<std::string> paths;
    std::vector<std::string> symbols;
    std::vector<EvidenceInput> evidence;
    std::optional<std::string> verification_recipe;
};

/// One reported runtime proof.
struct RuntimeProofInput {
    std::string command_or_check;
    std::string outcome;
    std::string scope;
    std::optional<std::string> evidence_ref;
};

/// The report tool's arguments.
struct ReportInput {
    std::string task_outcome;
    std::vector<ObservationInput> observations;
    std::vector<RuntimeProofInput> runtime_proofs;
    std::optional<std::string> packet_id;
    std::vector<std::string> citations_used;
};

/// The arguments as an object or a positional array (nested records too);
/// none when anything in them is unreadable.
std::optional<ReportInput> read_report_input(Json const& arguments);

/// An observation left out, by its index in the report.
struct DiscardedItem {
    std::size_t index = 0;
    std::string reason;

    bool operator==(DiscardedItem const&) const = default;
};

/// The checked-out branch and commit of a working root.
struct RepoIdentity {
    std::optional<std::string> branch;
    std::optional<std::string> head;
};

/// Read from the root's git directory; both absent outside a repository.
RepoIdentity repo_identity(std::string_view root);

/// The claim or recipe text trimmed, masked, neutralised and with its white
/// space runs made single spaces.
std::string normalize_claim_text(std::string_view text);
/// The normalised claim, or the discard reason of the observation.
std::variant<std::string, std::string> validate_observation_in(ObservationInput const& observation,
                                                               std::string_view root, RepoIdentity const& repo);

/// The accepted observations and the discarded ones, both in input order.
struct PreparedReport {
    std::vector<AgentObservation> accepted;
    std::vector<DiscardedItem> discarded;
};
PreparedReport prepare_report(ReportInput const& input, bridge::CapabilityScope const& scope);

/// "observation" for an absent or unknown kind, else the kind's claim type.
ClaimType claim_type_for(std::optional<std::string> const& kind);
/// "completed", "failed" or "partial".
std::string normalize_outcome(std::string_view outcome);

/// A runtime proof after classification; checkout present exactly when verified.
struct ClassifiedRuntimeProof {
    storage::RuntimeProof proof;
    std::optional<VerificationCheckout> checkout;
};
/// The verified and the provisional proofs among the first 20.
struct ClassifiedProofs {
    std::vector<ClassifiedRuntimeProof> verified;
    std::vector<ClassifiedRuntimeProof> provisional;
};
ClassifiedProofs classify_proofs(std::vector<RuntimeProofInput> const& proofs, bridge::CapabilityScope const& scope,
                                 VerificationCaptures* captures);

/// Stores the verified proofs; how many were stored.
std::size_t persist_proofs(storage::PcDatabase& database, std::vector<ClassifiedRuntimeProof> const& proofs);

/// Runs one report for the scope; the answer as the tool's output object.
/// manager null answers "unavailable". Journal and store writes are started
/// on pool and not waited for.
Json handle_report_for(std::shared_ptr<ProjectContextManager> const& manager, ReportInput const& input,
                       bridge::CapabilityScope const& scope, TaskPool& pool);

}  // namespace ravel::project_context::tools
