#include "project_context/tools/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/task_pool.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/manager.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools {
namespace {

namespace fs = std::filesystem;

ReportInput report_of(std::string const& arguments) {
    auto parsed = parse_json(arguments, DuplicateKeys::KeepAll);
    EXPECT_TRUE(parsed) << arguments;
    return read_report_input(*parsed).value_or(ReportInput{});
}

TEST(ReportTool, EachObservationIsAcceptedOrDiscardedWithItsReason) {
    test::TempDir dir;
    test::GitRepo repo(dir.path() / "ws");
    repo.write("src/lib.rs", "fn main() {}\n");
    std::string const head = repo.commit_all("first");
    std::string const root = repo.path().string();
    std::string const fingerprint = *fingerprint::file_fingerprint((repo.path() / "src/lib.rs").string());

    std::string const long_claim(601, 'x');
    std::string const longest_claim(600, 'y');
    std::string seventeen_paths = "[";
    for (int i = 0; i < 17; ++i) seventeen_paths += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
    seventeen_paths += "]";

    struct Row {
        std::string observation;
        char const* reason;  // nullptr: accepted
    };
    Row const rows[] = {
        {R"({"claim":"The build needs protoc on PATH."})", nullptr},
        {R"({"claim":"  The   build needs protoc on PATH. "})", "duplicate"},
        {R"({"claim":"   "})", "empty_claim"},
        {R"({})", "empty_claim"},
        {"{\"claim\":\"" + long_claim + "\"}", "claim_too_long"},
        {"{\"claim\":\"" + longest_claim + "\"}", nullptr},
        {R"({"claim":"many paths","paths":)" + seventeen_paths + "}", "unsupported_or_stale"},
        {R"({"claim":"dots","paths":["src/../../etc"]})", "path_outside_workspace"},
        {R"({"claim":"absolute","paths":["/etc/passwd"]})", "path_outside_workspace"},
        {R"({"claim":"home","paths":["~/notes"]})", "path_outside_workspace"},
        {R"({"claim":"drive","paths":["C:/x"]})", "path_outside_workspace"},
        {R"({"claim":"not yet there","paths":["src/new.rs"]})", nullptr},
        {R"({"claim":"missing evidence","evidence":[{"path":"src/gone.rs"}]})", "unsupported_or_stale"},
        {R"({"claim":"evidence at head","evidence":[{"path":"src/lib.rs","commitOrFingerprint":")" + head + "\"}]}",
         nullptr},
        {R"({"claim":"evidence at fingerprint","evidence":[{"path":"src/lib.rs","commitOrFingerprint":")" +
             fingerprint + "\"}]}",
         nullptr},
        {R"({"claim":"stale evidence","evidence":[{"path":"src/lib.rs","commitOrFingerprint":"deadbeef"}]})",
         "unsupported_or_stale"},
        {R"({"claim":"evidence without path","evidence":[{"line":3}]})", nullptr},
        // A path holding a NUL names no file, whatever stands at the part before it.
        {R"({"claim":"nul evidence","evidence":[{"path":"src/lib.rs\u0000.x"}]})", "unsupported_or_stale"},
        {R"({"claim":"nul evidence with its fingerprint","evidence":[{"path":"src/lib.rs\u0000.x","commitOrFingerprint":")" +
             fingerprint + "\"}]}",
         "unsupported_or_stale"},
        {R"({"claim":"nul path","paths":["src/lib.rs\u0000.x"]})", "path_outside_workspace"},
    };
    std::string observations = "[";
    for (std::size_t i = 0; i < std::size(rows); ++i) observations += (i ? "," : "") + rows[i].observation;
    observations += "]";
    ReportInput const input = report_of(R"({"observations":)" + observations + "}");
    ASSERT_EQ(input.observations.size(), std::size(rows));

    bridge::CapabilityScope const scope{"s1", "pkey", "wkey", root, root, "codex"};
    PreparedReport const prepared = prepare_report(input, scope);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto it = std::find_if(prepared.discarded.begin(), prepared.discarded.end(),
                               [&](DiscardedItem const& d) { return d.index == i; });
        if (!rows[i].reason) {
            EXPECT_EQ(it, prepared.discarded.end()) << rows[i].observation << " " << it->reason;
            ++accepted;
        } else {
            ASSERT_NE(it, prepared.discarded.end()) << rows[i].observation;
            EXPECT_EQ(it->reason, rows[i].reason) << rows[i].observation;
        }
    }
    ASSERT_EQ(prepared.accepted.size(), accepted);
    AgentObservation const& first = prepared.accepted[0];
    EXPECT_EQ(first.claim.claim_text, "The build needs protoc on PATH.");
    EXPECT_EQ(first.claim.status, ClaimStatus::Provisional);
    EXPECT_EQ(first.claim.authority, Authority::AgentObservation);
    EXPECT_EQ(first.head, head);
    EXPECT_EQ(first.agent_id, "codex");
    EXPECT_EQ(first.task_outcome, "partial");
    AgentObservation const& no_path = prepared.accepted.back();
    ASSERT_EQ(no_path.claim.evidence_refs.size(), 1u);
    EXPECT_EQ(no_path.claim.evidence_refs[0].source_uri, "agent_report");
    EXPECT_EQ(no_path.claim.evidence_refs[0].line_start, 3u);
    EXPECT_FALSE(no_path.claim.evidence_refs[0].path);
}

