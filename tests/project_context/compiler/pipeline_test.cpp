/*
 * Runs the path from a task text to a compiled packet or a named reason for giving none, on a real
 * database in a temporary directory. The Pipeline fixture holds the session, live state, settings
 * and store that compile_context takes, and the tests change one of them between calls to reach
 * the next outcome. State therefore builds up within a test: claims stored for one call are still
 * there for the next. The last two tests stand apart from the fixture, one on the comparison of
 * evidence with the working copy and one on ContextPacketCompiler, which takes everything in a
 * single request.
 */
#include "project_context/compiler/pipeline.h"

#include <gtest/gtest.h>

#include "project_context/compiler/compiler_fixture.h"
#include "project_context/storage/database.h"
#include "project_context/storage/recovery.h"
#include "support/temp_dir.h"

namespace ravel::project_context::compiler {
namespace {

using test::candidate;
using test::claim;

// Project p and workspace w match the scope that the claim builder writes, so stored claims belong
// to this session's project. A failed ASSERT in SetUp keeps the test body from running with a null
// db_.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = storage::PcDatabase::open(dir_ / "s.sqlite3");
        ASSERT_TRUE(opened);
        db_ = *opened;
        config_.enabled = true;
        session_.session_id = "s1";
        session_.agent_id = "codex";
        session_.project_path = "/repo";
        session_.workspace_path = "/repo";
        live_.project_key = "p";
        live_.workspace_key = "w";
        live_.branch = "main";
        live_.head = "abc";
        live_.incomplete = false;
    }

    CompileResult compile(std::string const& text, CompileBudget budget = {}) {
        return compile_context(extract_task_input(text), session_, live_, budget, *db_, config_);
    }
    // Takes a prepared task, for tests that set a field such as the phase after the text has been
    // parsed.
    CompileResult compile(TaskInput const& task, CompileBudget budget = {}) {
        return compile_context(task, session_, live_, budget, *db_, config_);
    }

    // Folds the three kinds of result into one string. A failed comparison then prints the actual
    // reason, where std::get on the wrong alternative would throw.
    static std::string reason(CompileResult const& result) {
        if (auto const* abstained = std::get_if<CompileAbstained>(&result)) return abstained->reason;
        if (std::holds_alternative<CompiledPacket>(result)) return "compiled";
        return "unavailable";
    }

    // Declared before db_, so members are destroyed in the order that releases the store handle
    // first and the directory after it.
    ravel::test::TempDir dir_;
    std::shared_ptr<storage::PcDatabase> db_;
    ProjectContextConfig config_;
    SessionContext session_;
    LiveRepositoryState live_;
};

// Several calls meet two conditions at once, and the reason returned shows which check comes
// first.
TEST_F(Pipeline, EarlyAbstentions) {
    ASSERT_GT(db_->bump_index_generation(), 0);
    live_.dirty_generation = 9;
    config_.enabled = false;
    // The text is blank too, but disabled wins over empty_task. The metrics still carry both
    // generations, and the task type stays Mixed for a text that mentions nothing.
    auto const disabled = compile("   ");
    EXPECT_EQ(reason(disabled), "disabled");
    auto const& metrics = std::get<CompileAbstained>(disabled).metrics;
    EXPECT_EQ(metrics.index_generation, 1U);
    EXPECT_EQ(metrics.live_state_generation, 9U);
    EXPECT_EQ(metrics.task_type, TaskType::Mixed);

    config_.enabled = true;
    // A blank path counts as no scope. The blank task is reported before it, and a real task then
    // reveals scope_unresolved.
    session_.project_path = " ";
    EXPECT_EQ(reason(compile("  \n")), "empty_task");
    EXPECT_EQ(reason(compile("fix the auth flow")), "scope_unresolved");
    session_.project_path = "/repo";
    // With no time at all, the run stops with zero candidates, yet the task has already been
    // classified as Security.
    auto const late = compile("fix the auth flow", CompileBudget{8000, 12000, std::chrono::nanoseconds(0)});
    EXPECT_EQ(reason(late), "deadline");
    EXPECT_EQ(std::get<CompileAbstained>(late).metrics.candidate_count, 0U);
    EXPECT_EQ(std::get<CompileAbstained>(late).metrics.task_type, TaskType::Security);
    // Same task with the default budget: the store holds no claims, so the search ends in
    // no_coverage.
    EXPECT_EQ(reason(compile("fix the auth flow")), "no_coverage");
}

