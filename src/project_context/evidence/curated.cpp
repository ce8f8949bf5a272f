/*
 * Turns a project's documentation files and recall notes into evidence candidates: graph nodes,
 * edges and one provisional claim for each document or note. A provider checks its enabled flag
 * and hands the request to its collector, which reads the sources, drops those the changed paths
 * do not touch, builds the candidates and passes them through normalize_candidates. Titles and
 * bodies are neutralised before they enter a claim, and confidence comes from age, authority and
 * either status or trust. No state is kept between calls. Each result, a refusal or failure
 * included, leaves through stamp.
 */
#include "project_context/evidence/curated.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "core/text.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "documentation/filesystem.h"
#include "process/redaction.h"
#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/nodes.h"
#include "recall/vault/vault.h"

namespace ravel::project_context::evidence::curated {

namespace {

namespace fs = std::filesystem;

// A document counts against this bound even when the changed-path filter then skips it, since the
// bound is on the scan index.
constexpr std::size_t kMaxDocuments = 200;
constexpr std::size_t kMaxProblems = 8;
constexpr std::size_t kMaxProblemChars = 240;
constexpr std::size_t kMaxSourcePaths = 16;
constexpr std::size_t kExcerptChars = 320;
constexpr std::size_t kMaxNoteFiles = 200;

// Holds the project key alone. The candidate builders copy it and add paths to the claim's copy,
// so nodes and edges stay scoped to the project.
Scope project_scope(EvidenceRequest const& request) {
    Scope scope;
    scope.project_key = request.descriptor.project_key;
    return scope;
}

// The limit counts kept paths, not inputs: a path normalize_rel rejects uses up no place. Input
// order is kept and duplicates are not removed here.
std::vector<std::string> normalized_first(std::vector<std::string> const& paths, std::size_t limit) {
    std::vector<std::string> out;
    for (auto const& path : paths) {
        if (out.size() >= limit) break;
        if (auto normal = normalize_rel(path)) out.push_back(std::move(*normal));
    }
    return out;
}

// Falls from 1.0 towards a floor of 0.65 and never reaches it: 0 days give 1.0, 30 days 0.65 +
// 0.35 / 2 = 0.825. Callers clamp negative ages to 0 first, which keeps the divisor at 1 or more.
float recency(float age_days) {
    if (!std::isfinite(age_days)) return 1.0F;
    return 0.65F + 0.35F / (1.0F + age_days / 30.0F);
}

// Applied after the clamp in document_confidence, so it also caps the result: an archived document
// gets at most 0.99 * 0.2 = 0.198.
float status_factor(documentation::DocumentationStatus status) {
    switch (status) {
    case documentation::DocumentationStatus::Draft: return 0.7F;
    case documentation::DocumentationStatus::Active: return 1.0F;
    case documentation::DocumentationStatus::Deprecated: return 0.4F;
    case documentation::DocumentationStatus::Archived: return 0.2F;
    }
    return 1.0F;
}

// The factors do not follow the order of the cases: an inferred note (0.6) weighs more than one of
// low trust (0.5).
float trust_factor(recall::Trust trust) {
    switch (trust) {
    case recall::Trust::High: return 1.0F;
    case recall::Trust::Medium: return 0.85F;
    case recall::Trust::Low: return 0.5F;
    case recall::Trust::Inferred: return 0.6F;
    case recall::Trust::Seeded: return 0.7F;
    }
    return 1.0F;
}

// Builds a document node, a file node with a Documents edge for each kept source path, and one
// claim. The document's revision serves as fingerprint throughout, so all parts of the candidate
// change together when the document does.
EvidenceCandidate candidate_from_document(Scope const& scope, documentation::DocumentationDocument const& doc) {
    auto const doc_path = normalize_rel("docs/documentation/" + doc.relative_path);
    auto const sources = normalized_first(doc.source_paths, kMaxSourcePaths);
    float const confidence = document_confidence(doc);
    EvidenceCandidate c;
    auto doc_node = graph::node(NodeKind::DocumentationDocument, scope, doc.id, strip_embedded_instructions(doc.title),
                                confidence);
    doc_node.path = doc_path;
    doc_node.source_fingerprint = doc.revision;
    // Copied before the node is moved into the candidate; the edges below still need the id.
    auto const doc_id = doc_node.id;
    c.nodes.push_back(std::move(doc_node));
    for (auto const& path : sources) {
        auto file = graph::file_node(scope, path, "");
        // The edge reads file.id, so it has to be built before the file node is moved. Its
        // confidence is a fixed 0.6, whatever the document's own confidence is.
        c.edges.push_back(graph::edge(EdgeKind::Documents, doc_id, file.id, scope, 0.6F, "documentation:source_paths",
                                      doc.revision));
        c.nodes.push_back(std::move(file));
    }
    Claim claim;
    claim.id = new_id("claim");
    claim.scope = scope;
    claim.scope.paths = sources;
    // The document's own path goes first unless it is already among the sources, so the claim's
    // scope can hold one path more than kMaxSourcePaths.
    if (doc_path && std::find(sources.begin(), sources.end(), *doc_path) == sources.end())
        claim.scope.paths.insert(claim.scope.paths.begin(), *doc_path);
    using Category = documentation::DocumentationCategory;
    claim.claim_type = doc.category == Category::Coding || doc.category == Category::EndUser ? ClaimType::Architecture
                                                                                             : ClaimType::Decision;
    claim.claim_text = document_claim_text(doc);
    claim.status = ClaimStatus::Provisional;
    claim.authority = Authority::Documentation;
    claim.confidence = confidence;
    if (!doc.commits.empty()) claim.verified_at_commit = doc.commits.front();
    claim.source_fingerprint = doc.revision;
    claim.created_at = now_iso();
    // Copied instead of reading the clock again, so both times of a new claim are equal.
    claim.updated_at = claim.created_at;
    EvidenceRef ref;
    ref.id = new_id("ev");
    ref.source_type = "documentation";
    ref.source_uri = "documentation://" + doc.id;
    ref.path = doc_path;
    ref.revision = doc.revision;
    ref.content_hash = doc.revision;
    ref.captured_at = now_iso();
    claim.evidence_refs.push_back(std::move(ref));
    c.claims.push_back(std::move(claim));
    return c;
}

// An ordinary note links straight to its files with RelatedTo. A landmine gets a second node in
// between, giving note, landmine, files, with WarnsAbout on both steps. Unlike document edges,
// these carry the note's own confidence.
EvidenceCandidate candidate_from_note(Scope const& scope, recall::Note const& note) {
    auto const sources = normalized_first(note.source_paths, kMaxSourcePaths);
    float const confidence = note_confidence(note);
    // Notes have no revision field in use here, so the body hash takes that role in the nodes,
    // edges, claim and evidence reference.
    auto const hash = note.body_hash();
    auto const label = strip_embedded_instructions(note.title);
    bool const landmine = note.note_type == recall::NoteType::Landmine;
    EvidenceCandidate c;
    auto note_node = graph::node(NodeKind::RecallNote, scope, note.id, label, confidence);
    note_node.source_fingerprint = hash;
    auto source_id = note_node.id;
    c.nodes.push_back(std::move(note_node));
    if (landmine) {
        auto mine = graph::node(NodeKind::Landmine, scope, "recall:" + note.id, label, confidence);
        mine.source_fingerprint = hash;
        c.edges.push_back(graph::edge(EdgeKind::WarnsAbout, source_id, mine.id, scope, confidence, "recall:landmine", hash));
        // From here on the file edges start at the landmine node instead of the note. The id must
        // be taken before the node is moved.
        source_id = mine.id;
        c.nodes.push_back(std::move(mine));
    }
    for (auto const& path : sources) {
        auto file = graph::file_node(scope, path, "");
        c.edges.push_back(graph::edge(landmine ? EdgeKind::WarnsAbout : EdgeKind::RelatedTo, source_id, file.id, scope,
                                      confidence, "recall:source_paths", hash));
        c.nodes.push_back(std::move(file));
    }
    // One commit fills three fields below: the scope's head commit, the claim's verified commit
    // and the reference's revision. All three stay empty when the note names no commit.
    std::optional<std::string> const first_commit =
        note.source_commits.empty() ? std::nullopt : std::optional<std::string>(note.source_commits.front());
    Claim claim;
    claim.id = new_id("claim");
    claim.scope = scope;
    claim.scope.paths = sources;
    claim.scope.head_commit = first_commit;
    // There is no default case, so a new note type needs its own line here or the claim keeps the
    // type it was constructed with.
    switch (note.note_type) {
    case recall::NoteType::Landmine: claim.claim_type = ClaimType::Landmine; break;
    case recall::NoteType::Pattern: claim.claim_type = ClaimType::Architecture; break;
    case recall::NoteType::Decision: claim.claim_type = ClaimType::Decision; break;
    case recall::NoteType::DbTable:
    case recall::NoteType::Module: claim.claim_type = ClaimType::Structure; break;
    case recall::NoteType::ProviderHandbook: claim.claim_type = ClaimType::Dependency; break;
    }
    claim.negative_knowledge = landmine;
    claim.claim_text = note_claim_text(note);
    claim.status = ClaimStatus::Provisional;
    claim.authority = Authority::RecallHistory;
    claim.confidence = confidence;
    claim.verified_at_commit = first_commit;
    claim.source_fingerprint = hash;
    claim.created_at = now_iso();
    claim.updated_at = claim.created_at;
    EvidenceRef ref;
    ref.id = new_id("ev");
    ref.source_type = "recall_note";
    ref.source_uri = "recall://" + note.id;
    ref.revision = first_commit;
    ref.content_hash = hash;
    ref.captured_at = now_iso();
    claim.evidence_refs.push_back(std::move(ref));
    c.claims.push_back(std::move(claim));
    return c;
}

}  // namespace

// Overwrites both fields whatever the result held before. The version must stay equal to what
// provider_version returns in both provider classes.
ProviderResult stamp(ProviderResult result) {
    result.capability = CapabilityLevel::Curated;
    result.provider_version = "1";
    return result;
}

// Neutralising comes first because it looks at lines, and the collapse below removes the line
// breaks. Works on code points, so the cut cannot split a UTF-8 sequence.
std::string excerpt_of(std::string_view text) {
    auto const neutral = strip_embedded_instructions(text);
    std::u32string joined;
    bool pending = false;
    for (char32_t c : decode_utf8(neutral)) {
        if (is_unicode_white_space(c)) {
            // A gap is only remembered here and written when the next visible character arrives.
            // Leading and trailing white space therefore vanish: "  a \n b " becomes "a b".
            pending = !joined.empty();
            continue;
        }
        if (pending) joined.push_back(U' ');
        pending = false;
        joined.push_back(c);
    }
    // Text of exactly 320 code points stays whole; 321 or more become 320 and the ellipsis, 321 in
    // all.
    if (joined.size() > kExcerptChars) {
        joined.resize(kExcerptChars);
        joined += U'\u2026';
    }
    return encode_utf8(joined);
}

// The value after the switch equals the lowest weight, so an authority outside the listed cases
// gains nothing.
float authority_weight(Authority authority) {
    switch (authority) {
    case Authority::RecallHistory: return 0.40F;
    case Authority::AgentObservation: return 0.50F;
    case Authority::Documentation: return 0.60F;
    case Authority::RuntimeEvidence: return 0.72F;
    case Authority::StaticTool: return 0.78F;
    case Authority::LiveSource: return 0.85F;
    }
    return 0.40F;
}

// The bracketed prefix is part of the stored text, so the warning travels with the claim wherever
// it is shown. The description is added only when it is more than white space.
std::string document_claim_text(documentation::DocumentationDocument const& doc) {
    auto text = fmt::format("[documentation: untrusted, may be stale] \"{}\" ({}, {}) states: {}",
                            strip_embedded_instructions(doc.title), documentation::category_wire_name(doc.category),
                            doc.relative_path, excerpt_of(doc.content));
    if (!trim(doc.description).empty())
        text += fmt::format(" \u2014 {}", strip_embedded_instructions(doc.description));
    return text;
}

// With a weight of 0.60, an active document updated now gets 1.0 * 0.60 + 0.05 = 0.65; after 30
// days it gets 0.825 * 0.60 + 0.05 = 0.545, and 0.218 if deprecated as well. A date that does not
// parse leaves the age at 0.
float document_confidence(documentation::DocumentationDocument const& doc) {
    float age = 0.0F;
    if (auto updated = parse_rfc3339(doc.updated_at)) {
        auto const seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *updated).count();
        // A date in the future counts as age 0. Dividing as float keeps fractions of a day.
        age = static_cast<float>(std::max<long long>(seconds, 0)) / 86400.0F;
    }
    float const value = recency(age) * authority_weight(authority_for("documentation")) + 0.05F;
    return std::clamp(value, 0.0F, 0.99F) * status_factor(doc.status);
}

