// The knowledge model of project context and the plain values its runtime,
// evidence providers, compiler, agent tools and store pass between them:
// claims with their scopes, authorities and evidence references, agent
// observations, graph nodes and edges, provider results, compilation records
// and session metrics, with their JSON forms, new_id and now_iso.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel::project_context {

/// A project's key: 64 lower-case hex digits of a SHA-256 digest.
using ProjectKey = std::string;
/// A workspace's key, made the same way from the workspace path.
using WorkspaceKey = std::string;

/// A fresh identifier: prefix, "-", 32 lower-case hex digits of a v4 UUID.
std::string new_id(std::string_view prefix);
/// The current UTC time as "2026-03-01T09:30:00.000Z" (always 24 characters).
std::string now_iso();

/// What kind of knowledge a claim is.
enum class ClaimType : std::uint8_t {
    Architecture,
    Constraint,
    Landmine,
    Decision,
    Verification,
    Environment,
    Dependency,
    Structure,
    Observation,
};
/// "architecture", ..., "observation": the JSON and stored text.
std::string_view claim_type_text(ClaimType type);
/// "Architecture", ..., "Observation": the name in diagnostic text.
std::string_view claim_type_name(ClaimType type);
/// The type of a stored text (exact match); any other text is Observation.
ClaimType parse_claim_type(std::string_view text);

/// Where a claim stands.
enum class ClaimStatus : std::uint8_t { Verified, Provisional, Conflicted, Invalidated };
/// "verified", "provisional", "conflicted", "invalidated".
std::string_view claim_status_text(ClaimStatus status);
/// The status of a stored text (exact match); any other text is Provisional.
ClaimStatus parse_claim_status(std::string_view text);

/// The kind of source behind a claim, numbered 1 (weakest) to 6 (strongest).
enum class Authority : std::uint8_t {
    RecallHistory = 1,
    AgentObservation = 2,
    Documentation = 3,
    RuntimeEvidence = 4,
    StaticTool = 5,
    LiveSource = 6,
};
/// "recall_history", ..., "live_source".
std::string_view authority_text(Authority authority);
/// 1 to 6.
std::int64_t authority_number(Authority authority);
/// The authority of a stored number: 2 to 6 as themselves, anything else
/// RecallHistory.
Authority authority_from_number(std::int64_t number);

/// Where a claim, node or edge holds. An absent or empty workspace key makes
/// it project-wide.
struct Scope {
    ProjectKey project_key;
    std::optional<WorkspaceKey> workspace_key;
    std::optional<std::string> branch;
    std::optional<std::string> head_commit;
    std::optional<std::int64_t> dirty_generation;
    std::vector<std::string> paths;
    std::vector<std::string> symbols;

    bool operator==(Scope const&) const = default;
};

/// One reference from a claim to its source.
struct EvidenceRef {
    std::string id;
    std::string source_type;
    std::string source_uri;
    std::optional<std::string> path;
    std::optional<std::uint32_t> line_start;
    std::optional<std::uint32_t> line_end;
    std::optional<std::string> symbol;
    std::optional<std::string> revision;
    std::string captured_at;
    std::optional<std::string> content_hash;
    std::optional<std::string> excerpt_hash;

    bool operator==(EvidenceRef const&) const = default;
};

/// One piece of project knowledge.
struct Claim {
    std::string id;
    ClaimType claim_type = ClaimType::Observation;
    std::string claim_text;
    bool negative_knowledge = false;
    Scope scope;
    Authority authority = Authority::RecallHistory;
    float confidence = 0.0F;
    ClaimStatus status = ClaimStatus::Provisional;
    std::vector<EvidenceRef> evidence_refs;
    std::optional<std::string> verified_at_commit;
    std::string source_fingerprint;
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> invalidated_by;
    std::vector<std::string> verification_recipe_ids;

    bool operator==(Claim const&) const = default;
};

