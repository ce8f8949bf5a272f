/*
 * Checks that collect_guarded turns whatever a provider does into a well-formed ProviderResult: a
 * normal answer, an overrun, an exception or a job the pool does not run. The provider's work runs
 * on a TaskPool while the caller waits for at most the request's budget. ScriptedProvider lets a
 * test supply that work as a lambda, and the fixture owns the pool and shuts it down after each
 * test. The last test sends AgentProvider down the same path.
 */
#include "project_context/evidence/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/task_pool.h"

namespace ravel::project_context::evidence {
namespace {

using namespace std::chrono_literals;

// A provider whose body the test chooses.
class ScriptedProvider final : public FileEvidenceProvider {
public:
    using Body = std::function<ProviderResult(IsCancelled const&)>;
    explicit ScriptedProvider(Body body) : body_(std::move(body)) {}
    // Passes the token on to the body, so a script can poll it as a real provider would.
    ProviderResult collect(EvidenceRequest const&, IsCancelled const& cancelled) const override {
        return body_(cancelled);
    }
    // This and the other fixed answers are what the tests expect to find in results that the body
    // did not supply.
    std::string_view provider_id() const override { return "git"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Generic; }
    std::expected<void, std::string> supports(ProjectDescriptor const&) const override { return {}; }
    std::string_view provider_version() const override { return "1"; }

private:
    Body body_;
};

// Leaves capability and version at their defaults; a duration of 0 asks for the measured time.
ProviderResult complete(std::uint64_t duration) {
    ProviderResult r;
    r.provider_id = "git";
    r.completion = CompletionState::Complete;
    r.duration_ms = duration;
    return r;
}

class CollectGuardedTest : public ::testing::Test {
protected:
    TaskPool pool{TaskPool::Options{.name = "evidence"}};
    // Some tests have already shut the pool down by this point, so shutdown has to accept a second
    // call.
    void TearDown() override { pool.shutdown(); }

    ProviderResult run(ScriptedProvider::Body body, std::chrono::milliseconds budget, IsCancelled cancelled = {}) {
        EvidenceRequest request;
        request.budget = budget;
        return collect_guarded(pool, std::make_shared<ScriptedProvider>(std::move(body)), request,
                               std::move(cancelled));
    }
};

TEST_F(CollectGuardedTest, ResultsKeepTheirDurationOrGetTheMeasuredOne) {
    auto const kept = run([](auto const&) { return complete(1234); }, 5s);
    EXPECT_EQ(kept.completion, CompletionState::Complete);
    // The body returns at once, so 1234 can come just from the result itself.
    EXPECT_EQ(kept.duration_ms, 1234u);
    auto const measured = run(
        [](auto const&) {
            std::this_thread::sleep_for(30ms);
            return complete(0);
        },
        5s);
    // The body reported 0, which is replaced by the measured time, at least the 30 ms it slept.
    EXPECT_GE(measured.duration_ms, 30u);
}

TEST_F(CollectGuardedTest, AnOverrunIsUnavailableWithinTheBudgetAndTheJobSeesCancellation) {
    // The job captures these flags by reference and may still be running when run returns, so the
    // pool must be shut down before they go out of scope.
    std::atomic<bool> cancel{false};
    std::atomic<bool> stopped_early{false};
    auto const start = std::chrono::steady_clock::now();
    auto const r = run(
        [&](IsCancelled const& cancelled) {
            // Stands in for a history walk that checks the token between git runs.
            for (int i = 0; i < 500; ++i) {
                if (cancelled()) {
                    stopped_early = true;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            return complete(0);
        },
        100ms, [&] { return cancel.load(); });
    // Without cancellation the loop lasts 500 times 10 ms, or 5 s. Staying under 1 s shows that
    // the caller did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.completion, CompletionState::Unavailable);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0], (ProviderDiagnostic{"error", "provider exceeded its collection budget"}));
    // The body has not returned yet, so capability and version must come from the provider's own
    // methods.
    EXPECT_EQ(r.capability, CapabilityLevel::Generic);
    EXPECT_EQ(r.provider_version, "1");
    // The reported duration is the time spent waiting, so it cannot be less than the 100 ms
    // budget.
    EXPECT_GE(r.duration_ms, 100u);
    EXPECT_LT(r.duration_ms, 1000u);
    cancel = true;
    // The flag is read after shutdown because the test relies on shutdown waiting for the running
    // job.
    pool.shutdown();
    EXPECT_TRUE(stopped_early);
}

TEST_F(CollectGuardedTest, FaultsAndLostJobsAreContained) {
    // The return type is spelled out because a lambda that just throws would be deduced as void
    // and would not convert to Body.
    auto const panicked = run([](auto const&) -> ProviderResult { throw std::runtime_error("boom"); }, 5s);
    EXPECT_EQ(panicked.completion, CompletionState::Unavailable);
    // The diagnostic is a fixed text; the exception's own "boom" does not appear in it.
    EXPECT_EQ(panicked.diagnostics, (std::vector{ProviderDiagnostic{"error", "provider panicked and was contained"}}));
    EXPECT_EQ(panicked.provider_id, "git");
    EXPECT_EQ(panicked.provider_version, "1");

    // A pool that is gone drops the job unrun: still a well-formed result.
    pool.shutdown();
    auto const lost = run([](auto const&) { return complete(1); }, 5s);
    EXPECT_EQ(lost.completion, CompletionState::Unavailable);
    EXPECT_EQ(lost.provider_id, "git");
}

TEST_F(CollectGuardedTest, AgentProviderAnswersByItsSwitch) {
    // The true or false given to the constructor decides the outcome; request and token stay
    // empty.
    auto on = collect_guarded(pool, std::make_shared<AgentProvider>(true), {}, {});
    EXPECT_EQ(on.completion, CompletionState::Complete);
    EXPECT_EQ(on.capability, CapabilityLevel::Curated);
    EXPECT_EQ(on.diagnostics,
              (std::vector{ProviderDiagnostic::info("agent observations arrive through the report tool, not through "
                                                    "indexing")}));
    auto off = collect_guarded(pool, std::make_shared<AgentProvider>(false), {}, {});
    EXPECT_EQ(off.completion, CompletionState::Unsupported);
    EXPECT_TRUE(off.diagnostics.empty());
    // Even an empty descriptor gets this refusal, which therefore needs no project data.
    EXPECT_EQ(AgentProvider(false).supports({}).error(), "agent learning is disabled");
    EXPECT_TRUE(AgentProvider(true).supports({}));
}

}  // namespace
}  // namespace ravel::project_context::evidence
