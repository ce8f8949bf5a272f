/*
 * Turns the report an agent sends into an answer and background writes. read_report_input parses
 * the JSON whole or not at all; handle_report_for then has prepare_report check and build the
 * observations, waits briefly for pending captures, and has classify_proofs split the runtime
 * proofs. The wait has to come before the classification, because that is where captured evidence
 * is consumed. Every answer is shaped by report_output, and the journal and database writes are
 * queued on the pool with their own copies of the data. Agent text passes through redaction before
 * it is put into a claim, symbol, recipe or proof command.
 */
#include "project_context/tools/report.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/text.h"
#include "json/json.h"
#include "process/redaction.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/normalize.h"
#include "project_context/live_state.h"
#include "project_context/manager.h"
#include "project_context/storage/recovery.h"
#include "project_context/tools/arguments.h"
#include "project_context/tools/query.h"
#include "runtime/task_pool.h"

namespace ravel::project_context::tools {

namespace fs = std::filesystem;

namespace {

// Counted by position in the report, not by acceptance: observations from index 20 on are
// discarded even when earlier ones failed validation.
constexpr std::size_t kObservationsExamined = 20;
constexpr std::size_t kClaimCharLimit = 600;
// Exceeding the path or evidence limit discards the whole observation in validate_observation_in,
// whereas symbols beyond their limit are merely cut off in build_observation.
constexpr std::size_t kPathLimit = 16;
constexpr std::size_t kEvidenceLimit = 16;
constexpr std::size_t kSymbolLimit = 32;
constexpr std::size_t kIdentityChars = 128;
// Used both when references are gathered for the capture wait and when proofs are classified. The
// two loops must cover the same proofs, or one could be classified without its capture having been
// waited for.
constexpr std::size_t kProofsExamined = 20;
constexpr std::size_t kReferenceChars = 200;
// The budget is measured from entry into handle_report_for, and the reserve is held back from it
// for the work that follows the wait. The time spent preparing observations therefore shortens the
// wait, but does not interrupt the preparation.
constexpr auto kReportBudget = std::chrono::milliseconds(500);
constexpr auto kReportReserve = std::chrono::milliseconds(25);
constexpr auto kLongestCaptureWait = std::chrono::milliseconds(100);
constexpr auto kCapturePoll = std::chrono::milliseconds(1);

// The first n Unicode scalar values of text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character, so the cut
        // falls only in front of a lead byte. With n = 2 and "aéb", the bytes at 0 and 1 are
        // counted, the one at 2 is skipped, and the byte at 3 triggers the return of the first
        // three bytes, "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == n) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

std::string bounded_identity(std::string_view text) { return first_chars(trim(text), kIdentityChars); }

// None means the file could not be opened; an empty file gives an empty string, which is why the
// callers also test for blank content.
std::optional<std::string> read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A blank ref file counts as absent, so that repo_identity goes on to the packed refs instead of
// reporting an empty commit.
std::optional<std::string> read_ref_file(fs::path const& git_dir, std::string const& ref) {
    auto content = read_file(git_dir / ref);
    if (!content || blank(*content)) return std::nullopt;
    return bounded_identity(*content);
}

// Each entry is a commit, a space and the full ref name, as in "1a2b refs/heads/main". Lines
// starting with '#' are headers, and those starting with '^' give the object behind the tag above
// them, so neither names a ref. The name must match in full, and the first match wins.
std::optional<std::string> packed_ref(fs::path const& git_dir, std::string_view ref) {
    auto content = read_file(git_dir / "packed-refs");
    if (!content) return std::nullopt;
    std::istringstream lines(*content);
    std::string raw;
    while (std::getline(lines, raw)) {
        std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with('^')) continue;
        std::size_t const space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view const commit = trim(line.substr(0, space));
        if (trim(line.substr(space + 1)) == ref && !commit.empty()) return bounded_identity(commit);
    }
    return std::nullopt;
}

// The order of the names given to record_fields fixes the indexes used below and also the order of
// the positional array form, so a new field belongs at the end. The same holds for the other
// readers here.
bool read_evidence(Json const& value, EvidenceInput& out) {
    auto f = record_fields(value, {"path", "line", "commitOrFingerprint"});
    if (!f) return false;
    if (!read_optional_text((*f)[0], true, out.path) || !read_optional_text((*f)[2], true, out.commit_or_fingerprint))
        return false;
    // An explicit null counts as no line. Signed and unsigned integers are checked separately
    // before the cast, since 4294967296 would otherwise wrap to 0; the accepted range is 0 to
    // 4294967295.
    if (Json const* line = (*f)[1]; line && !line->is_null()) {
        if (!line->is_number_integer()) return false;
        if (line->is_number_unsigned()) {
            auto const v = line->get<std::uint64_t>();
            if (v > 0xFFFFFFFFull) return false;
            out.line = static_cast<std::uint32_t>(v);
        } else {
            auto const v = line->get<std::int64_t>();
            if (v < 0 || v > 0xFFFFFFFFll) return false;
            out.line = static_cast<std::uint32_t>(v);
        }
    }
    return true;
}

bool read_observation(Json const& value, ObservationInput& out) {
    auto f = record_fields(value, {"claim", "kind", "negativeKnowledge", "paths", "symbols", "evidence",
                                   "verificationRecipe"});
    if (!f) return false;
    std::optional<std::string> claim;
    if (!read_optional_text((*f)[0], false, claim)) return false;
    // An absent claim becomes empty text rather than a read failure. Only this observation is then
    // discarded, as "empty_claim", while the rest of the report goes on.
    out.claim = claim.value_or("");
    if (!read_optional_text((*f)[1], true, out.kind)) return false;
    if (Json const* flag = (*f)[2]) {
        if (!flag->is_boolean()) return false;
        out.negative_knowledge = flag->get<bool>();
    }
    if (!read_text_list((*f)[3], out.paths) || !read_text_list((*f)[4], out.symbols)) return false;
    if (Json const* evidence = (*f)[5]) {
        if (!evidence->is_array()) return false;
        for (auto const& item : *evidence) {
            EvidenceInput e;
            if (!read_evidence(item, e)) return false;
            out.evidence.push_back(std::move(e));
        }
    }
    return read_optional_text((*f)[6], true, out.verification_recipe);
}

// Absent texts become empty here and do not fail the report. classify_proofs later drops a proof
// whose command is empty or whose outcome is not one it knows.
bool read_proof(Json const& value, RuntimeProofInput& out) {
    auto f = record_fields(value, {"commandOrCheck", "outcome", "scope", "evidenceRef"});
    if (!f) return false;
    std::optional<std::string> command, outcome, scope;
    if (!read_optional_text((*f)[0], false, command) || !read_optional_text((*f)[1], false, outcome) ||
        !read_optional_text((*f)[2], false, scope) || !read_optional_text((*f)[3], true, out.evidence_ref))
        return false;
    out.command_or_check = command.value_or("");
    out.outcome = outcome.value_or("");
    out.scope = scope.value_or("");
    return true;
}

// A blank root gives none, because joining the relative path to it would look the file up in the
// process's current directory.
std::optional<std::string> root_fingerprint(std::string_view root, std::string const& relative) {
    if (blank(root)) return std::nullopt;
    return fingerprint::file_fingerprint((fs::path(std::string(trim(root))) / relative).string());
}

std::string working_root(bridge::CapabilityScope const& scope) {
    return blank(scope.workspace_root) ? scope.project_root : scope.workspace_root;
}

// Expects an observation that has passed validate_observation_in, with claim_text already
// normalised. Authority, confidence and status are fixed here and not taken from the input, so an
// agent cannot raise the standing of its own claim. One timestamp is shared by the claim, its
// evidence and the observation.
AgentObservation build_observation(ObservationInput const& in, std::string claim_text,
                                   bridge::CapabilityScope const& scope, std::string const& outcome,
                                   RepoIdentity const& repo, std::string_view root) {
    std::string const at = now_iso();
    Claim claim;
    claim.id = new_id("claim");
    claim.claim_type = claim_type_for(in.kind);
    claim.negative_knowledge = in.negative_knowledge;
    claim.scope.project_key = scope.project_identity;
    claim.scope.workspace_key = scope.workspace_identity;
    for (auto const& path : in.paths) {
        if (claim.scope.paths.size() >= kPathLimit) break;
        // safe_relative is called again to obtain the normal form; the claim stores that form and
        // not the agent's spelling of the path.
        if (auto safe = safe_relative(path, root)) claim.scope.paths.push_back(std::move(*safe));
    }
    for (auto const& symbol : in.symbols) {
        if (claim.scope.symbols.size() >= kSymbolLimit) break;
        // The result is copied into a string within the same expression, because trim gives a view
        // into the temporary that redact_secrets returned. Symbols left empty are skipped and do
        // not use up the limit.
        std::string masked(trim(redact_secrets(trim(symbol))));
        if (!masked.empty()) claim.scope.symbols.push_back(std::move(masked));
    }
    claim.authority = Authority::AgentObservation;
    claim.confidence = 0.5F;
    claim.status = ClaimStatus::Provisional;
    for (std::size_t i = 0; i < in.evidence.size() && i < kEvidenceLimit; ++i) {
        EvidenceInput const& item = in.evidence[i];
        EvidenceRef ref;
        ref.id = new_id("ev");
        ref.source_type = "agent_report";
        ref.source_uri = "agent_report";
        if (item.path)
            if (auto safe = safe_relative(*item.path, root)) {
                // The URI and the hash are both taken from safe before it is moved into ref.path,
                // so these three lines must keep their order.
                ref.source_uri = "agent_report:" + *safe;
                ref.content_hash = root_fingerprint(root, *safe);
                ref.path = std::move(*safe);
            }
        ref.line_start = item.line;
        ref.line_end = item.line;
        // Without a revision from the agent, the file's current fingerprint stands in for it.
        // Evidence that has neither a path nor a revision ends up with no revision.
        if (item.commit_or_fingerprint && !blank(*item.commit_or_fingerprint))
            ref.revision = redact_secrets(*item.commit_or_fingerprint);
        else
            ref.revision = ref.content_hash;
        ref.captured_at = at;
        claim.evidence_refs.push_back(std::move(ref));
    }
    // Must come before the move of claim_text on the next line. It is the same hash of the
    // normalised text that prepare_report uses to find duplicates.
    claim.source_fingerprint = fingerprint::content_hash(claim_text);
    claim.claim_text = std::move(claim_text);
    claim.created_at = at;
    claim.updated_at = at;
    if (in.verification_recipe)
        if (std::string recipe = normalize_claim_text(*in.verification_recipe); !recipe.empty())
            claim.verification_recipe_ids.push_back(std::move(recipe));

    AgentObservation observation;
    observation.id = new_id("obs");
    observation.project_key = scope.project_identity;
    observation.workspace_key = scope.workspace_identity;
    observation.agent_id = scope.agent_id;
    observation.session_id = scope.session_id;
    observation.task_outcome = outcome;
    observation.claim = std::move(claim);
    observation.branch = repo.branch;
    observation.head = repo.head;
    observation.recorded_at = at;
    observation.schema_version = 4;
    return observation;
}

Json string_list(std::vector<std::string> const& items) {
    Json out = Json::array();
    for (auto const& item : items) out.push_back(item);
    return out;
}

// The one shape of every answer, including "unavailable" and "disabled": the lists are present
// even when empty, so a caller need not test for missing keys.
Json report_output(std::string_view status, std::vector<std::string> const& accepted,
                   std::vector<DiscardedItem> const& discarded, std::vector<std::string> const& verified,
                   std::vector<std::string> const& provisional) {
    Json items = Json::array();
    for (auto const& d : discarded) items.push_back(Json{{"index", d.index}, {"reason", d.reason}});
    return Json{{"status", status},
                {"acceptedObservationIds", string_list(accepted)},
                {"discarded", std::move(items)},
                {"verifiedProofIds", string_list(verified)},
                {"provisionalProofIds", string_list(provisional)}};
}

}  // namespace

