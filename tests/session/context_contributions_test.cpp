/*
 * Checks how the optional pieces of context placed around a prompt become contributions with a
 * status, a text and citations. The small converters come first: plain text, a recall-enriched
 * prompt and the outcomes of a compile. The later tests run build_contributions with its features
 * off, and the documentation step against a real file on disk. Throughout, having nothing to say
 * is reported as Abstained, which is kept apart from Unavailable for a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app_state/app_state.h"
#include "project_context/manager.h"
#include "session/context_contributions.h"
#include "session/prompt_scope.h"
#include "settings/app_settings.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

namespace pc = project_context;

TEST(ContextContributions, TextContributionAbstainsForBlankText) {
    auto ready = pc::text_contribution(pc::ContextFeature::Documentation, std::string(" brief "), {"a"});
    EXPECT_EQ(ready.status, pc::ContributionStatus::Ready);
    EXPECT_EQ(ready.text, " brief ");  // not trimmed
    EXPECT_EQ(ready.priority, 2);
    EXPECT_EQ(ready.generated_at.size(), 24u);  // 2026-01-01T00:00:00.000Z
    // A missing text and one made only of whitespace must take the same path, so both are run
    // through identical checks.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
        auto empty = pc::text_contribution(pc::ContextFeature::ProjectContext, blank, {"ignored"});
        EXPECT_EQ(empty.status, pc::ContributionStatus::Abstained);
        EXPECT_TRUE(empty.text.empty());
        // The citation passed in is dropped, because without text there is nothing for it to
        // support.
        EXPECT_TRUE(empty.citation_ids.empty());
        EXPECT_EQ(empty.priority, 0);
    }
}

// The brief is found by position: the enriched string must end with the exact prompt, and whatever
// stands before it is the brief.
TEST(ContextContributions, RecallBriefIsWhatStandsBeforeThePrompt) {
    struct Case {
        std::string enriched;
        pc::ContributionStatus status;
        std::string text;
    };
    std::string const prompt = "Fix the login bug";
    // With "## Recall\n- note\n\n" in front, the trailing blank lines are cut and "## Recall\n-
    // note" remains. "brief" directly against the prompt shows that no separator is required.
    // Adding " (rewritten)" means the prompt is no longer the ending, so the result is Abstained,
    // and so is a prefix of only newlines.
    Case const cases[] = {
        {prompt, pc::ContributionStatus::Abstained, ""},
        {"## Recall\n- note\n\n" + prompt, pc::ContributionStatus::Ready, "## Recall\n- note"},
        {"brief" + prompt, pc::ContributionStatus::Ready, "brief"},
        {"## Recall\n\n" + prompt + " (rewritten)", pc::ContributionStatus::Abstained, ""},
        {"\n\n" + prompt, pc::ContributionStatus::Abstained, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.enriched);
        auto got = recall_contribution(c.enriched, prompt);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.text, c.text);
        // The feature is set even when abstaining, so a caller can still tell which source had
        // nothing.
        EXPECT_EQ(got.feature, pc::ContextFeature::Recall);
    }
}

TEST(ContextContributions, CompileOutcomesBecomeProjectContextContributions) {
    // The second citation has nothing but an id, which shows that the id list does not depend on a
    // path or a line. Order is kept: c1, then c2.
    pc::CompiledPacket packet{"facts", {pc::Citation{"c1", "a.rs", {}, 3, {}}, pc::Citation{"c2", {}, {}, {}, {}}}};
    auto compiled = contribution_from_compile(packet);
    EXPECT_EQ(compiled.contribution.status, pc::ContributionStatus::Ready);
    EXPECT_EQ(compiled.contribution.citation_ids, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(compiled.citations.size(), 2u);
    EXPECT_EQ(contribution_from_compile(pc::CompileAbstained{"no_coverage"}).contribution.status,
              pc::ContributionStatus::Abstained);
    // A compile failure must not look like a lack of coverage, so it maps to Unavailable while
    // "no_coverage" above maps to Abstained.
    auto failed = contribution_from_compile(pc::CompileUnavailable{pc::ErrorClass::Panic});
    EXPECT_EQ(failed.contribution.status, pc::ContributionStatus::Unavailable);
    EXPECT_TRUE(failed.citations.empty());
}

TEST(ContextContributions, EverythingOffLeavesThePromptAlone) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "project");
    AppState state(nullptr);
    // Project context takes its configuration from this callback, here a default one, while recall
    // and documentation are switched off through AppSettings below.
    state.project_context_manager = std::make_shared<pc::ProjectContextManager>(
        []() -> std::optional<ProjectContextConfig> { return ProjectContextConfig{}; });
    AppSettings settings;
    settings.recall.enabled = false;
    settings.documentation_enabled = false;
    SessionInfo info;
    info.id = "s1";
    info.project_path = (dir / "project").string();
    auto out = build_contributions(state, PromptScope::from_session(info), "hello", settings);
    EXPECT_EQ(out.project_context.contribution.status, pc::ContributionStatus::Abstained);
    EXPECT_EQ(out.recall.status, pc::ContributionStatus::Abstained);
    EXPECT_EQ(out.documentation.status, pc::ContributionStatus::Abstained);
    // Each slot keeps its own feature label although nothing was contributed.
    EXPECT_EQ(out.project_context.contribution.feature, pc::ContextFeature::ProjectContext);
    EXPECT_EQ(out.documentation.feature, pc::ContextFeature::Documentation);
}

TEST(ContextContributions, DocumentationFallsBackToTheCatalogueAndKeepsItsDeadline) {
    test::TempDir dir;
    auto const doc = dir / "project" / "docs" / "documentation" / "coding" / "setup.md";
    test::write_text(doc,
                     "---\nschema_version: 1\nid: setup\ntitle: Setup guide\ncategory: coding\n"
                     "created_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n\n# Setup guide\n\n"
                     "Install the toolchain.\n");
    std::string const project = (dir / "project").string();
    // The deadline is an absolute steady_clock time. Thirty seconds leaves ample room, so the
    // lookups below are not cut short by a slow machine.
    auto const later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A query that matches nothing falls back to the catalogue notice.
    auto catalogue = documentation_brief(project, "zzz", true, 12000, later);
    ASSERT_TRUE(catalogue);
    EXPECT_TRUE(catalogue->starts_with("<project_documentation_catalogue>")) << *catalogue;
    // The entry is built from the front matter's id and title, and the path is given relative to
    // docs/documentation.
    EXPECT_NE(catalogue->find("[setup] Setup guide \u2014 coding/setup.md"), std::string::npos);
    // "toolchain" occurs only in the body, not in the title or id, so this match depends on the
    // document's text. The closing bracket in the expected tag tells it apart from the catalogue's
    // longer tag.
    auto brief = documentation_brief(project, "toolchain", true, 12000, later);
    ASSERT_TRUE(brief);
    EXPECT_TRUE(brief->starts_with("<project_documentation>")) << *brief;
    // Past its deadline the documentation step gives nothing.
    auto late = documentation_contribution(project, "toolchain", DocumentationContextSettings{},
                                           std::chrono::steady_clock::now() - std::chrono::seconds(1));
    // The same project and query produced a brief just above, so the expired deadline is what
    // makes this one abstain.
    EXPECT_EQ(late.status, pc::ContributionStatus::Abstained);
    // This deadline is still ahead, so the leading false in the settings has to be what turns the
    // step off.
    auto off = documentation_contribution(project, "toolchain", DocumentationContextSettings{false, true, 12000}, later);
    EXPECT_EQ(off.status, pc::ContributionStatus::Abstained);
}

}  // namespace
}  // namespace ravel::session
