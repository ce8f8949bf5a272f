/*
 * Checks how the text of a generated note is compared with the commit it describes. Words that
 * look like code are collected in lower case and without repeats, then looked up in the commit's
 * paths and changed lines; one that is not found there flags the note.
 */
#include <gtest/gtest.h>

#include "recall/git/commit_reader.h"
#include "recall/harvester/fidelity.h"

namespace ravel::recall::harvester {
namespace {

using Strings = std::vector<std::string>;

TEST(HarvestFidelity, ExtractsFactLikeTokens) {
    // Fenced blocks are left out, and an unclosed fence takes the rest of the text with it. Three
    // spellings of foo_bar give one token, and punctuation at the ends is cut, so "e.g." becomes
    // "e.g".
    std::pair<std::string, Strings> const cases[] = {
        {"Changed `src/recall/mod.rs` and `WorktreeManager`.", {"src/recall/mod.rs", "worktreemanager"}},
        {"```\nfake_function()\n```\nreal_name", {"real_name"}},
        {"```\nunclosed fake_function\nmore_text", {}},
        {"e.g. 1.2.3 a..b .x. config.rs", {"e.g", "1.2.3", "config.rs"}},
        {"src/recall docs/guide and/or", {"src/recall"}},
        {"Worktree camelCase JSON 42 plain words", {}},
        {"Foo_Bar foo_bar FOO_BAR", {"foo_bar"}},
        {"ÉtéBar Ab Ab2C (AbC) [x.y]", {"ab2c", "abc", "x.y"}},
        {"it’s src/x.rs’s", {"src/x.rs"}},
    };
    for (auto const& [body, want] : cases) EXPECT_EQ(extract_tokens(body), want) << body;
}

TEST(HarvestFidelity, TokensAreLookedUpInTheChangedLines) {
    CommitInfo commit;
    commit.files = {FileChange{"src/recall/mod.rs", {"let m = WorktreeManager::new();"}, {"FOO_BAR = 1"}, "", FileChangeKind::Modified},
                    FileChange{"src/app_config.rs", {}, {}, " context_only_name\n", FileChangeKind::Modified}};
    // Foo_Bar matches FOO_BAR because case is ignored, and config.rs is found as a part of
    // src/app_config.rs.
    auto const clean = check("Uses `src/recall/mod.rs`, `WorktreeManager`, Foo_Bar and config.rs twice: config.rs", commit);
    EXPECT_FALSE(clean.is_flagged);
    EXPECT_EQ(clean.verified_tokens, (Strings{"src/recall/mod.rs", "worktreemanager", "foo_bar", "config.rs"}));

    // An empty commit can confirm nothing, so each token is flagged, even the harmless "e.g".
    auto const flagged = check("Mentions WorktreeManager, context_only_name and e.g. nothing", CommitInfo{});
    EXPECT_TRUE(flagged.is_flagged);
    EXPECT_EQ(flagged.flagged_tokens, (Strings{"worktreemanager", "context_only_name", "e.g"}));

    // A text without such tokens has nothing to disprove and is not flagged.
    auto const prose = check("Only prose here.", commit);
    EXPECT_TRUE(prose.flagged_tokens.empty() && prose.verified_tokens.empty());
    EXPECT_FALSE(prose.is_flagged);
}

}  // namespace
}  // namespace ravel::recall::harvester