// One unreadable nested record rejects the whole report, so the indexes in the discarded list
// always match the positions in the agent's own list.
std::optional<ReportInput> read_report_input(Json const& arguments) {
    auto f = record_fields(arguments, {"taskOutcome", "observations", "runtimeProofs", "packetId", "citationsUsed"});
    if (!f) return std::nullopt;
    ReportInput in;
    std::optional<std::string> outcome;
    if (!read_optional_text((*f)[0], false, outcome)) return std::nullopt;
    in.task_outcome = outcome.value_or("");
    if (Json const* list = (*f)[1]) {
        if (!list->is_array()) return std::nullopt;
        for (auto const& item : *list) {
            ObservationInput o;
            if (!read_observation(item, o)) return std::nullopt;
            in.observations.push_back(std::move(o));
        }
    }
    if (Json const* list = (*f)[2]) {
        if (!list->is_array()) return std::nullopt;
        for (auto const& item : *list) {
            RuntimeProofInput p;
            if (!read_proof(item, p)) return std::nullopt;
            in.runtime_proofs.push_back(std::move(p));
        }
    }
    if (!read_optional_text((*f)[3], true, in.packet_id) || !read_text_list((*f)[4], in.citations_used))
        return std::nullopt;
    return in;
}

// HEAD either names a ref or, when detached, holds the commit itself. "ref: refs/heads/main" gives
// the ref "refs/heads/main" after 5 characters are cut, and the branch "main" after 11 more. A
// detached HEAD gives a head without a branch; a branch without any commit yet gives a branch
// without a head.
RepoIdentity repo_identity(std::string_view root) {
    RepoIdentity out;
    std::string_view const base = trim(root);
    if (base.empty()) return out;
    auto git_dir = live_state::resolve_git_dir(fs::path(std::string(base)));
    if (!git_dir) return out;
    auto head_file = read_file(*git_dir / "HEAD");
    if (!head_file || blank(*head_file)) return out;
    std::string_view const head = trim(*head_file);
    if (head.size() > 4 && head.starts_with("ref: ")) {
        std::string const ref(trim(head.substr(5)));
        if (ref.size() >= 11 && ref.starts_with("refs/heads/"))
            if (std::string branch = bounded_identity(redact_secrets(ref.substr(11))); !branch.empty())
                out.branch = std::move(branch);
        // The loose ref file is tried before packed-refs, because git may leave an older commit
        // for the same ref in the packed file. Swapping the two could report an outdated head.
        out.head = read_ref_file(*git_dir, ref);
        if (!out.head) out.head = packed_ref(*git_dir, ref);
        // A linked worktree has its own HEAD but keeps its branches in the shared git directory
        // that commondir names. A relative entry there is resolved against the worktree's git
        // directory, not the current directory.
        if (!out.head)
            if (auto common = read_file(*git_dir / "commondir"); common && !blank(*common)) {
                fs::path dir(std::string(trim(*common)));
                if (!dir.is_absolute()) dir = *git_dir / dir;
                out.head = read_ref_file(dir, ref);
                if (!out.head) out.head = packed_ref(dir, ref);
            }
        return out;
    }
    out.head = bounded_identity(head);
    return out;
}