TEST_F(Pipeline, CompilesACitedPacketWithItsFreshness) {
    auto rule = claim("rule-1", ClaimType::Constraint, "session tokens are rotated on every login", {"src/auth/session.rs"});
    rule.authority = Authority::LiveSource;
    auto note = claim("note-1", ClaimType::Decision, "the auth flow goes through one broker", {"src/auth/broker.rs"});
    ASSERT_TRUE(db_->upsert_claims({rule, note}));
    ASSERT_GT(db_->bump_index_generation(), 0);
    // Equal to the store's generation after one bump. This equality is what makes the packet
    // current; the 0 set further down makes it stale.
    live_.index_generation = 1;

    auto const result = compile("change src/auth/session.rs in the auth flow");
    ASSERT_EQ(reason(result), "compiled");
    auto const& packet = std::get<CompiledPacket>(result);
    EXPECT_EQ(packet.status, "current");
    EXPECT_NE(packet.text.find("[pc-rule-1]"), std::string::npos);
    EXPECT_NE(packet.text.find("MUST FOLLOW"), std::string::npos);
    EXPECT_EQ(packet.metrics.citation_count, packet.citations.size());
    // The builder gives both claims the same evidence source type, and the list names it once.
    EXPECT_EQ(packet.metrics.sources, (std::vector<std::string>{"static_tool"}));
    EXPECT_GE(packet.metrics.candidate_count, packet.metrics.selected_count);
    // Four characters count as one token, rounded up: 401 characters give 404 / 4 = 101.
    EXPECT_EQ(packet.metrics.estimated_tokens, (packet.metrics.injected_chars + 3) / 4);

    live_.index_generation = 0;
    EXPECT_EQ(std::get<CompiledPacket>(compile("change src/auth/session.rs")).status, "stale");
    // The index generation is still behind, so both conditions hold, and partial takes precedence
    // over stale.
    live_.incomplete = true;
    EXPECT_EQ(std::get<CompiledPacket>(compile("change src/auth/session.rs")).status, "partial");
}

TEST_F(Pipeline, LiveChangesDropOrMarkContradictedClaims) {
    ASSERT_TRUE(db_->upsert_claims({claim("edit-1", ClaimType::Decision, "parser keeps one token of lookahead",
                                          {"src/parser.rs"})}));
    // The claim's evidence file is now changed and the live state has no fingerprint for it, so
    // nothing shows that the claim still holds.
    live_.unstaged = {"src/parser.rs"};
    TaskInput task = extract_task_input("rework src/parser.rs lookahead");
    auto const dropped = compile(task);
    EXPECT_EQ(reason(dropped), "all_stale_or_conflicted");
    EXPECT_EQ(std::get<CompileAbstained>(dropped).metrics.stale_excluded, 1U);

    // The Impact phase keeps contradicted claims and marks them. The stored claim has no
    // invalidated_by entry, so the stale marker comes from the live comparison alone.
    task.phase = QueryPhase::Impact;
    auto const marked = compile(task);
    ASSERT_EQ(reason(marked), "compiled");
    EXPECT_NE(std::get<CompiledPacket>(marked).text.find("[pc-edit-1] (stale)"), std::string::npos);
}

TEST_F(Pipeline, GateOutcomesChooseTheReason) {
    // The only candidate for this path is conflicted, so the exclusions account for everything
    // that was found.
    auto disputed = claim("d", ClaimType::Decision, "parser keeps two tokens", {"src/parser.rs"});
    disputed.status = ClaimStatus::Conflicted;
    ASSERT_TRUE(db_->upsert_claims({disputed}));
    auto const conflicted = compile("rework src/parser.rs");
    EXPECT_EQ(reason(conflicted), "all_stale_or_conflicted");
    EXPECT_EQ(std::get<CompileAbstained>(conflicted).metrics.conflict_excluded, 1U);

    // A general phrase that would fit any project. It is verified and on the right path, but not
    // worth the space it would take.
    ASSERT_TRUE(db_->upsert_claims({claim("g", ClaimType::Decision, "write clean maintainable code", {"src/lexer.rs"})}));
    auto const platitude = compile("rework src/lexer.rs");
    // The disputed claim of the same folder comes along: one of two was
    // turned away as conflicted, fewer than were offered.
    EXPECT_EQ(reason(platitude), "value_below_cost");
    EXPECT_EQ(std::get<CompileAbstained>(platitude).metrics.candidate_count, 2U);
    EXPECT_EQ(std::get<CompileAbstained>(platitude).metrics.conflict_excluded, 1U);
}

