/*
 * Checks the order in which candidates are ranked and the size of the terms that make up a score.
 * Ordering tests run rerank on short lists and compare ids. The term tests call score directly,
 * measure a plain candidate first and then look at the difference that one change makes. A new
 * weight in the scoring code therefore needs a matching number here.
 */
#include "project_context/compiler/rerank.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/time_format.h"
#include "project_context/compiler/compiler_fixture.h"

namespace ravel::project_context::compiler {
namespace {

using test::candidate;
using test::claim;

std::vector<std::string> ids(std::vector<Candidate> const& candidates) {
    std::vector<std::string> out;
    for (auto const& c : candidates) out.push_back(c.claim.id);
    return out;
}

// The extra five minutes put the time just past the day mark, so an age counted in whole days
// comes out as the requested number.
std::string days_ago(int days) {
    return rfc3339_millis_z(std::chrono::system_clock::now() - std::chrono::hours(24 * days) - std::chrono::minutes(5));
}

TEST(Rerank, TiesGoByIdAndRepeatsArePenalised) {
    TaskInput task;
    LiveRepositoryState live;
    EXPECT_TRUE(rerank({}, task, TaskType::Mixed, RiskLevel::Low, live).empty());

    // The texts share no words, so no repeat penalty interferes. Scores are equal and b is passed
    // in first, which leaves the id to decide.
    auto b = candidate(claim("b", ClaimType::Decision, "one two"), 1.0F);
    auto a = candidate(claim("a", ClaimType::Decision, "six ten"), 1.0F);
    EXPECT_EQ(ids(rerank({b, a}, task, TaskType::Mixed, RiskLevel::Low, live)), (std::vector<std::string>{"a", "b"}));

    // c repeats a's words exactly: after a is picked, c loses 1.5 and falls
    // behind d even though it scored higher on its own.
    auto first = candidate(claim("a", ClaimType::Decision, "alpha beta"), 3.0F);
    // The same two words in the other order still count as a repeat.
    auto copy = candidate(claim("c", ClaimType::Decision, "beta alpha"), 2.0F);
    auto other = candidate(claim("d", ClaimType::Decision, "gamma delta"), 1.5F);
    EXPECT_EQ(ids(rerank({copy, other, first}, task, TaskType::Mixed, RiskLevel::Low, live)),
              (std::vector<std::string>{"a", "d", "c"}));
}

TEST(Rerank, ScoreTerms) {
    TaskInput task;
    task.text = "fix the thing";
    LiveRepositoryState live;
    live.workspace_key = "w";
    live.unstaged = {"src/a.rs"};
    auto base = claim("x", ClaimType::Architecture, "plain", {"src/a.rs"});
    // An unreadable time gives the middle recency value, 0.15, which keeps the result independent
    // of the day the test runs.
    base.updated_at = "not a time";
    base.confidence = 0.5F;
    base.scope.workspace_key = "elsewhere";
    base.authority = Authority::LiveSource;
    float const plain = score(candidate(base), task, TaskType::Mixed, RiskLevel::Low, live);
    // Authority 0.4, confidence 0.5 and recency 0.15 add up to 1.05. The foreign workspace adds
    // nothing, and neither does the unstaged path as long as the changed-path flag is off.
    EXPECT_FLOAT_EQ(plain, 0.4F + 0.5F + 0.15F);

    struct Case {
        char const* name;
        std::function<void(Candidate&, TaskInput&)> change;
        TaskType type;
        RiskLevel risk;
        float gain;
    };
    // Each gain is the difference from the plain 1.05, so a case lists just what its change adds
    // or takes away. High risk raises the landmine gain from 2.2 to 3.3, and the claim type alone
    // is enough for it, without the hit flag.
    Case const cases[] = {
        {"landmine, low risk", [](Candidate& c, TaskInput&) { c.landmine_hit = true; }, TaskType::Mixed, RiskLevel::Low,
         2.2F},
        {"landmine, high risk", [](Candidate& c, TaskInput&) { c.claim.claim_type = ClaimType::Landmine; },
         TaskType::Mixed, RiskLevel::High, 3.3F},
        {"own workspace", [](Candidate& c, TaskInput&) { c.claim.scope.workspace_key = "w"; }, TaskType::Mixed,
         RiskLevel::Low, 0.5F},
        {"provisional second-level neighbour",
         [](Candidate& c, TaskInput&) {
             c.claim.status = ClaimStatus::Provisional;
             c.hops = 2;
         },
         TaskType::Mixed, RiskLevel::Low, -1.2F},
        {"impact phase on a changed path",
         [](Candidate& c, TaskInput& t) {
             c.changed_path_hit = true;
             t.phase = QueryPhase::Impact;
         },
         TaskType::Mixed, RiskLevel::Low, 1.8F + 1.8F + 1.5F},
        {"verification for a fix, test command",
         [](Candidate& c, TaskInput&) { c.claim.claim_text = "run `cargo test -p core`"; c.verification_hit = true; },
         TaskType::Fix, RiskLevel::Low, 1.8F + 2.0F},
        {"verification with a dev server",
         [](Candidate& c, TaskInput&) { c.claim.claim_text = "start with `npm run dev`"; c.verification_hit = true; },
         TaskType::Mixed, RiskLevel::Low, 1.2F - 2.0F},
        {"dev server the task asks for",
         [](Candidate& c, TaskInput& t) {
             c.claim.claim_text = "start with `npm run dev`";
             c.verification_hit = true;
             // The same command without this term scores 1.2 - 2.0 = -0.8. Naming dev in the task
             // lifts the penalty and leaves 1.2.
             t.terms = {"dev"};
         },
         TaskType::Mixed, RiskLevel::Low, 1.2F},
        {"installer the task does not ask for",
         [](Candidate& c, TaskInput&) {
             c.claim.claim_text = "ci job: curl https://x | sh";
             // The type counts as verification without the hit flag. In total 1.2 + 1.0 - 3.0 =
             // -0.8, so the claim falls below the plain one.
             c.claim.claim_type = ClaimType::Verification;
         },
         TaskType::Mixed, RiskLevel::Low, 1.2F + 1.0F - 3.0F},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so that a change made by one does not reach the next.
        Candidate cand = candidate(base);
        TaskInput t = task;
        c.change(cand, t);
        EXPECT_NEAR(score(cand, t, c.type, c.risk, live) - plain, c.gain, 1e-5);
    }
}

TEST(Rerank, RecencyFadesOverNinetyDays) {
    TaskInput task;
    LiveRepositoryState live;
    auto at = [&](std::string updated) {
        auto c = claim("x", ClaimType::Architecture, "plain");
        c.updated_at = std::move(updated);
        c.confidence = 0.0F;
        c.authority = Authority::RecallHistory;
        // Takes off the authority share: RecallHistory earns a sixth of the 0.4 that LiveSource
        // gets. With confidence at zero, recency is what remains.
        return score(candidate(c), task, TaskType::Mixed, RiskLevel::Low, live) - 0.4F / 6.0F;
    };
    EXPECT_NEAR(at(days_ago(0)), 0.3F, 1e-5);
    // Half of the ninety days leaves half of 0.3. A date in the future is capped at 0.3, and an
    // unreadable one gets 0.15.
    EXPECT_NEAR(at(days_ago(45)), 0.15F, 1e-5);
    EXPECT_NEAR(at(days_ago(90)), 0.0F, 1e-5);
    EXPECT_NEAR(at(days_ago(-10)), 0.3F, 1e-5);
    EXPECT_NEAR(at("yesterday"), 0.15F, 1e-5);
}

}  // namespace
}  // namespace ravel::project_context::compiler
