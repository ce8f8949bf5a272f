/*
 * Exercises compose_with_budgets_observed(), which puts the texts of several features in front of
 * the user's prompt. Contributions are taken by priority, lose bullets that were seen before, must
 * fit their own and the combined budget, and are joined by blank lines with the prompt last. The
 * result also reports what was included, with its ids and sizes.
 */
#include "project_context/context_composer.h"

#include <gtest/gtest.h>

namespace ravel::project_context {
namespace {

// Sets the priority from the feature, so the order in the output does not depend on the order in
// which a test lists its contributions.
ContextContribution ready(ContextFeature feature, std::string text, std::vector<std::string> ids = {}) {
    ContextContribution c = text_contribution(feature, std::move(text), std::move(ids));
    c.priority = context_feature_priority(feature);
    return c;
}

TEST(ContextComposer, KeptTextsGoInPriorityOrderBeforeThePrompt) {
    // Listed in the reverse of the expected order, with an unavailable contribution that must
    // leave neither text nor a blank line.
    auto composed = compose_with_budgets_observed(
        "the prompt",
        {ready(ContextFeature::Documentation, "docs"), ready(ContextFeature::Recall, "notes"),
         ready(ContextFeature::ProjectContext, "packet", {"c1", "c2"}),
         empty_contribution(ContextFeature::Recall, ContributionStatus::Unavailable)},
        {});
    EXPECT_EQ(composed.text, "packet\n\nnotes\n\ndocs\n\nthe prompt");
    ASSERT_EQ(composed.included.size(), 3u);
    EXPECT_EQ(composed.included[0].first, ContextFeature::ProjectContext);
    EXPECT_EQ(composed.included[0].second, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(composed.sizes[0].second, 6u);

    // Nothing kept: the prompt alone, unchanged.
    auto bare = compose_with_budgets_observed("  /compact  ", {ready(ContextFeature::Recall, "   ")}, {});
    EXPECT_EQ(bare.text, "  /compact  ");
    EXPECT_TRUE(bare.included.empty());
}

TEST(ContextComposer, RepeatsAndBudgets) {
    struct Case {
        char const* name;
        std::vector<ContextContribution> contributions;
        CompositionBudgets budgets;
        std::string text;
    };
    // One character over the recall budget of 29. The text is dropped whole, not cut to fit.
    std::string const long_recall(30, 'r');
    // In the combined case 5 of 10 are used, 6 more would make 11, and the later 4 still fit at 9,
    // so a text that is too big does not end the walk. The joined result is 11 characters long,
    // which shows that the blank line between texts is not counted.
    Case const cases[] = {
        {"a bullet kept before is not repeated",
         {ready(ContextFeature::ProjectContext, "- uses   ninja\n- tests in tests/"),
          ready(ContextFeature::Recall, "Notes:\n- uses ninja\n- new fact")},
         {},
         "- uses   ninja\n- tests in tests/\n\nNotes:\n- new fact\n\nP"},
        {"a text equal to one kept before is dropped",
         {ready(ContextFeature::ProjectContext, "same"), ready(ContextFeature::Recall, "same")},
         {},
         "same\n\nP"},
        {"over its own budget the whole text goes",
         {ready(ContextFeature::Recall, long_recall), ready(ContextFeature::Documentation, "docs")},
         {.combined = 100, .recall = 29},
         "docs\n\nP"},
        {"what no longer fits the combined budget is left out",
         {ready(ContextFeature::ProjectContext, "12345"), ready(ContextFeature::Recall, "123456"),
          ready(ContextFeature::Documentation, "1234")},
         {.combined = 10},
         "12345\n\n1234\n\nP"},
        {"characters, not bytes, count",
         {ready(ContextFeature::Recall, "\xc3\xa9\xc3\xa9\xc3\xa9")},
         {.combined = 3},
         "\xc3\xa9\xc3\xa9\xc3\xa9\n\nP"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compose_with_budgets_observed("P", c.contributions, c.budgets).text, c.text);
    }
}

TEST(ContextComposer, WordsKeysAndSkippedTextsStillCount) {
    struct Case {
        char const* name;
        std::vector<ContextContribution> contributions;
        CompositionBudgets budgets;
        std::string text;
    };
    // Longer than the recall budget of 10, so its text is dropped, but the bullet in front of it
    // has already been noted and is removed from the documentation text as well.
    std::string const too_long(20, 'x');
    // A text is skipped by ids only when all of its ids were delivered before: "packet two" brings
    // just c2, which "packet one" already had. Bullets are compared by their words, so spacing,
    // case and punctuation do not matter, and the first copy is the one that stays.
    Case const cases[] = {
        {"spacing, punctuation and case do not make a bullet new",
         {ready(ContextFeature::ProjectContext, "- Uses Ninja."), ready(ContextFeature::Recall, "intro\n  - uses, ninja\nend")},
         {},
         "- Uses Ninja.\n\nintro\nend\n\nP"},
        {"a bullet repeated inside one text keeps its first line",
         {ready(ContextFeature::Recall, "- a fact\r\n- A FACT\n- other")},
         {},
         "- a fact\n- other\n\nP"},
        {"every key already delivered skips the text",
         {ready(ContextFeature::ProjectContext, "packet one", {"c1", "c2"}),
          ready(ContextFeature::ProjectContext, "packet two", {"c2"})},
         {},
         "packet one\n\nP"},
        {"a bullet of a dropped text still suppresses later copies",
         {ready(ContextFeature::Recall, "- shared line\n" + too_long), ready(ContextFeature::Documentation, "- shared line\n- own")},
         {.combined = 100, .recall = 10},
         "- own\n\nP"},
        {"a combined budget of zero sends the prompt alone",
         {ready(ContextFeature::Recall, "notes")},
         {.combined = 0},
         "P"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compose_with_budgets_observed("P", c.contributions, c.budgets).text, c.text);
    }
}

}  // namespace
}  // namespace ravel::project_context