TEST(LiveContradiction, EvidenceAndScopeAgainstTheWorkingCopy) {
    struct Case {
        char const* name;
        std::optional<std::string> evidence_hash;
        std::map<std::string, std::string> fingerprints;
        std::vector<std::string> changed;
        bool contradicted;
    };
    // The claim's evidence is src/a.rs throughout. A change to that file contradicts it unless the
    // live hash equals the evidence hash, as h1 does in the third case; changes to other files do
    // not matter.
    Case const cases[] = {
        {"untouched", std::nullopt, {}, {}, false},
        {"changed without fingerprints", std::nullopt, {}, {"src/a.rs"}, true},
        {"same content as the live file", "h1", {{"src/a.rs", "h1"}}, {"src/a.rs"}, false},
        {"different content", "h0", {{"src/a.rs", "h1"}}, {"src/a.rs"}, true},
        {"other files changed", std::nullopt, {{"src/b.rs", "h2"}}, {"src/b.rs"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = claim("x", ClaimType::Decision, "fact", {"src/a.rs"});
        cl.evidence_refs.front().content_hash = c.evidence_hash;
        // Keeps the claim's own fingerprint in step with the evidence hash. The builder's fp-x
        // would match no live hash.
        cl.source_fingerprint = c.evidence_hash.value_or("");
        LiveRepositoryState live;
        live.fingerprints = c.fingerprints;
        live.unstaged = c.changed;
        EXPECT_EQ(contradicts_live(candidate(cl), live), c.contradicted);
    }
    LiveRepositoryState quiet;
    // Returns the kept candidates and the number removed. With no changed files, nothing is
    // removed.
    auto [kept, removed] = drop_superseded({candidate(claim("y", ClaimType::Decision, "fact", {"a"}))}, quiet);
    EXPECT_EQ(kept.size(), 1U);
    EXPECT_EQ(removed, 0U);
}

}  // namespace
}  // namespace ravel::project_context::compiler

namespace ravel::project_context::compiler {
namespace {

TEST(PacketCompiler, CompilesTheGivenTaskOnTheAttachedStore) {
    ravel::test::TempDir dir;
    auto opened = storage::PcDatabase::open(dir / "s.sqlite3");
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->stamp_project_key("p"));
    ASSERT_TRUE((*opened)->upsert_claims({test::claim("q-1", ClaimType::Decision, "the queue drains on shutdown",
                                                      {"src/queue.rs"})}));
    auto store = std::make_shared<storage::StoreHandle>();
    store->database = *opened;

    CompileRequest request;
    request.descriptor.project_key = "p";
    request.descriptor.workspace_key = "w";
    request.descriptor.project_path = (dir / "repo").string();
    request.descriptor.workspace_path = request.descriptor.project_path;
    // The project folder has to exist on disk, since the request names it as both project and
    // workspace.
    std::filesystem::create_directories(request.descriptor.project_path);
    request.config.enabled = true;
    request.store = store;
    request.deadline = std::chrono::milliseconds(2000);
    request.prompt.session_id = "s1";
    request.prompt.agent_name = "codex";
    request.prompt.project_path = request.descriptor.project_path;
    request.prompt.prompt = "tell me something";

    ContextPacketCompiler compiler;
    // The prompt alone names nothing the store knows.
    EXPECT_FALSE(std::holds_alternative<CompiledPacket>(compiler.compile(request)));

    // The prompt text stays "tell me something", so the claim can be found only if the attached
    // task is used in place of the prompt.
    auto task = std::make_shared<TaskInput>(extract_task_input("what happens in src/queue.rs"));
    task->phase = QueryPhase::Lookup;
    request.prompt.task = task;
    auto const result = compiler.compile(request);
    ASSERT_TRUE(std::holds_alternative<CompiledPacket>(result));
    EXPECT_NE(std::get<CompiledPacket>(result).text.find("[pc-q-1]"), std::string::npos);
}

}  // namespace
}  // namespace ravel::project_context::compiler
