/*
 * Checks the wording that is built without a provider, from the git statistics of a turn, an
 * optional commit subject and the user's prompt. Changed files decide the headline first, then the
 * commit, and for a quiet turn the first non-blank line of the prompt. The category comes from the
 * commit subject when there is one.
 */
#include <gtest/gtest.h>

#include "changelog/wording.h"

namespace ravel::changelog {
namespace {

// Each file counts as 3 lines added and 1 removed, so three files give +9 / -3. The list is moved
// into the result only after the loop, which still reads from it.
git::TurnGitStats stats_of(std::vector<std::pair<std::string, std::string>> name_status) {
    git::TurnGitStats s;
    for (auto const& [status, path] : name_status) {
        s.changed_files.push_back(path);
        s.file_stats.push_back({path, status, 3, 1});
        s.lines_added += 3;
        s.lines_removed += 1;
    }
    s.name_status = std::move(name_status);
    s.commit_hash = "abc1234";
    return s;
}

TEST(DeterministicWording, HeadlinesFollowTheChangedFiles) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string headline;
    };
    // One file is named by its full path, two by their base names, and more are grouped by their
    // nearest directory, largest group first. The verb is "Add" or "Remove" when the files share
    // that status, otherwise "Update". In the fifth case c and x have two files each, which leaves
    // b/3 as "1 more".
    Case const cases[] = {
        {{{"A", "src/main.rs"}}, "Add src/main.rs"},
        {{{"M", "src/a.rs"}, {"D", "lib/b.rs"}}, "Update a.rs and b.rs"},
        {{{"D", "src/a.rs"}, {"D", "lib\\b.rs"}}, "Remove a.rs and b.rs"},
        {{{"A", "src/a.rs"}, {"D", "src/b.rs"}, {"A", "docs/x.md"}}, "Update src (2 files) + docs (1 file)"},
        {{{"M", "a/x/1"}, {"M", "a/x/2"}, {"M", "b/3"}, {"M", "c/4"}, {"M", "c/5"}},
         "Update c (2 files) + x (2 files) + 1 more"},
        {{{"A", "README"}, {"A", "LICENSE"}, {"A", "src/x"}}, "Add top-level (2 files) + src (1 file)"},
    };
    for (auto const& c : cases) {
        auto r = fallback_changelog_response({}, stats_of(c.files), std::nullopt, "ignored");
        EXPECT_EQ(r.headline, c.headline);
        EXPECT_EQ(r.category, "git");
    }
    auto three = fallback_changelog_response({}, stats_of(cases[3].files), std::nullopt, "");
    EXPECT_EQ(three.description, "Recorded verified changes to 3 file(s) in this turn.");
    EXPECT_EQ(three.technical_details, "• src/a.rs (+3 −1)\n• src/b.rs (+3 −1)\n• docs/x.md (+3 −1)");
    EXPECT_EQ(three.tools_summary, "3 verified file(s), +9 / -3 lines");

    // Without line counts the details fall back to the bare path.
    auto no_stats = stats_of({{"M", "a.txt"}});
    no_stats.file_stats.clear();
    EXPECT_EQ(fallback_changelog_response({}, no_stats, std::nullopt, "").technical_details, "• a.txt");
}

TEST(DeterministicWording, CommitsAndQuietTurns) {
    summarizer::SummarizeResponse base;
    base.input_tokens = 5;
    base.output_tokens = 6;
    git::TurnGitStats none;
    none.commit_hash = "abc1234";

    // No file changed, so the headline names the commit hash and the subject supplies just the
    // category. The token counts of the base response are carried over.
    auto committed = fallback_changelog_response(base, none, std::string("fix(parser): off by one"), "p");
    EXPECT_EQ(committed.headline, "Update commit abc1234");
    EXPECT_EQ(committed.description, "Recorded the verified changes from commit `abc1234`.");
    EXPECT_EQ(committed.category, "bugfix");
    EXPECT_EQ(committed.input_tokens, 5u);
    EXPECT_EQ(committed.output_tokens, 6u);

    // The hash is still set here, but without a subject the turn counts as quiet.
    auto quiet = fallback_changelog_response({}, none, std::nullopt, "  \r\nFix the parser\nmore");
    EXPECT_EQ(quiet.headline, "Fix the parser");
    EXPECT_EQ(quiet.category, "plan");
    EXPECT_EQ(quiet.description,
              "Investigated or planned in response to the request; no files were changed this turn.");
    EXPECT_EQ(quiet.technical_details, "");
    EXPECT_EQ(quiet.tools_summary, "0 verified file(s), +0 / -0 lines");
    EXPECT_EQ(fallback_changelog_response({}, none, std::nullopt, "").headline, "Session progress update");
    auto long_line = fallback_changelog_response({}, none, std::nullopt, std::string(300, 'w'));
    EXPECT_EQ(long_line.headline, std::string(160, 'w') + "…");
}

TEST(DeterministicWording, CategoryFromCommitSubject) {
    // The type is the text before "(" or ":", compared without case. "feat!" is not recognised as
    // "feat", so it ends up as "git", like other unlisted or empty types.
    std::pair<char const*, char const*> const cases[] = {
        {"feat(ui): add button", "feature"}, {"Fix: typo", "bugfix"},   {"chore: bump", "config"},
        {"tests: more", "test"},             {"perf: faster", "git"},   {"Refactor", "refactor"},
        {"update readme", "git"},            {"feat!: break", "git"},   {": nothing", "git"},
        {"docs(api): words", "docs"},
    };
    for (auto const& [subject, category] : cases) EXPECT_EQ(category_from_commit_subject(subject), category) << subject;
}

}  // namespace
}  // namespace ravel::changelog