// Secrets are masked on the text as given, before anything is stripped or rejoined. Reading word
// by word then leaves no space at either end, so "  a\n\tb " becomes "a b". Text with nothing left
// gives an empty string, which the callers treat as absent.
std::string normalize_claim_text(std::string_view text) {
    std::string const neutral = evidence::strip_embedded_instructions(redact_secrets(trim(text)));
    std::string out;
    std::istringstream words(neutral);
    std::string word;
    while (words >> word) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Both alternatives are strings, so the result must be built and read by index: 0 holds the claim,
// 1 the discard reason. The checks run in a fixed order and the first failure decides the reason.
// Length is measured after normalisation, so extra white space does not count, and exactly 600
// characters still pass.
std::variant<std::string, std::string> validate_observation_in(ObservationInput const& observation,
                                                               std::string_view root, RepoIdentity const& repo) {
    using Out = std::variant<std::string, std::string>;
    auto const reason = [](char const* text) { return Out(std::in_place_index<1>, text); };
    std::string claim = normalize_claim_text(observation.claim);
    if (claim.empty()) return reason("empty_claim");
    if (char_count(claim) > kClaimCharLimit) return reason("claim_too_long");
    if (observation.paths.size() > kPathLimit) return reason("unsupported_or_stale");
    for (auto const& path : observation.paths)
        if (!evidence::normalize_rel(path)) return reason("path_outside_workspace");
    std::string const base(trim(root));
    for (auto const& path : observation.paths)
        if (!safe_relative(path, base)) return reason("path_outside_workspace");
    if (observation.evidence.size() > kEvidenceLimit) return reason("unsupported_or_stale");
    for (auto const& item : observation.evidence) {
        // Evidence without a path is accepted as it is; its commit or fingerprint is not compared
        // with anything.
        if (!item.path) continue;
        // A path holding a NUL cannot be examined (the system would read it cut short).
        if (!os_path(*item.path)) return reason("unsupported_or_stale");
        auto safe = safe_relative(*item.path, base);
        if (!safe) return reason("path_outside_workspace");
        if (base.empty()) continue;
        std::error_code ec;
        (void)fs::symlink_status(fs::path(base) / *safe, ec);
        if (ec) return reason("unsupported_or_stale");
        if (item.commit_or_fingerprint && !blank(*item.commit_or_fingerprint)) {
            std::string_view const seen = trim(*item.commit_or_fingerprint);
            auto const current = root_fingerprint(base, *safe);
            // The agent's value must equal the file's present fingerprint or the repository's head
            // in full; a shortened commit does not match. If the agent cites a commit and the
            // branch has since moved on, the observation is discarded, unless the value equals the
            // file's fingerprint.
            bool const matches = (current && seen == *current) || (repo.head && seen == *repo.head);
            if (!matches) return reason("unsupported_or_stale");
        }
    }
    return Out(std::in_place_index<0>, std::move(claim));
}

ClaimType claim_type_for(std::optional<std::string> const& kind) {
    if (!kind || blank(*kind)) return ClaimType::Observation;
    std::string const lower = to_lower_ascii(trim(*kind));
    ClaimType const type = parse_claim_type(lower);
    // A report can therefore never yield a Structure claim, even when the kind parses as one.
    return type == ClaimType::Structure ? ClaimType::Observation : type;
}

// Case and surrounding space are ignored, so " Completed " gives "completed", while an empty or
// unknown word such as "passed" gives "partial".
std::string normalize_outcome(std::string_view outcome) {
    std::string const lower = to_lower_ascii(trim(outcome));
    if (lower == "failed" || lower == "completed") return lower;
    return "partial";
}

PreparedReport prepare_report(ReportInput const& input, bridge::CapabilityScope const& scope) {
    PreparedReport out;
    std::string const outcome = normalize_outcome(input.task_outcome);
    std::string const root = working_root(scope);
    // Read once, so that all observations of a report are checked against and stamped with the
    // same branch and head.
    RepoIdentity const repo = repo_identity(root);
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < input.observations.size(); ++i) {
        if (i >= kObservationsExamined) {
            out.discarded.push_back({i, "too_many_observations"});
            continue;
        }
        auto checked = validate_observation_in(input.observations[i], root, repo);
        if (checked.index() == 1) {
            out.discarded.push_back({i, std::get<1>(checked)});
            continue;
        }
        std::string claim = std::move(std::get<0>(checked));
        std::string hash = fingerprint::content_hash(claim);
        // Duplicates are judged by the normalised claim text alone: the same claim with other
        // paths or evidence is still dropped. Only accepted claims add their hash, so a copy that
        // failed validation does not block a valid one after it.
        if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) {
            out.discarded.push_back({i, "duplicate"});
            continue;
        }
        hashes.push_back(std::move(hash));
        out.accepted.push_back(build_observation(input.observations[i], std::move(claim), scope, outcome, repo, root));
    }
    return out;
}

