/*
 * Builds the provider list from a configuration, checks its order and fixed properties, then asks
 * some providers whether they support a plain directory. After that, every provider runs through
 * collect_guarded on a task pool with the same request. The completion states are gathered in list
 * order and compared at the end, so the order of the list matters throughout.
 */
#include "project_context/evidence/providers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/task_pool.h"
#include "settings/project_context_config.h"
#include "support/temp_dir.h"

namespace ravel::project_context::evidence {
namespace {

TEST(ProviderList, FixedOrderSwitchesAndGuardedCollection) {
    ProjectContextConfig config;
    // Makes the provider at index 5 refuse below with "agent learning is disabled".
    config.agent_learning_enabled = false;
    auto const providers = build_providers(config, false, true);
    struct Row {
        char const* id;
        CapabilityLevel capability;
    };
    std::vector<Row> const expected = {{"generic", CapabilityLevel::Generic},   {"build", CapabilityLevel::Generic},
                                       {"git", CapabilityLevel::Generic},       {"documentation", CapabilityLevel::Curated},
                                       {"recall", CapabilityLevel::Curated},    {"agent", CapabilityLevel::Curated},
                                       {"syntax", CapabilityLevel::Syntax},     {"semantic", CapabilityLevel::Semantic}};
    // Stops the test on a size mismatch, since the loop and the fixed indexes below would read
    // past a shorter list.
    ASSERT_EQ(providers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(providers[i]->provider_id(), expected[i].id);
        EXPECT_EQ(providers[i]->capability(), expected[i].capability);
        EXPECT_EQ(providers[i]->provider_version(), "1");
    }

    test::TempDir dir;
    // An empty directory without a repository, which is why the git provider refuses it.
    std::filesystem::create_directories(dir / "plain");
    EvidenceRequest request;
    request.descriptor.project_key = "p";
    request.descriptor.workspace_key = "w";
    request.descriptor.project_path = request.descriptor.workspace_path = (dir / "plain").string();
    EXPECT_EQ(providers[2]->supports(request.descriptor).error(), "project is not a git repository");
    EXPECT_EQ(providers[3]->supports(request.descriptor).error(), "documentation feature is disabled");
    // Support does not promise evidence: this provider accepts the project, yet its collection
    // below ends as Unsupported.
    EXPECT_TRUE(providers[4]->supports(request.descriptor));
    EXPECT_EQ(providers[5]->supports(request.descriptor).error(), "agent learning is disabled");
    EXPECT_EQ(providers[6]->supports(request.descriptor).error(),
              "no syntax parser registry or parse artifact is present");

    // Every provider answers a well-formed result through the guarded
    // collection, whether or not it applies.
    TaskPool pool{TaskPool::Options{.name = "evidence"}};
    std::vector<CompletionState> completions;
    for (auto const& provider : providers) {
        // The token does not cancel, so no outcome here is caused by the caller.
        auto const result = collect_guarded(pool, provider, request, [] { return false; });
        EXPECT_EQ(result.provider_id, provider->provider_id());
        completions.push_back(result.completion);
        // The provider itself reports version "1", but its result keeps the empty version it was
        // returned with.
        if (provider->provider_id() == "git") EXPECT_TRUE(result.provider_version.empty());
        if (provider->provider_id() == "documentation") {
            EXPECT_EQ(result.capability, CapabilityLevel::Curated);
            EXPECT_EQ(result.provider_version, "1");
            EXPECT_TRUE(result.diagnostics.empty());
        }
    }
    using C = CompletionState;
    // States follow the list order; "build", at index 1, is the one that completes on an empty
    // directory.
    EXPECT_EQ(completions, (std::vector<C>{C::Unsupported, C::Complete, C::Unsupported, C::Unsupported,
                                           C::Unsupported, C::Unsupported, C::Unsupported, C::Unsupported}));
}

}  // namespace
}  // namespace ravel::project_context::evidence