/// One observation an agent reported through the report tool; one line of
/// the observation journal.
struct AgentObservation {
    std::string id;
    ProjectKey project_key;
    WorkspaceKey workspace_key;
    std::string agent_id;
    std::string session_id;
    std::string task_outcome;
    Claim claim;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::string recorded_at;
    std::uint32_t schema_version = 4;

    bool operator==(AgentObservation const&) const = default;
};

/// The phase argument of the project-context query tool.
enum class QueryPhase : std::uint8_t { Initial, Plan, Lookup, Impact, Verification };

/// How deep a source's evidence goes.
enum class CapabilityLevel : std::uint8_t { Generic, Syntax, Semantic, Curated };
/// "generic", "syntax", "semantic", "curated".
std::string_view capability_level_text(CapabilityLevel level);

/// How completely a provider run covered its sources.
enum class CompletionState : std::uint8_t { Complete, Partial, Unavailable, Unsupported };
/// "complete", "partial", "unavailable", "unsupported".
std::string_view completion_state_text(CompletionState state);

/// One message of an evidence provider run.
struct ProviderDiagnostic {
    std::string level;  ///< "info", "warn" or "error"
    std::string message;

    static ProviderDiagnostic info(std::string message) { return {"info", std::move(message)}; }
    static ProviderDiagnostic warn(std::string message) { return {"warn", std::move(message)}; }
    bool operator==(ProviderDiagnostic const&) const = default;
};

/// The kinds of graph node, in their fixed order.
enum class NodeKind : std::uint8_t {
    Project,
    Workspace,
    Branch,
    Commit,
    Directory,
    File,
    Configuration,
    BuildTarget,
    TestSuite,
    TestCase,
    Fixture,
    Symbol,
    Module,
    Service,
    Feature,
    UserFlow,
    DataStore,
    Schema,
    ExternalDependency,
    EnvironmentBoundary,
    DocumentationDocument,
    RecallNote,
    Landmine,
    Decision,
    Constraint,
    VerificationRecipe,
    RuntimeProof,
    KnownFalseGreen,
    AgentObservation,
};

/// The kinds of graph edge, in their fixed order.
enum class EdgeKind : std::uint8_t {
    Contains,
    Defines,
    References,
    ImportsOrDependsOn,
    CallsOrUses,
    Configures,
    Builds,
    Tests,
    RequiresFixture,
    RequiresVerification,
    ImplementsFeature,
    Documents,
    WarnsAbout,
    Invalidates,
    Supersedes,
    CoChangesWith,
    IntroducedBy,
    VerifiedBy,
    RunsInEnvironment,
    RelatedTo,
};

/// "project", ..., "agent_observation": the JSON and stored text.
std::string_view node_kind_str(NodeKind kind);
/// "contains", ..., "related_to".
std::string_view edge_kind_str(EdgeKind kind);
/// The kind of a stored text (exact match); any other text is File.
NodeKind parse_node_kind(std::string_view text);
/// The kind of a stored text (exact match); any other text is RelatedTo.
EdgeKind parse_edge_kind(std::string_view text);

/// One node of the project graph; its id is a pure function of kind, keys
/// and its identifying key (graph/nodes.h).
struct Node {
    std::string id;
    NodeKind kind = NodeKind::File;
    std::string label;
    std::optional<std::string> path;
    std::optional<std::string> symbol;
    Scope scope;
    float confidence = 0.0F;
    std::string source_fingerprint;
    std::string updated_at;

    bool operator==(Node const&) const = default;
};

/// One directed (or, for the symmetric kinds, canonically ordered) edge.
struct Edge {
    std::string id;
    EdgeKind kind = EdgeKind::RelatedTo;
    std::string from_id;
    std::string to_id;
    Scope scope;
    float confidence = 0.0F;
    std::string provenance;
    std::string source_fingerprint;
    std::string updated_at;

    bool operator==(Edge const&) const = default;
};