ClassifiedProofs classify_proofs(std::vector<RuntimeProofInput> const& proofs, bridge::CapabilityScope const& scope,
                                 VerificationCaptures* captures) {
    ClassifiedProofs out;
    bool const scoped = !blank(scope.project_identity) && !blank(scope.workspace_identity);
    for (std::size_t i = 0; i < proofs.size() && i < kProofsExamined; ++i) {
        RuntimeProofInput const& in = proofs[i];
        // The outcome is compared exactly, so "Passed" is dropped. Proofs dropped here, for an
        // empty command or for lying beyond the first 20, appear in neither list and are not
        // reported as discarded.
        if (in.outcome != "passed" && in.outcome != "failed" && in.outcome != "unavailable") continue;
        std::string const command(trim(redact_secrets(trim(in.command_or_check))));
        if (command.empty()) continue;
        auto const recognised = verification_command(command);
        std::optional<VerificationCheckout> checkout;
        // A proof can be verified only when all of these hold and the captures hand out a checkout
        // for the same session, command, outcome and workspace. Anything else, including
        // "unavailable" or a null captures, falls through to provisional.
        if (recognised && in.evidence_ref && scoped && captures && in.outcome != "unavailable")
            checkout = captures->consume_verification_evidence(
                scope.session_id, *in.evidence_ref, command,
                in.outcome == "passed" ? VerificationOutcome::Pass : VerificationOutcome::Fail,
                trim(scope.project_identity), trim(scope.workspace_identity));
        storage::RuntimeProof proof;
        proof.id = new_id("proof");
        proof.outcome = in.outcome;
        proof.session_id = scope.session_id;
        proof.recorded_at = now_iso();
        proof.verified = checkout.has_value();
        if (checkout) {
            // A verified proof takes its command from the recognised form and its scope from the
            // captured identity, so the agent's own scope text is ignored. The checkout is read
            // before it is moved into the result.
            proof.command_or_check = recognised->display_text();
            proof.scope = checkout->identity.relative_path;
            proof.evidence_ref = durable_evidence_token(scope.session_id, *in.evidence_ref);
            out.verified.push_back({std::move(proof), std::move(checkout)});
        } else {
            proof.command_or_check = command;
            proof.scope = std::string(trim(redact_secrets(trim(in.scope))));
            out.provisional.push_back({std::move(proof), std::nullopt});
        }
    }
    return out;
}