// A workspace without documentation gives a complete result with no candidates, while a scan that
// fails gives an unavailable one.
ProviderResult collect_documentation(EvidenceRequest const& request, IsCancelled const& cancelled) {
    ProviderResult result;
    result.provider_id = "documentation";
    result.input_keys = {"documentation:docs/documentation"};
    documentation::DocumentationScan scan;
    auto root = documentation::DocumentationRoot::from_workspace(fs::path(request.descriptor.workspace_path),
                                                                 /*create=*/false);
    if (root && root->documentation_exists()) {
        auto scanned = root->scan_documents();
        if (!scanned)
            return stamp(ProviderResult::unavailable(
                "documentation", fmt::format("documentation scan failed: {}", scanned.error().display())));
        scan = std::move(*scanned);
    }
    auto const scope = project_scope(request);
    bool stopped = scan.documents.size() > kMaxDocuments;
    // The filter depends on the request's raw list, not on the normalised one below. If all
    // changed paths lie outside the workspace, filtering stays on and no document passes.
    bool const filtered = !request.rebuild && !request.changed_paths.empty();
    std::vector<std::string> changed;
    // Paths from outside never stand for a workspace file.
    for (auto const& path : request.changed_paths)
        if (auto normal = relative_only(path)) changed.push_back(std::move(*normal));
    std::vector<EvidenceCandidate> candidates;
    for (std::size_t i = 0; i < scan.documents.size() && i < kMaxDocuments; ++i) {
        if (cancelled && cancelled()) {
            stopped = true;
            break;
        }
        auto const& doc = scan.documents[i];
        auto const doc_path = normalize_rel("docs/documentation/" + doc.relative_path);
        if (filtered) {
            bool relevant = false;
            for (auto const& path : changed) {
                if (doc_path && path == *doc_path) relevant = true;
                // All source paths are compared here, also those beyond the 16 that the candidate
                // keeps.
                for (auto const& source : doc.source_paths)
                    if (auto normal = normalize_rel(source); normal && *normal == path) relevant = true;
                if (relevant) break;
            }
            if (!relevant) continue;
        }
        // Recorded after the filter, so an incremental run reports fingerprints only for the
        // documents it turned into candidates.
        if (doc_path) result.source_fingerprints.emplace_back(*doc_path, doc.revision);
        candidates.push_back(candidate_from_document(scope, doc));
    }
    for (std::size_t i = 0; i < scan.issues.size() && i < kMaxProblems; ++i) {
        // Redaction runs before the cut; the other way round, a secret sliced at the limit might
        // no longer be recognised.
        auto const redacted = redact_secrets(scan.issues[i]);
        result.diagnostics.push_back(
            ProviderDiagnostic::warn(std::string(utf8_char_prefix(redacted, kMaxProblemChars))));
    }
    if (stopped) result.diagnostics.push_back(ProviderDiagnostic::info("documentation scan stopped early at its bound"));
    result.completion = stopped ? CompletionState::Partial : CompletionState::Complete;
    result.candidates = normalize_candidates(std::move(candidates));
    return stamp(std::move(result));
}

