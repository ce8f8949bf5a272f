/*
 * Checks the proofs made before a frozen review starts and the prompt built for it. The route test
 * compares a session's agent, model, effort and timeout with the stored plan node. The repository
 * tests share a small diverged git history: the snapshot check proves that writer and target have
 * not moved, and the scope step then finds their merge base, with git made to fail in some cases
 * to show that silence is reported as such. The remaining tests cover the layout of the prompt and
 * the bound on long texts in it.
 */
#include "orchestration/gates/frozen_review.h"

#include <gtest/gtest.h>

#include "orchestration/gates/review_gate_prompt.h"
#include "orchestration/store/store_fixture.h"
#include "support/failing_git.h"
#include "support/git_repo.h"

namespace ravel::orchestration::test {
namespace {

using ravel::test::GitRepo;

TEST(FrozenReviewRoute, MatchesTheSessionToTheRouteAsStored) {
    Json const node = Json::parse(
        R"({"executor": {"agentId": "claude_code", "modelId": "opus", "effort": "high"}, "timeoutMs": 60000})");
    struct Case {
        std::string name;
        Json node;
        agents::AgentId agent;
        std::optional<std::string> model, effort;
        std::uint64_t timeout;
        std::string want;
    };
    // Copies the valid node and replaces one value at a JSON pointer, so each row differs from the
    // exact match in a single respect.
    auto with = [&](char const* pointer, Json value) {
        Json n = node;
        n[Json::json_pointer(pointer)] = std::move(value);
        return n;
    };
    // The stored route is compared as written: " opus " is not trimmed, which is why its message
    // has a double space. A null or blank effort means inherit and matches only a session without
    // an effort, so "low" fails against it. A value of the wrong type, such as effort 3 or timeout
    // 1.5, is reported as an invalid route rather than as a difference.
    Case const cases[] = {
        {"exact", node, agents::AgentId::ClaudeCode, "opus", "high", 60000, "ok"},
        {"agent", node, agents::AgentId::Codex, "opus", "high", 60000,
         "Review session agent codex differs from frozen route claude_code"},
        {"model", node, agents::AgentId::ClaudeCode, "sonnet", "high", 60000,
         "Review session model differs from frozen route opus"},
        {"padded model", with("/executor/modelId", " opus "), agents::AgentId::ClaudeCode, "opus", "high", 60000,
         "Review session model differs from frozen route  opus "},
        {"inherit", with("/executor/effort", nullptr), agents::AgentId::ClaudeCode, "opus", "low", 60000,
         "Review session effort low differs from frozen route inherit"},
        {"blank effort inherits", with("/executor/effort", "  "), agents::AgentId::ClaudeCode, "opus", std::nullopt,
         60000, "ok"},
        {"numeric effort", with("/executor/effort", 3), agents::AgentId::ClaudeCode, "opus", std::nullopt, 60000,
         "Frozen review gate g has an invalid effort route"},
        {"missing effort", node, agents::AgentId::ClaudeCode, "opus", std::nullopt, 60000,
         "Review session effort inherit differs from frozen route high"},
        {"timeout", node, agents::AgentId::ClaudeCode, "opus", "high", 5,
         "Review timeout 5 differs from frozen gate timeout 60000"},
        {"bad timeout", with("/timeoutMs", 1.5), agents::AgentId::ClaudeCode, "opus", "high", 60000,
         "Frozen review gate g has no valid timeout"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_frozen_review_route(c.node, "g", c.agent, c.model, c.effort, c.timeout);
        EXPECT_EQ(r ? "ok" : r.error(), c.want);
    }
    // An object id has exactly 40 or 64 hex digits in either case. The last row has the right
    // length of 40 but ends in a letter that is no hex digit.
    for (auto [text, ok] : {std::pair{std::string(40, 'A'), true}, {std::string(64, 'f'), true},
                            {std::string(39, 'a'), false}, {std::string(41, 'a'), false},
                            {std::string(39, 'a') + "g", false}})
        EXPECT_EQ(is_full_hex_object_id(text), ok) << text;
}

// Builds a history in which both sides have moved on: base is the first commit, writer changes
// a.txt on top of it, and main adds b.txt on top of it. Neither tip contains the other, so the
// merge base differs from both.
class FrozenReviewRepoTest : public StoreFixture {
protected:
    void SetUp() override {
        // Must come first, since the project path and the temporary folder used below belong to
        // the store fixture.
        StoreFixture::SetUp();
        // Keeps the user's and the machine's git settings from changing how the commits below are
        // made.
        ravel::test::isolate_git_config();
        repo = std::make_unique<GitRepo>(project);
        repo->write("a.txt", "base\n");
        base = repo->commit_all("base");
        repo->git({"checkout", "-q", "-b", "writer"});
        repo->write("a.txt", "writer\n");
        source = repo->commit_all("writer");
        // Leaves the writer branch before the worktree is added, because git refuses to check out
        // one branch in two worktrees.
        repo->git({"checkout", "-q", "main"});
        repo->write("b.txt", "main\n");
        target = repo->commit_all("main");
        repo->git({"worktree", "add", "-q", (dir_ / "wt").string(), "writer"});
        runtime.project_path = project;
        runtime.worktree_path = (dir_ / "wt").string();
        runtime.branch = "writer";
        input.source_sha = source;
        input.target_sha = target;
        input.target_branch = "main";
    }
    std::unique_ptr<GitRepo> repo;
    std::string base, source, target;
    FrozenReviewRuntime runtime;
    OrchestrationReviewGateInput input;
};

TEST_F(FrozenReviewRepoTest, ProvesTheWriterAndTargetUnmovedAndTheOneMergeBase) {
    // The untouched input has to pass first, otherwise the failing cases below would prove nothing
    // about the value they change.
    ASSERT_TRUE(validate_frozen_review_snapshot(runtime, input));
    auto scope = resolve_private_review_git_scope(runtime, input);
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(scope->merge_base_commit, base);

    struct Case {
        std::string name;
        std::function<void(FrozenReviewRuntime&, OrchestrationReviewGateInput&)> change;
        std::string want_prefix;
    };
    // Each row changes one field of a copy. Git forbids ".." in branch names, so "a..b" fails on
    // its form before any commit matters. "Target moved" freezes the base commit although main has
    // gone one commit further.
    Case const cases[] = {
        {"other branch", [](auto& rt, auto&) { rt.branch = "elsewhere"; },
         "Frozen writer checkout moved from branch elsewhere to writer"},
        {"bad branch name", [](auto&, auto& in) { in.target_branch = "a..b"; },
         "Review target branch is not a valid branch name: a..b"},
        {"target moved", [&](auto&, auto& in) { in.target_sha = base; }, "Review target moved: frozen " + base},
        {"capital target",
         [&](auto&, auto& in) {
             // Git itself would accept capital hex digits, but the frozen id is compared as text,
             // so the same commit in capitals counts as moved. The cast is needed because toupper
             // is undefined for negative char values.
             for (char& ch : in.target_sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         "Review target moved: frozen "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = runtime;
        auto in = input;
        c.change(rt, in);
        auto r = validate_frozen_review_snapshot(rt, in);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    }
}

// A proof read git gave no answer for is named as such, never taken for an
// invalid name, a missing object or a folder that is no repository.
TEST_F(FrozenReviewRepoTest, AReadGitGaveNoAnswerForIsNamedNeverTakenForAnAnswer) {
    struct Case {
        char const* match;
        ravel::test::GitFailure how;
        std::string want_prefix;
    };
    // Each row picks one git call by part of its command line and a way for it to die. The
    // expected text names both the proof that was under way and the command that gave no answer.
    Case const cases[] = {
        {"check-ref-format --branch", ravel::test::GitFailure::Killed,
         "Cannot validate review target branch: git check-ref-format --branch main gave no answer"},
        {"rev-parse --is-inside-work-tree", ravel::test::GitFailure::OutOfMemory,
         "Cannot check the command gate cwd: git --no-replace-objects rev-parse --is-inside-work-tree gave no answer"},
        {"cat-file -e", ravel::test::GitFailure::Segfault,
         "Cannot verify review source object: git --no-replace-objects cat-file -e"},
        {"merge-base --all", ravel::test::GitFailure::Killed,
         "Cannot resolve private review merge base: git --no-replace-objects merge-base --all"},
    };
    ravel::test::FailingGit failing(dir_ / "fake");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.match);
        failing.fail(c.match, c.how);
        auto checked = validate_frozen_review_snapshot(runtime, input);
        // The scope is resolved only if the snapshot check passed, so a row may fail in either
        // step and its message still ends up here. The text "answered" can satisfy neither check
        // below, so a swallowed failure shows up.
        std::string const said = checked ? [&] {
            auto scope = resolve_private_review_git_scope(runtime, input);
            return scope ? std::string("answered") : scope.error();
        }()
                                         : checked.error();
        EXPECT_TRUE(said.starts_with(c.want_prefix)) << said;
        EXPECT_NE(said.find("gave no answer"), std::string::npos) << said;
        // The counter runs on across the rows, and the pointer difference is the row's index, so
        // the third row expects 2 + 1 = 3. That proves the broken call was really made, and made
        // once, with no retry.
        EXPECT_EQ(failing.failures(), &c - cases + 1);
    }
}

TEST_F(FrozenReviewRepoTest, PromptFencesEveryUntrustedTextAndCarriesTheNonceTwice) {
    auto run_input = start_input();
    run_input.specification = "Ship the \"build\" step";
    // The run has to exist in the store, because the prompt takes the objective, the specification
    // and the review gate from there.
    input.run_id = start(run_input).run.id;
    input.gate_id = "review";
    input.step_id = "build";
    input.attempt = 1;
    // The order is source, target, merge base; swapping two of them would still compile, as all
    // three are strings.
    PrivateReviewGitScope const scope{source, target, base};
    auto prompt = review_gate_prompt(*db, input, scope, "n0nce");
    ASSERT_TRUE(prompt) << prompt.error();
    // Counts occurrences and moves on by one character after each hit, so overlapping ones would
    // be counted too.
    auto count = [&](std::string const& needle) {
        std::size_t n = 0;
        for (auto at = prompt->find(needle); at != std::string::npos; at = prompt->find(needle, at + 1)) ++n;
        return n;
    };
    // The newlines on both sides limit the count to tags that stand on a line of their own.
    // Exactly one of each means the fenced context opens and closes once.
    EXPECT_EQ(count("\n<FROZEN_REVIEW_CONTEXT>\n"), 1u);
    EXPECT_EQ(count("\n</FROZEN_REVIEW_CONTEXT>\n"), 1u);
    EXPECT_EQ(count("RAVELTHORN_REVIEW_ATTESTATION n0nce: "), 2u);
    EXPECT_NE(prompt->find("\"mergeBaseSha\": \"" + base + "\""), std::string::npos);
    // The run's specification follows its objective and precedes the writer.
    auto const objective = prompt->find("\n  \"objective\": ");
    auto const specification = prompt->find("\n  \"specification\": \"Ship the \\\"build\\\" step\",\n");
    auto const writer = prompt->find("\n  \"writer\": ");
    // Needed before the comparisons: a missing text has the largest possible position, so
    // "objective before specification" would pass without it.
    ASSERT_NE(specification, std::string::npos) << *prompt;
    EXPECT_LT(objective, specification);
    EXPECT_LT(specification, writer);
    // The added line of the writer's change to a.txt, which shows that the diff itself is part of
    // the prompt.
    EXPECT_NE(prompt->find("+writer"), std::string::npos);
    EXPECT_NE(prompt->find("\"title\": \"Review the build\""), std::string::npos);
    EXPECT_NE(prompt->find("\"acceptanceCriteria\": []"), std::string::npos);
    EXPECT_TRUE(prompt->ends_with("Never print either attestation line earlier in the response."));

    // An unknown gate id is an error, not a prompt with an empty gate section.
    input.gate_id = "nowhere";
    EXPECT_EQ(review_gate_prompt(*db, input, scope, "n").error(), "Frozen plan has no review gate nowhere");
}

TEST(ReviewPromptBound, CountsCharactersAndMarksOnlyWhatWasCut) {
    std::string const mark(kReviewPromptTruncationMark);
    std::string const euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 4; ++i) euros += euro;
    struct Case {
        std::string text;
        std::size_t bound;
        std::string want;
    };
    // The bound counts characters, not bytes: four euro signs take 12 bytes and still fit a bound
    // of 4. The mark is added on top of the bound, so "abcde" becomes its first four letters plus
    // the mark. Text that just fits, and empty text with a bound of 0, stays unmarked.
    Case const cases[] = {
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd" + mark},
        {euros, 4, euros},
        {euros + "x", 4, euros + mark},
        {"", 0, ""},
    };
    for (auto const& c : cases) EXPECT_EQ(bounded_review_prompt_value(c.text, c.bound), c.want);
}

}  // namespace
}  // namespace ravel::orchestration::test
