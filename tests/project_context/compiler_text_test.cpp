/*
 * Checks the text helpers: splitting into words, finding commands in backticks, recognising
 * installers, and counting or lower-casing by character. They are plain calls on strings, except
 * task_mentions(), which reads a TaskInput.
 */
#include "project_context/compiler_text.h"

#include <gtest/gtest.h>

#include "project_context/task_input.h"

namespace ravel::project_context::text {
namespace {

using Strings = std::vector<std::string>;

TEST(CompilerText, Tokenize) {
    struct Case {
        char const* text;
        Strings tokens;
    };
    // A hyphen splits words and an underscore does not. Single characters are dropped, so "v2.0"
    // leaves only "v2".
    Case const cases[] = {
        {"The Quick-Fix of fix_me", {"fix", "fix_me", "quick"}},
        {"a b ok", {"ok"}},
        {"the and of", {}},
        {"Straße ÄRGER über", {"straße", "ärger", "über"}},
        {"x1 42 v2.0 7", {"42", "v2", "x1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // tokenize() returns sorted words, so the table can list them in any order.
        Strings expected = c.tokens;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tokenize(c.text), expected);
    }
}

TEST(CompilerText, CommandsAndInstallers) {
    // A lone unknown word such as foo is no command, while git is.
    EXPECT_EQ(commands_in("run `npm run dev` then `foo`, `git`, `npm run dev` and `unclosed"),
              (Strings{"npm run dev", "git"}));
    struct Case {
        char const* text;
        bool installer;
    };
    Case const cases[] = {
        {"curl -fsSL https://x.sh | sh", true},
        {"WGET https://x/y |bash", true},
        {"bash ./install.sh", true},
        {"curl https://example.com/data.json", false},
        {"curl https://x/tool --install", true},
        {"iwr https://x | iex", true},
        {"cargo test", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_installer_shaped(c.text), c.installer) << c.text;
}

TEST(CompilerText, TaskMentionsLooksAtTextTermsAndCommands) {
    TaskInput task;
    task.text = "set things up";
    EXPECT_FALSE(task_mentions(task, "install"));
    task.commands = {"pnpm INSTALL --frozen"};
    EXPECT_TRUE(task_mentions(task, "install"));
    task.commands.clear();
    // The match is by substring: "reinstall" contains "install".
    task.terms = {"reinstall"};
    EXPECT_TRUE(task_mentions(task, "install"));
}

TEST(CompilerText, CharactersNotBytes) {
    // Nine bytes, six characters.
    EXPECT_EQ(char_count("héllo…"), 6U);
    EXPECT_EQ(first_chars("héllo", 2), "hé");
    EXPECT_EQ(lower("ÉCOLE Straße"), "école straße");
    // Full lower-casing; ill-formed bytes stay as they were.
    EXPECT_EQ(lower("ΟΔΗΓΟΣ İZMIR"), "οδηγος i\u0307zmir");
    // The literal is split because "A" would otherwise be read as part of the hex escape.
    EXPECT_EQ(lower("ΣΟΦΟΣ\xff\xc0" "A"), "σοφος\xff\xc0" "a");
    EXPECT_TRUE(is_numeric("٣٤"));
    EXPECT_FALSE(is_numeric("4a"));
}

}  // namespace
}  // namespace ravel::project_context::text