// The date is zero-padded to the form 2024-03-07. Severity appears only when the note has one, and
// brings its own comma so that no empty field is left.
std::string note_claim_text(recall::Note const& note) {
    auto const date = note.last_verified;
    auto const verified = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    auto const severity = note.severity ? fmt::format(", {}", *note.severity) : std::string();
    return fmt::format("[recall: historical, superseded by live evidence] {} \"{}\" (trust {}{}, verified {}): {}",
                       recall::note_type_name(note.note_type), strip_embedded_instructions(note.title),
                       recall::trust_name(note.trust), severity, verified, excerpt_of(note.body));
}

// With a weight of 0.40, a note verified today with four or more prior occurrences gets 0.40 +
// 0.06 + 0.05 = 0.51, then times its trust factor: 0.255 at low trust.
float note_confidence(recall::Note const& note) {
    auto const today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto const verified = std::chrono::sys_days(note.last_verified);
    auto const age = std::max<long long>((today - verified).count(), 0);
    // Each occurrence adds 0.25 * 0.06 = 0.015, and the cap of four limits the bonus to 0.06.
    auto const occurrences = std::min<std::size_t>(note.prior_occurrences.size(), 4);
    float const value = recency(static_cast<float>(age)) * authority_weight(authority_for("recall_note")) +
                        static_cast<float>(occurrences) * 0.25F * 0.06F + 0.05F;
    return std::clamp(value, 0.0F, 0.99F) * trust_factor(note.trust);
}

