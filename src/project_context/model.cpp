/*
 * Converts the project context model between C++ values and text: enumerations to and from fixed
 * names, claims, observations and query phases to and from JSON, citations to JSON. Names are read
 * in two ways that must not be mixed up: the parse functions turn unknown text into a default,
 * while the JSON readers reject it with an error. Both look names up in the same tables, whose
 * positions match the enumerator values. Records are described by field tables that nest, so an
 * observation is read through the claim table, which in turn uses those for scope and evidence.
 */
#include "project_context/model.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel::project_context {

namespace {

// Position is the link to ClaimType: "landmine" at 2 is ClaimType::Landmine. A new enumerator
// needs its text at the same position and a larger array size. With too few texts the array still
// compiles, and its last entries are empty strings.
constexpr std::array<std::string_view, 9> kClaimTypeTexts = {
    "architecture", "constraint", "landmine", "decision", "verification",
    "environment",  "dependency", "structure", "observation",
};
// Runs parallel to kClaimTypeTexts and must keep the same order. Only claim_type_name uses it, so
// the parsers here do not accept these capitalised forms.
constexpr std::array<std::string_view, 9> kClaimTypeNames = {
    "Architecture", "Constraint", "Landmine", "Decision", "Verification",
    "Environment",  "Dependency", "Structure", "Observation",
};
constexpr std::array<std::string_view, 4> kClaimStatusTexts = {"verified", "provisional", "conflicted",
                                                               "invalidated"};
// Authority counts from 1, so the position is the value less one: "documentation" is at 2 and has
// the value 3.
constexpr std::array<std::string_view, 6> kAuthorityTexts = {
    "recall_history", "agent_observation", "documentation", "runtime_evidence", "static_tool", "live_source",
};
constexpr std::array<std::string_view, 5> kQueryPhaseTexts = {"initial", "plan", "lookup", "impact",
                                                              "verification"};
// Follows NodeKind entry for entry. Adding a kind to the middle of the enumeration alone still
// compiles, but gives the later kinds their neighbours' names and puts the last one past the end
// of the array.
constexpr std::array<std::string_view, 29> kNodeKindTexts = {
    "project",
    "workspace",
    "branch",
    "commit",
    "directory",
    "file",
    "configuration",
    "build_target",
    "test_suite",
    "test_case",
    "fixture",
    "symbol",
    "module",
    "service",
    "feature",
    "user_flow",
    "data_store",
    "schema",
    "external_dependency",
    "environment_boundary",
    "documentation_document",
    "recall_note",
    "landmine",
    "decision",
    "constraint",
    "verification_recipe",
    "runtime_proof",
    "known_false_green",
    "agent_observation",
};
constexpr std::array<std::string_view, 20> kEdgeKindTexts = {
    "contains",           "defines",         "references",     "imports_or_depends_on",
    "calls_or_uses",      "configures",      "builds",         "tests",
    "requires_fixture",   "requires_verification", "implements_feature", "documents",
    "warns_about",        "invalidates",     "supersedes",     "co_changes_with",
    "introduced_by",      "verified_by",     "runs_in_environment", "related_to",
};
constexpr std::array<std::string_view, 15> kTaskTypeTexts = {
    "explain", "diagnose",      "fix",           "feature",  "refactor", "test", "build",   "release",
    "configuration", "documentation", "security", "data", "ui", "protocol", "mixed",
};
constexpr std::array<std::string_view, 4> kRiskTexts = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 4> kCapabilityTexts = {"generic", "syntax", "semantic", "curated"};
constexpr std::array<std::string_view, 4> kCompletionTexts = {"complete", "partial", "unavailable",
                                                              "unsupported"};

// Linear search for an exact, case-sensitive match, so "File" does not find "file". No match is
// nullopt rather than a number, because position 0 is a valid answer.
template <std::size_t N>
std::optional<std::size_t> index_of(std::array<std::string_view, N> const& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return i;
    return std::nullopt;
}

// An enumeration in JSON: exactly one of its texts, as a string.
template <class E, std::size_t N>
json::ReadResult<E> read_strict_enum(Json const& v, std::array<std::string_view, N> const& texts) {
    // The type is tested first because the next step takes a reference to the string held inside
    // the value. The JSON number 2 is therefore an error, not the third enumerator.
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string variant"));
    auto const& name = v.get_ref<std::string const&>();
    auto index = index_of(texts, name);
    if (!index) return std::unexpected(json::unknown_variant(name, std::span<std::string_view const>(texts)));
    // Right only for enumerations that count from 0 without gaps. Authority starts at 1 and so has
    // a reader of its own.
    return static_cast<E>(*index);
}

// A 32-bit float as the shortest decimal that reads back to the same value:
// the float's own shortest text, read as a double, which the JSON writer
// prints shortest again (0.7 stays 0.7, 1 becomes 1.0).
Json f32_json(float value) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    // Widening the float directly keeps its value but exposes its rounding: 0.7F would print as
    // about 0.69999998808. This serves only if the text does not fit, and the shortest form of a
    // float needs far fewer than 64 characters.
    if (ec != std::errc()) return Json(static_cast<double>(value));
    // to_chars writes no terminating zero and strtod needs one, so the characters pass through a
    // std::string.
    std::string text(buf.data(), end);
    return Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace

// The random part is drawn anew on each call, so an id says nothing about content, and equal
// prefixes still give different ids. A prefix of 5 characters gives 38 in all: 5, the hyphen and
// 32 digits.
std::string new_id(std::string_view prefix) { return fmt::format("{}-{}", prefix, uuid_v4_simple()); }

std::string now_iso() { return rfc3339_millis_z(); }

// The value indexes the table without a range check, here and in the other text functions below,
// so it must be a declared enumerator. The returned view points at static text and stays valid for
// the whole run.
std::string_view claim_type_text(ClaimType type) { return kClaimTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view claim_type_name(ClaimType type) { return kClaimTypeNames[static_cast<std::size_t>(type)]; }
// Cannot fail, unlike the JSON reader of the same type: "Landmine" with a capital gives
// Observation here and an error there. The result does not tell a caller whether the text was
// unknown or really "observation".
ClaimType parse_claim_type(std::string_view text) {
    auto index = index_of(kClaimTypeTexts, text);
    return index ? static_cast<ClaimType>(*index) : ClaimType::Observation;
}

std::string_view claim_status_text(ClaimStatus status) {
    return kClaimStatusTexts[static_cast<std::size_t>(status)];
}
// Falling back to Provisional means that an unknown status text is not taken for a verified claim.
ClaimStatus parse_claim_status(std::string_view text) {
    auto index = index_of(kClaimStatusTexts, text);
    return index ? static_cast<ClaimStatus>(*index) : ClaimStatus::Provisional;
}

// One is taken off because the enumeration starts at 1: LiveSource, 6, reads entry 5.
std::string_view authority_text(Authority authority) {
    return kAuthorityTexts[static_cast<std::size_t>(authority) - 1];
}
std::int64_t authority_number(Authority authority) { return static_cast<std::int64_t>(authority); }
// The range is tested on the full 64-bit number before the cast to an 8-bit enumeration: 258 gives
// RecallHistory, whereas casting first would turn it into 2, AgentObservation. The number 1 takes
// the fallback too and comes out right, since RecallHistory is 1.
Authority authority_from_number(std::int64_t number) {
    if (number >= 2 && number <= 6) return static_cast<Authority>(number);
    return Authority::RecallHistory;
}

std::string_view capability_level_text(CapabilityLevel level) {
    return kCapabilityTexts[static_cast<std::size_t>(level)];
}
std::string_view completion_state_text(CompletionState state) {
    return kCompletionTexts[static_cast<std::size_t>(state)];
}
std::string_view task_type_text(TaskType type) { return kTaskTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view risk_level_text(RiskLevel level) { return kRiskTexts[static_cast<std::size_t>(level)]; }

std::string_view node_kind_str(NodeKind kind) { return kNodeKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view edge_kind_str(EdgeKind kind) { return kEdgeKindTexts[static_cast<std::size_t>(kind)]; }
// "symbol" is found at 11 and becomes NodeKind::Symbol. An unknown text becomes File, and
// node_kind_str then writes "file", so the original text does not survive a round trip.
NodeKind parse_node_kind(std::string_view text) {
    auto index = index_of(kNodeKindTexts, text);
    return index ? static_cast<NodeKind>(*index) : NodeKind::File;
}
// Works as for nodes: "tests" is found at 7, EdgeKind::Tests. The fallback is also the default
// kind of a new Edge.
EdgeKind parse_edge_kind(std::string_view text) {
    auto index = index_of(kEdgeKindTexts, text);
    return index ? static_cast<EdgeKind>(*index) : EdgeKind::RelatedTo;
}

// The diagnostic is built in place because ProviderDiagnostic has helpers for info and warn but
// none for error. Version, fingerprints, input keys and duration keep their defaults, so a caller
// that has them must set them on the result.
ProviderResult ProviderResult::unavailable(std::string provider_id, std::string message) {
    ProviderResult result;
    result.provider_id = std::move(provider_id);
    result.diagnostics.push_back(ProviderDiagnostic{"error", std::move(message)});
    result.capability = CapabilityLevel::Generic;
    result.completion = CompletionState::Unavailable;
    return result;
}

ProviderResult ProviderResult::unsupported(std::string provider_id) {
    ProviderResult result;
    result.provider_id = std::move(provider_id);
    result.capability = CapabilityLevel::Generic;
    // Has to be set, because a new ProviderResult starts as Unavailable. Without it, this result
    // would differ from an unavailable one only by having no diagnostic.
    result.completion = CompletionState::Unsupported;
    return result;
}

}  // namespace ravel::project_context

// ---- JSON forms ------------------------------------------------------------

namespace pc = ravel::project_context;

// These come first because the code below defines members of Reader and Writer specialisations,
// which the language requires to be declared before that.
RAVEL_JSON_DECLARE(pc::ClaimType)
RAVEL_JSON_DECLARE(pc::ClaimStatus)
RAVEL_JSON_DECLARE(pc::Authority)
RAVEL_JSON_DECLARE(pc::QueryPhase)
RAVEL_JSON_DECLARE(pc::Scope)
RAVEL_JSON_DECLARE(pc::EvidenceRef)
RAVEL_JSON_DECLARE(pc::Claim)
RAVEL_JSON_DECLARE(pc::AgentObservation)
RAVEL_JSON_DECLARE(pc::Citation)

namespace ravel::json {

ReadResult<pc::ClaimType> Reader<pc::ClaimType>::read(Json const& v) {
    return pc::read_strict_enum<pc::ClaimType>(v, pc::kClaimTypeTexts);
}
Json Writer<pc::ClaimType>::write(pc::ClaimType const& v) { return std::string(pc::claim_type_text(v)); }

ReadResult<pc::ClaimStatus> Reader<pc::ClaimStatus>::read(Json const& v) {
    return pc::read_strict_enum<pc::ClaimStatus>(v, pc::kClaimStatusTexts);
}
Json Writer<pc::ClaimStatus>::write(pc::ClaimStatus const& v) { return std::string(pc::claim_status_text(v)); }

// Does the work of read_strict_enum with an offset added: "static_tool" is found at 4 and becomes
// 5, StaticTool. Without the plus one it would read as RuntimeEvidence. JSON carries the text, not
// the number that authority_from_number takes.
ReadResult<pc::Authority> Reader<pc::Authority>::read(Json const& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string variant"));
    auto const& name = v.get_ref<std::string const&>();
    auto index = pc::index_of(pc::kAuthorityTexts, name);
    if (!index) return std::unexpected(unknown_variant(name, std::span<std::string_view const>(pc::kAuthorityTexts)));
    return static_cast<pc::Authority>(*index + 1);
}
Json Writer<pc::Authority>::write(pc::Authority const& v) { return std::string(pc::authority_text(v)); }

ReadResult<pc::QueryPhase> Reader<pc::QueryPhase>::read(Json const& v) {
    return pc::read_strict_enum<pc::QueryPhase>(v, pc::kQueryPhaseTexts);
}
Json Writer<pc::QueryPhase>::write(pc::QueryPhase const& v) {
    return std::string(pc::kQueryPhaseTexts[static_cast<std::size_t>(v)]);
}

// The quoted keys are the JSON format and do not depend on the member names: a member can be
// renamed freely, but a changed key no longer matches text already written. A scope without paths
// or symbols still needs both keys, with empty lists.
template <>
struct RecordSpec<pc::Scope> {
    static constexpr std::string_view name = "Scope";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&pc::Scope::project_key>("projectKey"),
        optional<&pc::Scope::workspace_key>("workspaceKey"),
        optional<&pc::Scope::branch>("branch"),
        optional<&pc::Scope::head_commit>("headCommit"),
        optional<&pc::Scope::dirty_generation>("dirtyGeneration"),
        required<&pc::Scope::paths>("paths"),
        required<&pc::Scope::symbols>("symbols"),
    };
};
}  // namespace ravel::json
RAVEL_JSON_DEFINE_RECORD(pc::Scope)
namespace ravel::json {

// The table does not tie lineStart to lineEnd: either may be present without the other, and their
// order is not compared.
template <>
struct RecordSpec<pc::EvidenceRef> {
    static constexpr std::string_view name = "EvidenceRef";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&pc::EvidenceRef::id>("id"),
        required<&pc::EvidenceRef::source_type>("sourceType"),
        required<&pc::EvidenceRef::source_uri>("sourceUri"),
        optional<&pc::EvidenceRef::path>("path"),
        optional<&pc::EvidenceRef::line_start>("lineStart"),
        optional<&pc::EvidenceRef::line_end>("lineEnd"),
        optional<&pc::EvidenceRef::symbol>("symbol"),
        optional<&pc::EvidenceRef::revision>("revision"),
        required<&pc::EvidenceRef::captured_at>("capturedAt"),
        optional<&pc::EvidenceRef::content_hash>("contentHash"),
        optional<&pc::EvidenceRef::excerpt_hash>("excerptHash"),
    };
};
}  // namespace ravel::json
RAVEL_JSON_DEFINE_RECORD(pc::EvidenceRef)
namespace ravel::json {

namespace {

// Field functions work on untyped pointers, so record must point to a pc::Claim; the cast cannot
// check that. On failure the message moves to error and confidence keeps its former value.
bool read_confidence(void* record, Json const& v, std::string& error) {
    auto r = read_float(v, "f32");
    if (!r) {
        error = std::move(r.error());
        return false;
    }
    static_cast<pc::Claim*>(record)->confidence = static_cast<float>(*r);
    return true;
}
// Going through f32_json lets the written number read back as the identical float, which matters
// because Claim's equality compares confidence exactly.
Json write_confidence(void const* record) { return pc::f32_json(static_cast<pc::Claim const*>(record)->confidence); }
// 0.0 is a real confidence, and the one a new claim starts with, so no value counts as empty.
bool confidence_empty(void const*) { return false; }

}  // namespace

// The order of the rows is the order of the keys in the written text. The confidence row is filled
// in by hand to plug in the three functions above. Enumerations go through the strict readers, so
// one unknown status text fails the whole claim instead of becoming Provisional.
template <>
struct RecordSpec<pc::Claim> {
    static constexpr std::string_view name = "Claim";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&pc::Claim::id>("id"),
        required<&pc::Claim::claim_type>("claimType"),
        required<&pc::Claim::claim_text>("claimText"),
        required<&pc::Claim::negative_knowledge>("negativeKnowledge"),
        required<&pc::Claim::scope>("scope"),
        required<&pc::Claim::authority>("authority"),
        FieldSpec{"confidence", {}, true, WriteRule::Always, &read_confidence, &write_confidence, &confidence_empty},
        required<&pc::Claim::status>("status"),
        required<&pc::Claim::evidence_refs>("evidenceRefs"),
        optional<&pc::Claim::verified_at_commit>("verifiedAtCommit"),
        required<&pc::Claim::source_fingerprint>("sourceFingerprint"),
        required<&pc::Claim::created_at>("createdAt"),
        required<&pc::Claim::updated_at>("updatedAt"),
        required<&pc::Claim::invalidated_by>("invalidatedBy"),
        required<&pc::Claim::verification_recipe_ids>("verificationRecipeIds"),
    };
};
}  // namespace ravel::json
RAVEL_JSON_DEFINE_RECORD(pc::Claim)
namespace ravel::json {

// The nested claim is read through its own table, so an error inside it fails the whole
// observation. The member default of 4 for schema_version serves observations built in code; text
// must carry the key itself.
template <>
struct RecordSpec<pc::AgentObservation> {
    static constexpr std::string_view name = "AgentObservation";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&pc::AgentObservation::id>("id"),
        required<&pc::AgentObservation::project_key>("projectKey"),
        required<&pc::AgentObservation::workspace_key>("workspaceKey"),
        required<&pc::AgentObservation::agent_id>("agentId"),
        required<&pc::AgentObservation::session_id>("sessionId"),
        required<&pc::AgentObservation::task_outcome>("taskOutcome"),
        required<&pc::AgentObservation::claim>("claim"),
        optional<&pc::AgentObservation::branch>("branch"),
        optional<&pc::AgentObservation::head>("head"),
        required<&pc::AgentObservation::recorded_at>("recordedAt"),
        required<&pc::AgentObservation::schema_version>("schemaVersion"),
    };
};
}  // namespace ravel::json
RAVEL_JSON_DEFINE_RECORD(pc::AgentObservation)
namespace ravel::json {

// Only the id is required, so a citation may name a path, a symbol, both or neither.
template <>
struct RecordSpec<pc::Citation> {
    static constexpr std::string_view name = "Citation";
    static constexpr FieldSpec fields[] = {
        required<&pc::Citation::id>("id"),
        optional<&pc::Citation::path>("path"),
        optional<&pc::Citation::revision>("revision"),
        optional<&pc::Citation::line>("line"),
        optional<&pc::Citation::symbol>("symbol"),
    };
};
}  // namespace ravel::json
RAVEL_JSON_DEFINE_RECORD(pc::Citation)
namespace ravel::json {

}  // namespace ravel::json