std::size_t persist_proofs(storage::PcDatabase& database, std::vector<ClassifiedRuntimeProof> const& proofs) {
    std::size_t stored = 0;
    for (auto const& p : proofs) {
        // Skips anything unverified, so a mixed list may be passed. A failed insert is logged and
        // the remaining proofs are still tried.
        if (!p.proof.verified || !p.checkout) continue;
        auto done = database.insert_runtime_proof_exact(p.proof, p.checkout->identity.project_key,
                                                        p.checkout->identity.workspace_key, p.checkout->version);
        if (!done) {
            spdlog::debug("[project-context] runtime proof insert failed: {}", done.error().message);
            continue;
        }
        ++stored;
    }
    return stored;
}

Json handle_report_for(std::shared_ptr<ProjectContextManager> const& manager, ReportInput const& input,
                       bridge::CapabilityScope const& scope, TaskPool& pool) {
    auto const started = std::chrono::steady_clock::now();
    if (!manager) return report_output("unavailable", {}, {}, {}, {});
    ProjectContextConfig const config = manager->config();
    if (!config.enabled || !config.agent_learning_enabled) return report_output("disabled", {}, {}, {}, {});

    PreparedReport prepared = prepare_report(input, scope);

    std::vector<std::string> references;
    for (std::size_t i = 0; i < input.runtime_proofs.size() && i < kProofsExamined; ++i)
        if (auto const& ref = input.runtime_proofs[i].evidence_ref; ref && !blank(*ref)) {
            std::string trimmed(trim(*ref));
            // Several proofs may cite the same reference, and one entry is enough to wait for it.
            if (std::find(references.begin(), references.end(), trimmed) == references.end())
                references.push_back(std::move(trimmed));
        }
    std::erase_if(references, [](std::string const& r) { return char_count(r) > kReferenceChars; });
    VerificationCaptures* captures = manager->verification_captures();
    if (captures && !references.empty()) {
        auto const spent = std::chrono::steady_clock::now() - started + kReportReserve;
        // If the preparation took 40 ms, spent is 65 ms, 435 ms remain and the wait is capped at
        // 100 ms. After 430 ms only 45 ms are left, and from 475 ms on the wait is zero. Even then
        // the pending state is checked once.
        auto const budget = spent >= kReportBudget
                                ? std::chrono::steady_clock::duration::zero()
                                : std::min<std::chrono::steady_clock::duration>(kReportBudget - spent,
                                                                                kLongestCaptureWait);
        auto const until = std::chrono::steady_clock::now() + budget;
        bool pending = captures->captures_pending(scope.session_id, references);
        while (pending && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(kCapturePoll);
            pending = captures->captures_pending(scope.session_id, references);
        }
        // References still pending when the time is up are revoked before classify_proofs runs, so
        // keep this order.
        if (pending) captures->revoke_verification_references(scope.session_id, references);
    }

    ClassifiedProofs proofs = classify_proofs(input.runtime_proofs, scope, captures);
    std::vector<std::string> verified_ids, provisional_ids, accepted_ids;
    for (auto const& p : proofs.verified) verified_ids.push_back(p.proof.id);
    for (auto const& p : proofs.provisional) provisional_ids.push_back(p.proof.id);
    for (auto const& o : prepared.accepted) accepted_ids.push_back(o.id);

    // Accepted observations are offered to the workspace's next AI enrichment pass.
    if (!prepared.accepted.empty()) {
        std::vector<Claim> claims;
        claims.reserve(prepared.accepted.size());
        for (auto const& observation : prepared.accepted) claims.push_back(observation.claim);
        manager->note_agent_observations_for_enrichment(scope.workspace_identity, claims);
    }

    Telemetry& telemetry = manager->measurements();
    // One record for each observation, accepted or discarded; proofs are counted separately as
    // totals.
    for (std::size_t i = 0; i < prepared.accepted.size(); ++i) telemetry.record_agent_report(scope.session_id, true);
    for (std::size_t i = 0; i < prepared.discarded.size(); ++i) telemetry.record_agent_report(scope.session_id, false);
    if (!verified_ids.empty()) telemetry.add("runtime_proofs_verified", verified_ids.size());
    if (!provisional_ids.empty()) telemetry.add("runtime_proofs_provisional", provisional_ids.size());

    // Citations are recorded only together with the packet they came from; without a packet id the
    // list is ignored.
    if (!input.citations_used.empty() && input.packet_id && !blank(*input.packet_id))
        manager->record_observed_citation_usage(scope.session_id, std::string(trim(*input.packet_id)),
                                                input.citations_used);

    // The task runs after this function may have returned, so it owns copies of its data. It holds
    // the manager weakly, so a queued write does not keep it alive; if the manager is gone by
    // then, nothing is journalled.
    if (!prepared.accepted.empty() && !blank(scope.project_identity))
        pool.spawn([weak = std::weak_ptr<ProjectContextManager>(manager), project = scope.project_identity,
                    observations = prepared.accepted] {
            if (auto held = weak.lock()) held->journal_observations(project, observations);
        });

    // The task keeps its own handle on the store for the length of the write. Without an open
    // store nothing is written, yet the ids are still in the answer: an id there means the proof
    // was verified, not that it was stored.
    if (!proofs.verified.empty())
        if (SharedStore store = manager->registry().store(scope.project_identity, scope.workspace_identity);
            store && store->database)
            pool.spawn([store, verified = proofs.verified] { persist_proofs(*store->database, verified); });

    // Stays "discarded" when nothing was accepted, which includes an empty report. Only discarded
    // observations make the answer partial: three observations with one duplicate give
    // "partially_accepted", while an accepted observation beside a dropped proof still gives
    // "accepted".
    std::string_view status = "discarded";
    if (!accepted_ids.empty() || !verified_ids.empty() || !provisional_ids.empty())
        status = prepared.discarded.empty() ? "accepted" : "partially_accepted";
    return report_output(status, accepted_ids, prepared.discarded, verified_ids, provisional_ids);
}

}  // namespace ravel::project_context::tools