// Works in two passes: read the active notes, then filter them and build candidates. The vault is
// looked up under project_path, whereas documentation is found under workspace_path.
ProviderResult collect_recall(EvidenceRequest const& request, IsCancelled const& cancelled) {
    auto const vault_path = fs::path(request.descriptor.project_path) / ".recall";
    std::error_code ec;
    // Tested before open_or_create, so a project without a notes directory is answered as
    // unsupported and the vault is never opened for it. The error code overload keeps a failed
    // lookup from throwing.
    if (!fs::is_directory(vault_path / "notes", ec)) return stamp(ProviderResult::unsupported("recall"));
    ProviderResult result;
    result.provider_id = "recall";
    result.input_keys = {"recall:.recall"};
    std::vector<recall::Note> notes;
    bool stopped = false;
    if (auto vault = recall::Vault::open_or_create(vault_path)) {
        if (auto files = vault->list_notes()) {
            // The bound counts files, not active notes, so inactive or unreadable ones use it up
            // too.
            stopped = files->size() > kMaxNoteFiles;
            for (std::size_t i = 0; i < files->size() && i < kMaxNoteFiles; ++i) {
                if (cancelled && cancelled()) break;
                // A file whose front matter is missing or unreadable is no
                // note to build evidence from.
                auto read = vault->read_note((*files)[i]);
                if (read && !recall::front_matter_unreadable(*read) && read->note.status == recall::Status::Active)
                    notes.push_back(std::move(read->note));
            }
        }
    }
    auto const scope = project_scope(request);
    bool const filtered = !request.rebuild && !request.changed_paths.empty();
    std::vector<std::string> changed;
    for (auto const& path : request.changed_paths)
        if (auto normal = relative_only(path)) changed.push_back(std::move(*normal));
    std::vector<EvidenceCandidate> candidates;
    for (auto const& note : notes) {
        if (cancelled && cancelled()) {
            stopped = true;
            break;
        }
        // Landmines skip the filter: their warnings are gathered on each incremental run, even
        // when none of their files changed.
        if (filtered && note.note_type != recall::NoteType::Landmine) {
            bool relevant = false;
            for (auto const& source : note.source_paths) {
                auto normal = normalize_rel(source);
                if (normal && std::find(changed.begin(), changed.end(), *normal) != changed.end()) relevant = true;
            }
            if (!relevant) continue;
        }
        candidates.push_back(candidate_from_note(scope, note));
    }
    if (stopped) result.diagnostics.push_back(ProviderDiagnostic::info("recall scan stopped early at its bound"));
    result.completion = stopped ? CompletionState::Partial : CompletionState::Complete;
    result.candidates = normalize_candidates(std::move(candidates));
    return stamp(std::move(result));
}

// Checks the flag itself, so a caller that did not ask supports first still gets a stamped
// unsupported result and no scan.
ProviderResult DocumentationProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    if (!enabled_) return stamp(ProviderResult::unsupported("documentation"));
    return collect_documentation(request, cancelled);
}

std::expected<void, std::string> DocumentationProvider::supports(ProjectDescriptor const&) const {
    if (enabled_) return {};
    return std::unexpected(std::string("documentation feature is disabled"));
}

ProviderResult RecallProvider::collect(EvidenceRequest const& request, IsCancelled const& cancelled) const {
    if (!enabled_) return stamp(ProviderResult::unsupported("recall"));
    return collect_recall(request, cancelled);
}

// Looks at the flag alone; whether the project has a vault shows only in collect_recall.
std::expected<void, std::string> RecallProvider::supports(ProjectDescriptor const&) const {
    if (enabled_) return {};
    return std::unexpected(std::string("recall feature is disabled"));
}

}  // namespace ravel::project_context::evidence::curated