TEST(ReportTool, OnlyTwentyObservationsAreExamined) {
    std::string observations = "[";
    for (int i = 0; i < 25; ++i) observations += (i ? "," : "") + fmt::format(R"({{"claim":"fact {}"}})", i);
    ReportInput const input = report_of(R"({"observations":)" + observations + "]}");
    PreparedReport const prepared = prepare_report(input, bridge::CapabilityScope{"s", "p", "w", "", "", ""});
    EXPECT_EQ(prepared.accepted.size(), 20u);
    ASSERT_EQ(prepared.discarded.size(), 5u);
    EXPECT_EQ(prepared.discarded[0], (DiscardedItem{20, "too_many_observations"}));
}

TEST(ReportTool, ArgumentsWithAnyFaultReadAsAnEmptyReport) {
    struct Row {
        char const* arguments;
        bool readable;
    };
    Row const rows[] = {
        {R"({"observations":[{"claim":"x","evidence":[{"line":12}]}]})", true},
        {R"(["completed",[["positional claim"]]])", true},
        {R"({"observations":[{"claim":"x","evidence":[{"line":"12"}]}]})", false},
        {R"({"observations":[{"claim":"x","evidence":[{"line":-1}]}]})", false},
        {R"({"observations":[{"claim":5}]})", false},
        {R"({"observations":[{"claim":"x","claim":"y"}]})", false},
        {R"({"runtimeProofs":[{"scope":null}]})", false},
        {R"(["completed",[],[],null,[],"extra"])", false},
        {R"("text")", false},
    };
    for (auto const& row : rows) {
        auto parsed = parse_json(row.arguments, DuplicateKeys::KeepAll);
        ASSERT_TRUE(parsed) << row.arguments;
        EXPECT_EQ(read_report_input(*parsed).has_value(), row.readable) << row.arguments;
    }
}

