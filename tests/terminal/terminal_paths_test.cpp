#include "terminal/terminal_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "process/login_path.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "terminal/repository_layout.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuote, QuotesAnythingButPlainWords) {
    struct Case {
        std::string_view word;
        std::string_view quoted;
    } const cases[] = {
        {"npm", "npm"},
        {"a+b,c-d.e/f:g=h@i_j09", "a+b,c-d.e/f:g=h@i_j09"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"a;b", "'a;b'"},
        {"\xc3\xbc", "'\xc3\xbc'"},
    };
    for (auto const& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(DefaultShell, IsShellWhenSetEvenEmpty) {
    std::optional<std::string> saved;
    if (char const* value = std::getenv("SHELL")) saved = value;
    ::setenv("SHELL", "/bin/dash", 1);
    EXPECT_EQ(default_shell(), "/bin/dash");
    ::setenv("SHELL", "", 1);
    EXPECT_EQ(default_shell(), "");
    ::unsetenv("SHELL");
    EXPECT_EQ(default_shell(), ::access("/bin/zsh", X_OK) == 0 ? std::string("/bin/zsh") : user_login_shell());
    if (saved) ::setenv("SHELL", saved->c_str(), 1);
}

TEST(TerminalPaths, TellWhichTerminalsWorkInARepository) {
    test::TempDir dir;
    fs::path const root = fs::canonical(dir.path());
    test::make_repository_layout(root);
    fs::create_directory_symlink(root / "repo", root / "alias");
    test::GitRepo other(root / "other");

    struct Case {
        fs::path terminal;
        bool overlaps;
    } const cases[] = {
        {root / "repo", true},
        {root / "repo" / "sub", true},
        {root, true},  // a parent of the repository
        {root / "alias" / "sub", true},
        {root / "linked", true},  // shares the git common directory
        {root / "repository", false},
        {root / "other", false},
        {root / "missing", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(terminal_path_overlaps_repository(c.terminal, root / "repo"), c.overlaps) << c.terminal;

    EXPECT_TRUE(terminal_path_is_same_or_descendant(root / "repo" / "sub", root / "repo"));
    EXPECT_TRUE(terminal_path_is_same_or_descendant(root / "alias" / "sub", root / "repo"));
    EXPECT_FALSE(terminal_path_is_same_or_descendant(root / "repository", root / "repo"));
}

}  // namespace
}  // namespace ravel
