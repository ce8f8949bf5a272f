/*
 * Tests the guard that keeps a project's declared post-merge commands from running in an isolated
 * worktree. Patterns are read from the front matter of .ravelthorn/handover.md, a command is
 * matched against them, and a match yields the refusal text. A handover file that is missing,
 * malformed, oversized or not a regular file yields no patterns rather than an error. The command
 * of an ACP call is first extracted from its JSON.
 */
#include "approval/worktree_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "json/json.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel::approval {
namespace {

// The directory is gone when this returns; the patterns are strings of their own and outlive it.
std::vector<std::string> patterns_of(std::string const& handover) {
    test::TempDir dir;
    test::write_text(dir / ".ravelthorn/handover.md", handover);
    return load_guard_patterns(dir.path().string());
}

TEST(WorktreeGuard, ReadsTheGuardListOfTheFrontMatter) {
    using List = std::vector<std::string>;
    // Front matter must open the file, after an optional byte order mark, and must be closed.
    // Quotes are stripped and an empty item is dropped. In the third case text after "guard:" and
    // blank lines are skipped, "next:" ends the list so "three" is left out, and the second
    // "guard:" adds "four".
    struct Case {
        std::string text;
        List want;
    } const cases[] = {
        {"---\nguard:\n  - npm run deploy\n  - \"make release\"\n  - 'fly deploy'\n  -\n---\n- ignored\n",
         {"npm run deploy", "make release", "fly deploy"}},
        {"\xEF\xBB\xBF---\r\nguard:\r\n- a\r\n---\r\n", {"a"}},
        {"---\ntitle: x\nguard: inline text\n- one\n\n- two\nnext: y\n- three\nguard:\n- four\n---\n",
         {"one", "two", "four"}},
        {"intro\n---\nguard:\n- a\n---\n", {}},
        {"---\nguard:\n- a\n", {}},
        {"", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(patterns_of(c.text), c.want) << c.text;

    test::TempDir none;
    EXPECT_TRUE(load_guard_patterns(none.path().string()).empty());
    EXPECT_TRUE(patterns_of("---\nguard:\n- \xFF\n---\n").empty());  // not UTF-8
}

// The guard's file is the project's, which an agent's own command may have
// replaced: a pipe there is never waited on (the tool call's approval waits
// on this read) and a file past the bound is not read whole.
TEST(WorktreeGuard, AFileThatIsNoPlainSmallOneDeclaresNothing) {
    test::TempDir dir;
    auto const file = dir / ".ravelthorn" / "handover.md";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears, so the call runs under a
    // deadline.
    auto patterns = test::within_pipe_deadline(file, [&] { return load_guard_patterns(dir.path().string()); });
    EXPECT_TRUE(patterns.empty());

    std::filesystem::remove(file);
    // The front matter is complete and valid; the padding alone takes the file past the bound, so
    // the empty result comes from its size.
    test::write_text(file, "---\nguard:\n- a\n---\n" + std::string(kGuardFileMaxBytes, '\n'));
    EXPECT_TRUE(load_guard_patterns(dir.path().string()).empty());
}

TEST(WorktreeGuard, MatchesDeclaredActionsAsWholeWords) {
    std::vector<std::string> const patterns = {"npm run deploy", "  ", "fly deploy"};
    // Runs of whitespace compare as one space, and case matters. A "/" before or a ":" after the
    // pattern ends a word, while "-", "." and "_" continue it, so "deploy:staging" is refused and
    // "deploy-preview" passes. The blank pattern matches nothing; otherwise it would refuse every
    // command.
    struct Case {
        std::string command;
        bool refused;
    } const cases[] = {
        {"npm run deploy", true},
        {"npm\trun  deploy --prod", true},
        {"FOO=1 npm run deploy", true},
        {"cd app && npm run deploy:staging", true},
        {"/usr/bin/fly deploy", true},
        {"npm run deploy-preview", false},
        {"npm run deploy.sh", false},
        {"xfly deploy", false},
        {"_fly deploy", false},
        {"NPM run deploy", false},
        {"echo npm run deplo", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(worktree_guard_decision(c.command, patterns, "/repo").has_value(), c.refused) << c.command;

    // The pattern has two spaces and the command one: they still match, and the message quotes the
    // pattern as declared.
    auto refusal = worktree_guard_decision("npm run deploy", {"npm  run deploy"}, "/home/u/repo");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal,
              "\"npm  run deploy\" is declared as a post-merge action for this project (.ravelthorn/handover.md) and "
              "must not run from an isolated worktree \u2014 worktree state can lag deployed truth. Merge the branch "
              "first; the post-merge handover flow then runs it from the primary checkout (/home/u/repo). Do not "
              "rework the command to bypass this \u2014 report it to the user instead.");
}

TEST(WorktreeGuard, ExtractsTheCommandOfAnAcpCall) {
    EXPECT_EQ(extract_acp_command(Json{{"rawInput", {{"command", "make deploy"}}}}), "make deploy");
    // The string elements are joined with spaces and others are skipped, so the 1 disappears; an
    // array with no strings gives no command.
    EXPECT_EQ(extract_acp_command(Json{{"rawInput", {{"command", {"make", 1, "deploy"}}}}}), "make deploy");
    EXPECT_EQ(extract_acp_command(Json{{"rawInput", {{"command", {1}}}}}), std::nullopt);
    EXPECT_EQ(extract_acp_command(Json{{"command", "make"}}), std::nullopt);
}

}  // namespace
}  // namespace ravel::approval