/// What an evidence provider proposes for one source.
struct EvidenceCandidate {
    std::vector<Claim> claims;
    std::vector<EvidenceRef> evidence_refs;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

/// The result of one evidence provider run.
struct ProviderResult {
    std::string provider_id;
    std::string provider_version;
    std::vector<EvidenceCandidate> candidates;
    std::vector<ProviderDiagnostic> diagnostics;
    std::vector<std::pair<std::string, std::string>> source_fingerprints;  ///< (path, content hash)
    std::vector<std::string> input_keys;  ///< what the result was derived from
    std::uint64_t duration_ms = 0;
    CapabilityLevel capability = CapabilityLevel::Generic;
    CompletionState completion = CompletionState::Unavailable;

    /// No candidates, one "error" diagnostic with the message.
    static ProviderResult unavailable(std::string provider_id, std::string message);
    /// No candidates and no diagnostic, completion Unsupported.
    static ProviderResult unsupported(std::string provider_id);
};

/// "explain", ..., "mixed": the stored form.
std::string_view task_type_text(TaskType type);

/// "low", "medium", "high", "critical".
std::string_view risk_level_text(RiskLevel level);

/// The runtime's record of one finished context compilation.
struct CompilationRecord {
    std::string id;
    std::string agent_id;
    std::string session_id;
    std::string phase = "initial";
    std::string status;                 ///< "compiled", "abstained" or "unavailable"
    std::optional<std::string> reason;  ///< abstention reason or error class
    std::vector<std::string> sources;
    std::string created_at;
    std::uint64_t latency_ms = 0;
    std::uint64_t candidate_count = 0;
    std::uint64_t selected_count = 0;
    std::uint64_t injected_chars = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t citation_count = 0;
    std::uint64_t stale_excluded = 0;
    std::uint64_t conflict_excluded = 0;
    std::uint64_t index_generation = 0;
    std::uint64_t live_state_generation = 0;
    TaskType task_type = TaskType::Mixed;
    RiskLevel risk = RiskLevel::Low;
};

/// The runtime's counters of one agent session.
struct SessionMetrics {
    std::string session_id;
    std::uint64_t background_maintenance_tokens = 0;
    std::uint64_t foreground_injected_tokens = 0;
    std::uint64_t phase_tool_tokens = 0;
    std::uint64_t llm_maintenance_tokens = 0;
    std::uint64_t total_project_context_tokens = 0;
    std::uint32_t file_reads_before_first_edit = 0;
    std::uint32_t searches_before_first_edit = 0;
    std::uint32_t tool_calls_before_first_edit = 0;
    std::uint32_t estimated_avoided_reads = 0;
    std::uint32_t rework_turns = 0;
    std::uint32_t misretrieval_recoveries = 0;
    std::uint32_t phase_tool_calls = 0;
    std::uint32_t reports_accepted = 0;
    std::uint32_t reports_discarded = 0;
    std::uint32_t observed_citation_uses = 0;
    std::uint32_t inferred_citation_uses = 0;
    std::optional<std::uint64_t> time_to_first_edit_ms;
    std::optional<std::uint64_t> time_to_first_green_ms;
};

/// Compact JSON text of a claim (keys in declaration order, absent values null).
std::string claim_to_json(Claim const& claim);
/// Reads a claim; a missing or repeated listed key, a wrong type or an
/// unknown enumeration text is the reader's message.
std::expected<Claim, std::string> claim_from_json(std::string_view text);
/// Compact JSON text of an observation.
std::string observation_to_json(AgentObservation const& observation);
/// Reads an observation as claim_from_json reads a claim.
std::expected<AgentObservation, std::string> observation_from_json(std::string_view text);
/// Compact JSON text of a citation ("id", "path", "revision", "line", "symbol").
std::string citation_to_json(Citation const& citation);
/// Reads a query phase from its JSON text ("\"plan\""); an unknown name is
/// an error naming it and the five accepted ones.
std::expected<QueryPhase, std::string> query_phase_from_json(std::string_view text);
/// The JSON text of a query phase.
std::string query_phase_to_json(QueryPhase phase);

}  // namespace ravel::project_context