TEST(ReportTool, KindsOutcomesAndTheBranchOfAPackedRef) {
    EXPECT_EQ(claim_type_for(std::string(" Landmine ")), ClaimType::Landmine);
    EXPECT_EQ(claim_type_for(std::string("structure")), ClaimType::Observation);
    EXPECT_EQ(claim_type_for(std::nullopt), ClaimType::Observation);
    EXPECT_EQ(normalize_outcome("Completed"), "completed");
    EXPECT_EQ(normalize_outcome("done"), "partial");
    EXPECT_EQ(normalize_outcome(""), "partial");

    test::TempDir dir;
    fs::create_directories(dir.path() / ".git");
    std::ofstream(dir.path() / ".git" / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(dir.path() / ".git" / "packed-refs") << "# pack-refs with: peeled\nabc123 refs/heads/main\n";
    RepoIdentity const packed = repo_identity(dir.path().string());
    EXPECT_EQ(packed.branch, "main");
    EXPECT_EQ(packed.head, "abc123");
    std::ofstream(dir.path() / ".git" / "HEAD", std::ios::trunc) << "def456\n";
    RepoIdentity const detached = repo_identity(dir.path().string());
    EXPECT_FALSE(detached.branch);
    EXPECT_EQ(detached.head, "def456");
}

TEST(ReportTool, ProofsAreVerifiedOnlyByCapturedEvidenceAndOnlyOnce) {
    VerificationCaptures captures;
    auto ticket = captures.begin_verification_capture("s1", "call-1", "wkey");
    ASSERT_TRUE(ticket);
    VerificationCheckout const checkout{VerificationCheckoutIdentity{"pkey", "wkey", "pkg", "h"}, "abc", "main", "d",
                                        1, VerificationVersion::git("abc", "main", false, 0, 1)};
    ASSERT_TRUE(captures.complete_verification_capture(*ticket, *verification_command("cargo test"),
                                                       VerificationOutcome::Pass, checkout));
    bridge::CapabilityScope const scope{"s1", "pkey", "wkey", "/p", "/p", "codex"};
    std::vector<RuntimeProofInput> const proofs = {
        {"cargo test", "passed", "all", "call-1"},
        {"cargo test", "passed", "all", "call-1"},      // the evidence is used up
        {"cargo test", "unavailable", "", "call-1"},    // never verified
        {"cargo test", "PASSED", "", "call-1"},         // not an outcome: skipped
        {" cargo test ", " passed", "", std::nullopt},  // not an outcome: skipped
        {"  ", "passed", "", std::nullopt},             // no command: skipped
        {"make test", "failed", "  unit ", std::nullopt},
    };
    ClassifiedProofs const classified = classify_proofs(proofs, scope, &captures);
    ASSERT_EQ(classified.verified.size(), 1u);
    EXPECT_EQ(classified.verified[0].proof.command_or_check, "cargo test");
    EXPECT_EQ(classified.verified[0].proof.scope, "pkg");
    EXPECT_EQ(classified.verified[0].proof.evidence_ref, durable_evidence_token("s1", "call-1"));
    ASSERT_EQ(classified.provisional.size(), 3u);
    EXPECT_EQ(classified.provisional[2].proof.command_or_check, "make test");
    EXPECT_EQ(classified.provisional[2].proof.scope, "unit");
    EXPECT_FALSE(classified.provisional[0].proof.evidence_ref);
}

TEST(ReportTool, AnswersWithoutAManager) {
    TaskPool pool(TaskPool::Options{.name = "report"});
    Json const out = handle_report_for(nullptr, ReportInput{}, bridge::CapabilityScope{}, pool);
    EXPECT_EQ(dump_json(out),
              R"({"status":"unavailable","acceptedObservationIds":[],"discarded":[],"verifiedProofIds":[],"provisionalProofIds":[]})");
    pool.shutdown();
}

TEST(ReportTool, AcceptedObservationsWaitForTheNextEnrichmentPass) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "ws");
    std::string const root = (dir.path() / "ws").string();
    ProjectContextConfig config;
    config.enabled = true;
    config.ai_enrichment_enabled = true;
    auto manager =
        std::make_shared<ProjectContextManager>([&config]() -> std::optional<ProjectContextConfig> { return config; });
    TaskPool pool(TaskPool::Options{.name = "report"});
    bridge::CapabilityScope const scope{"s1", "", "wkey", root, root, "codex"};
    auto const input = report_of(R"({"observations":[{"claim":"The build needs protoc on PATH."},{"claim":" "}]})");

    Json const out = handle_report_for(manager, input, scope, pool);
    ASSERT_EQ(out["acceptedObservationIds"].size(), 1U) << dump_json(out);
    auto const pending = manager->pending_ai_observations("wkey");
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0].claim_text, "The build needs protoc on PATH.");

    // With AI enrichment off nothing waits for it.
    config.ai_enrichment_enabled = false;
    manager->invalidate_config_cache();
    auto const other = report_of(R"({"observations":[{"claim":"Tests need a local database."}]})");
    ASSERT_EQ(handle_report_for(manager, other, scope, pool)["acceptedObservationIds"].size(), 1U);
    EXPECT_EQ(manager->pending_ai_observations("wkey").size(), 1U);
    manager->shut_down();
    pool.shutdown();
}

}  // namespace
}  // namespace ravel::project_context::tools