namespace ravel::project_context {

namespace {

// Joins two stages under one error type: text that is not JSON fails with the parser's message,
// JSON of the wrong shape with the reader's. Repeated keys are kept while parsing so that the
// reader can see and reject them; merging them early would let one of two "status" values win
// unnoticed.
template <class T>
std::expected<T, std::string> read_text_as(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return json::read<T>(*parsed);
}

}  // namespace

std::string claim_to_json(Claim const& claim) { return dump_json(json::write(claim)); }
std::expected<Claim, std::string> claim_from_json(std::string_view text) { return read_text_as<Claim>(text); }
std::string observation_to_json(AgentObservation const& observation) {
    return dump_json(json::write(observation));
}
std::expected<AgentObservation, std::string> observation_from_json(std::string_view text) {
    return read_text_as<AgentObservation>(text);
}
std::string citation_to_json(Citation const& citation) { return dump_json(json::write(citation)); }
// The input is JSON, so the name needs its quotes: the bare word plan already fails in the parser,
// before any name is looked up.
std::expected<QueryPhase, std::string> query_phase_from_json(std::string_view text) {
    return read_text_as<QueryPhase>(text);
}
std::string query_phase_to_json(QueryPhase phase) { return dump_json(json::write(phase)); }

}  // namespace ravel::project_context
