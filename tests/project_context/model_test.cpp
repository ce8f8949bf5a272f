/*
 * These tests fix the JSON text and the shared value rules of the project context model. Claims
 * and observations are written, compared and read back, then altered piece by piece to show what
 * the reader accepts and refuses. The later tests cover identifiers, error messages, evidence
 * tokens and the status records that sum up provider results. Several expectations compare
 * complete strings, so a changed key name, key order or default shows up here at once.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "project_context/errors.h"
#include "project_context/model.h"
#include "project_context/status_records.h"
#include "project_context/verification_version.h"
#include "json/json.h"

namespace ravel::project_context {
namespace {

// Builds an equal value on each call, as its times and ids are constants, so a claim read back can
// be compared with a fresh one. The quotes and the newline in the text exercise escaping, and the
// optional fields left unset exercise null.
Claim sample_claim() {
    Claim c;
    c.id = "c1";
    c.claim_type = ClaimType::Landmine;
    c.claim_text = "never \"edit\" generated\nfiles";
    c.negative_knowledge = true;
    c.scope.project_key = "p";
    c.scope.paths = {"src/a.rs"};
    c.authority = Authority::StaticTool;
    // 0.7 has no exact float form; widened to double it would print as 0.699999988 and so on. The
    // writer must give the shortest text that reads back to the same float.
    c.confidence = 0.7F;
    c.status = ClaimStatus::Verified;
    c.evidence_refs.push_back(EvidenceRef{"e1", "file", "src/a.rs:3", "src/a.rs", 3U, 4U, std::nullopt, std::nullopt,
                                          "2026-03-01T09:30:00.000Z", std::nullopt, std::nullopt});
    c.created_at = "2026-03-01T09:30:00.000Z";
    c.updated_at = "2026-03-01T09:30:00.000Z";
    return c;
}

TEST(ClaimJson, WritesEveryKeyInOrderWithNullsAndShortestConfidence) {
    std::string const text = claim_to_json(sample_claim());
    EXPECT_EQ(text,
              R"({"id":"c1","claimType":"landmine","claimText":"never \"edit\" generated\nfiles",)"
              R"("negativeKnowledge":true,"scope":{"projectKey":"p","workspaceKey":null,"branch":null,)"
              R"("headCommit":null,"dirtyGeneration":null,"paths":["src/a.rs"],"symbols":[]},)"
              R"("authority":"static_tool","confidence":0.7,"status":"verified","evidenceRefs":[{"id":"e1",)"
              R"("sourceType":"file","sourceUri":"src/a.rs:3","path":"src/a.rs","lineStart":3,"lineEnd":4,)"
              R"("symbol":null,"revision":null,"capturedAt":"2026-03-01T09:30:00.000Z","contentHash":null,)"
              R"("excerptHash":null}],"verifiedAtCommit":null,"sourceFingerprint":"",)"
              R"("createdAt":"2026-03-01T09:30:00.000Z","updatedAt":"2026-03-01T09:30:00.000Z",)"
              R"("invalidatedBy":[],"verificationRecipeIds":[]})");
    auto back = claim_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample_claim());
    EXPECT_EQ(back->confidence, 0.7F);

    Claim whole = sample_claim();
    whole.confidence = 1.0F;
    // A whole number keeps its decimal part. The comma in the pattern makes sure that nothing
    // follows the single zero.
    EXPECT_NE(claim_to_json(whole).find("\"confidence\":1.0,"), std::string::npos);
}

TEST(ClaimJson, ReaderRefusals) {
    std::string const good = claim_to_json(sample_claim());
    // Returns a copy of the good text with the first match of one fragment replaced, so each case
    // differs from valid input in one place. If the fragment is absent, the expectation names it
    // and replace then throws, so no case silently tests unchanged text.
    auto with = [&](std::string const& from, std::string const& to) {
        std::string text = good;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    // A nullable key may be missing, but a missing list is refused. Enum names must match exactly,
    // including case, and wrong JSON types are not converted. Line numbers fit 32 unsigned bits:
    // 4294967295 is accepted, 4294967296 and -1 are not. Unknown keys are skipped, even when
    // nested or repeated, while a repeated known key is refused.
    Case const cases[] = {
        {with(R"("verifiedAtCommit":null,)", ""), true},
        {with(R"("claimType":"landmine")", R"("claimType":"Landmine")"), false},
        {with(R"("claimType":"landmine")", R"("claimType":"hint")"), false},
        {with(R"("status":"verified")", R"("status":"stale")"), false},
        {with(R"("authority":"static_tool")", R"("authority":6)"), false},
        {with(R"("authority":"static_tool")", R"("authority":"recall_history")"), true},
        {with(R"("negativeKnowledge":true)", R"("negativeKnowledge":1)"), false},
        {with(R"("lineStart":3)", R"("lineStart":-1)"), false},
        {with(R"("lineStart":3)", R"("lineStart":4294967296)"), false},
        {with(R"("lineStart":3)", R"("lineStart":4294967295)"), true},
        {with(R"("confidence":0.7)", R"("confidence":null)"), false},
        {with(R"("confidence":0.7)", R"("confidence":"0.7")"), false},
        {with(R"("invalidatedBy":[],)", ""), false},
        {with(R"("evidenceRefs":[)", R"("note":{"a":[1,2]},"note":1,"evidenceRefs":[)"), true},
        {with(R"("id":"c1",)", R"("id":"c1","id":"c2",)"), false},
        {with(R"("paths":["src/a.rs"],)", ""), false},
    };
    for (auto const& c : cases) EXPECT_EQ(claim_from_json(c.text).has_value(), c.ok) << c.text;

    // Dropping the four nullable scope keys leaves a claim that applies to the project as a whole;
    // absent reads the same as null.
    auto project_wide = claim_from_json(with(R"("workspaceKey":null,"branch":null,"headCommit":null,"dirtyGeneration":null,)", ""));
    ASSERT_TRUE(project_wide);
    EXPECT_FALSE(project_wide->scope.workspace_key);
    EXPECT_EQ(claim_from_json(with(R"("authority":"static_tool")", R"("authority":"live_source")"))->authority,
              Authority::LiveSource);
}

TEST(AgentObservationJson, RoundTripNullsAndRequiredKeys) {
    AgentObservation o;
    o.id = "obs-1";
    o.project_key = "p";
    o.workspace_key = "w";
    o.agent_id = "claude";
    o.session_id = "s";
    o.task_outcome = "done";
    o.claim = sample_claim();
    o.recorded_at = "2026-03-01T09:30:00.000Z";
    std::string const text = observation_to_json(o);
    // branch and head were never set. They still have to appear as null, because the writer does
    // not leave out keys.
    EXPECT_NE(text.find(R"("branch":null,"head":null,"recordedAt")"), std::string::npos);
    auto back = observation_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);

    std::string lacking = text;
    // The count 18 is the length of the fragment: one comma, fifteen characters for the quoted
    // name, a colon and the digit. Changing the schema version to two digits would require
    // changing both. Unlike a nullable key, this one is required.
    lacking.replace(lacking.find(R"(,"schemaVersion":4)"), 18, "");
    EXPECT_FALSE(observation_from_json(lacking));
    std::string extra = text;
    // Position 1 is just after the opening brace. The unknown key is accepted on reading and not
    // kept, so writing the result again gives the original text.
    extra.insert(1, R"("note":"x",)");
    auto read = observation_from_json(extra);
    ASSERT_TRUE(read);
    EXPECT_EQ(observation_to_json(*read), text);
}

TEST(SharedValues, IdsTimesPhasesAndTexts) {
    std::regex const id(R"(inv-[0-9a-f]{32})");
    auto a = new_id("inv");
    EXPECT_TRUE(std::regex_match(a, id)) << a;
    EXPECT_NE(a, new_id("inv"));
    // An empty prefix still leaves the dash, so the length is 1 plus 32 hex digits.
    EXPECT_EQ(new_id("").size(), 33U);
    std::regex const iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(now_iso(), iso));

    EXPECT_EQ(query_phase_from_json(R"("plan")"), QueryPhase::Plan);
    // Query phases are matched with their case, whereas the node kind below is also accepted with
    // a capital letter.
    EXPECT_FALSE(query_phase_from_json(R"("Plan")"));

    EXPECT_EQ(parse_node_kind("File"), NodeKind::File);
    EXPECT_EQ(parse_node_kind("landmine"), NodeKind::Landmine);
    // Parsing is looser than writing: this hyphenated name is read as RelatedTo, while
    // edge_kind_str gives the underscored form of a kind.
    EXPECT_EQ(parse_edge_kind("co-changes-with"), EdgeKind::RelatedTo);
    EXPECT_EQ(node_kind_str(NodeKind::AgentObservation), "agent_observation");
    EXPECT_EQ(edge_kind_str(EdgeKind::ImportsOrDependsOn), "imports_or_depends_on");

    // An unavailable provider brings one diagnostic at error level to explain itself. An
    // unsupported one brings none, since lacking a capability is not reported as a failure.
    auto unavailable = ProviderResult::unavailable("git", "x");
    ASSERT_EQ(unavailable.diagnostics.size(), 1U);
    EXPECT_EQ(unavailable.diagnostics[0].level, "error");
    EXPECT_EQ(unavailable.completion, CompletionState::Unavailable);
    EXPECT_TRUE(ProviderResult::unsupported("semantic").diagnostics.empty());

    EXPECT_EQ(make_error(ErrorClass::Storage, "x").message, "project context storage error: x");
    EXPECT_EQ(make_error(ErrorClass::Corrupt, "x").message, "project context data is corrupt: x");
    EXPECT_EQ(make_error(ErrorClass::Io, "x").message, "project context io error: x");
    EXPECT_EQ(make_error(ErrorClass::InvalidPath, "x").message, "project context received an invalid path: x");
    EXPECT_EQ(make_error(ErrorClass::Serialization, "x").message, "project context serialization error: x");
    // The timeout message is fixed and drops the detail passed in, unlike the other classes
    // checked here.
    EXPECT_EQ(make_error(ErrorClass::Timeout, "x").message, "project context deadline elapsed");
    EXPECT_EQ(provider_error("git", "x").message, "project context provider 'git' failed: x");
    EXPECT_EQ(bounded_label("  key  "), "key");
    // Labels are trimmed, and long ones are cut rather than refused: 130 characters become 120.
    EXPECT_EQ(bounded_label(std::string(130, 'e')).size(), 120U);
}

TEST(VerificationVersionToken, DurableEvidenceToken) {
    std::string const token = "pc-result-sha256:" + std::string(64, 'A');
    // Text that already has the form of a token, the prefix and 64 hex digits, passes through
    // unchanged, upper case included. Hashing it again would give a different token for the same
    // evidence.
    EXPECT_EQ(durable_evidence_token("s", token), token);
    EXPECT_FALSE(durable_evidence_token("", "ran"));
    EXPECT_FALSE(durable_evidence_token("s", "  "));
    // Overlong text is refused outright, not shortened, as are a blank text and an empty first
    // argument.
    EXPECT_FALSE(durable_evidence_token("s", std::string(201, 'x')));
    auto made = durable_evidence_token(" s ", " ran ");
    ASSERT_TRUE(made);
    // Both arguments are trimmed before hashing, so surrounding spaces do not change the token.
    // The length is 17 for the prefix plus 64 hex digits, and the first argument takes part in the
    // hash.
    EXPECT_EQ(made, durable_evidence_token("s", "ran"));
    EXPECT_EQ(made->size(), 17U + 64U);
    EXPECT_NE(made, durable_evidence_token("t", "ran"));
}

TEST(StatusRecords, DisabledStatusAndDiagnosticsJson) {
    ProjectDescriptor d{"pk", "wk", "/p", "/p", "/p/.git", "/p", true};
    // A disabled status takes its identity from the descriptor and leaves the rest at defaults.
    // The complete text is compared, so absent values must be written as null and empty lists as
    // [].
    auto text = dump_json(to_json(ProjectContextStatus::disabled(d)));
    EXPECT_EQ(text,
              R"({"projectKey":"pk","workspaceKey":"wk","projectPath":"/p","workspacePath":"/p","branch":null,)"
              R"("head":null,"isGit":true,"state":"off","lastSuccessAt":null,"indexedFiles":0,"claimCount":0,)"
              R"("coverage":{"generic":false,"syntax":false,"semantic":false,"git":false,"documentation":false,)"
              R"("recall":false,"agentObservations":false},"sources":[],"degradedSources":[],)"
              R"("usage30d":{"packetsCompiled":0,"abstentions":0,"citationsUsed":0},"lastErrorClass":null,)"
              R"("indexGeneration":0,"diskBytes":0})");

    ProviderResult semantic = ProviderResult::unavailable("semantic", "down");
    ProviderResult git;
    git.provider_id = "git";
    git.completion = CompletionState::Complete;
    // A completed provider can still carry a warning. The source stays healthy, the warning
    // becomes its message, and the secret in it must be masked before it is stored. With only an
    // info diagnostic, as tried next, there is no message.
    git.diagnostics = {ProviderDiagnostic::info("i"), ProviderDiagnostic::warn("w token=abc123secret")};
    auto git_status = SourceStatus::from_result(git, "t");
    EXPECT_TRUE(git_status.healthy);
    ASSERT_TRUE(git_status.message);
    EXPECT_EQ(git_status.message->find("abc123secret"), std::string::npos);
    git.diagnostics = {ProviderDiagnostic::info("i")};
    EXPECT_FALSE(SourceStatus::from_result(git, "t").message);
    // Only the unhealthy source is listed; git ran to completion and is left out.
    EXPECT_EQ(degraded_source_ids({SourceStatus::from_result(git, "t"), SourceStatus::from_result(semantic, "t")}),
              std::vector<std::string>{"semantic"});

    std::vector<SourceStatus> sources;
    // Three records give two entries, since a later record with the same id replaces the earlier
    // one. semantic went in first, yet git comes out first, so the list is ordered by id and not
    // by arrival.
    record_source(sources, SourceStatus::from_result(semantic, "t1"));
    record_source(sources, SourceStatus::from_result(git, "t1"));
    record_source(sources, SourceStatus::from_result(git, "t2"));
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_EQ(sources[0].id, "git");
    EXPECT_EQ(sources[0].last_run_at, "t2");
    EXPECT_EQ(sources[1].id, "semantic");

    // A blank project path cannot be identified, so the status is unavailable and names identity
    // as its last error class.
    auto unresolved = ProjectContextStatus::unresolved("  ", std::nullopt);
    EXPECT_EQ(unresolved.state, ProjectContextState::Unavailable);
    EXPECT_EQ(dump_json(to_json(unresolved)).find(R"("lastErrorClass":"identity")") != std::string::npos, true);

    CoverageStatus both;
    // With both capabilities present the higher one decides the mode; with none set the mode falls
    // back to generic.
    both.syntax = both.semantic = true;
    EXPECT_EQ(capability_mode(both), CapabilityLevel::Semantic);
    EXPECT_EQ(capability_mode(CoverageStatus{}), CapabilityLevel::Generic);
    ProjectContextDiagnostics diag;
    // Each excluded count is written as a two-element array of name and number, not as a key in an
    // object.
    diag.excluded_counts = {{"binary", 2}};
    EXPECT_EQ(dump_json(to_json(diag)),
              R"({"databasePath":"","schemaVersion":4,"projectKey":"","workspaceKey":"","jobs":[],"sources":[],)"
              R"("capabilityMode":"generic","excludedCounts":[["binary",2]],"lastCompileLatencyMs":0,)"
              R"("lastAbstention":null,"corruptionHistory":[],"diskBytes":0})");
}

}  // namespace
}  // namespace ravel::project_context
