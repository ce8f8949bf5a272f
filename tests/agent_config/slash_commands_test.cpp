/*
 * Checks how slash commands are collected: the front matter parser on its own, then the full list
 * built from fixed tables and from files below a project and a home folder. Each discovery test
 * makes its own temporary tree, calls discover_commands and filters the result by category with
 * names(). The agent name chooses both the table and the folders that are read.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_config/slash_commands.h"
#include "json/read.h"
#include "support/temp_dir.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(Frontmatter, ReadsKeysAndBody) {
    struct Case {
        std::string_view text;
        std::map<std::string, std::string> values;
        std::string_view body;
    };
    // Keys are lower-cased, the first colon splits, quotes around a value go, and a repeated key
    // keeps its last value. An unclosed block is all body. The closing mark need not fill its
    // line, so "----" closes and leaves "-" in the body; after the mark line feeds are skipped but
    // "\r" is not. In the last case İ becomes two code points and the Σ that ends the word becomes
    // ς.
    Case const cases[] = {
        {"---\nName: x\nDESCRIPTION: a: b\n---\nbody", {{"name", "x"}, {"description", "a: b"}}, "body"},
        {"  \n---\nuser-invocable: \"false\"\nmodel: 'opus'\n# c\nnocolon\n---\n\n\nrest", {{"user-invocable", "false"}, {"model", "opus"}}, "rest"},
        {"---\nname: open\nno close", {}, "---\nname: open\nno close"},
        {"plain text", {}, "plain text"},
        {"---\nname: a\nname: b\n----\nx", {{"name", "b"}}, "-\nx"},
        {"--- inline: yes\n---\r\nz", {{"inline", "yes"}}, "\r\nz"},
        {"---\nΣΟΦΟΣ: x\nİD: y\n---\nb", {{"σοφος", "x"}, {"i\u0307d", "y"}}, "b"},  // full lower-casing
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto front = parse_frontmatter(c.text);
        EXPECT_EQ(front.values, c.values);
        EXPECT_EQ(front.body, c.body);
    }
}

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> names(std::vector<SlashCommand> const& list, std::string_view category) {
    std::vector<std::string> out;
    for (auto const& c : list)
        if (c.category == category) out.push_back(c.name);
    return out;
}

TEST(DiscoverCommands, TablesOnlyWhenNoFoldersExist) {
    TempDir dir;
    auto claude = discover_commands((dir / "p").string(), std::nullopt, dir / "home");
    // 7 built-in and 38 cli-only names make the 45.
    ASSERT_EQ(claude.size(), 45u);
    EXPECT_EQ(names(claude, "built-in"), (std::vector<std::string>{"clear", "compact", "context", "cost", "exit", "help",
                                                                    "rename"}));
    EXPECT_EQ(names(claude, "cli-only").size(), 38u);
    EXPECT_TRUE(std::ranges::is_sorted(names(claude, "cli-only")));
    EXPECT_EQ(claude[0].category, "built-in");
    EXPECT_EQ(claude.back().name, "vim");
    auto rename = std::ranges::find_if(claude, [](auto const& c) { return c.name == "rename"; });
    EXPECT_EQ(json::write(*rename), Json::parse(R"({"name":"rename","description":"Rename current session",
        "category":"built-in","source_path":null,"argument_hint":"new name","model":null,"user_invocable":true})"));

    auto codex = discover_commands((dir / "p").string(), std::string("codex"), dir / "home");
    ASSERT_EQ(codex.size(), 24u);
    EXPECT_EQ(names(codex, "cli-only").front(), "apply");
    // The agent name must match exactly; a capital letter or a trailing blank gives the same list
    // size as no agent name.
    EXPECT_EQ(discover_commands((dir / "p").string(), std::string("Codex"), dir / "home").size(), 45u);
    EXPECT_EQ(discover_commands((dir / "p").string(), std::string("codex "), dir / "home").size(), 45u);
}

TEST(DiscoverCommands, FirstNameWinsAcrossFolders) {
    TempDir dir;
    fs::path const project = dir / "p", home = dir / "home";
    write_text(project / ".claude/commands/clear.md", "Clears it");
    write_text(project / ".claude/commands/deploy.md", "---\ndescription: Ship it\nargument-hint: env\n---\nbody");
    // Not user-invocable, so it is left out and does not reserve its name: the user's hidden.md is
    // listed instead.
    write_text(project / ".claude/commands/hidden.md", "---\nuser-invocable: false\n---\n");
    write_text(project / ".claude/commands/Upper.md", "x");
    write_text(project / ".claude/commands/shout.MD", "x");
    write_text(project / ".claude/commands/long.markdown", "x");
    write_text(project / ".claude/commands/nested/inner.md", "x");
    // Not valid UTF-8; the file is skipped without failing the whole list.
    write_text(project / ".claude/commands/bad.md", "\xff");
    write_text(project / ".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\n");
    write_text(project / ".claude/skills/review/SKILL.md", "---\nmodel: opus\n---\n");
    write_text(project / ".claude/skills/lower/skill.md", "x");
    write_text(home / ".claude/commands/hidden.md", "user's");
    // "False" is not "false", so the skill stays listed.
    write_text(home / ".claude/skills/capital/SKILL.md", "---\nuser-invocable: False\n---\n");
    write_text(project / ".codex/prompts/fix.md", "x");

    auto list = discover_commands(project.string(), std::nullopt, home);
    // Other file names drop out here: the .MD and .markdown endings, the nested folder and the
    // lower-case skill.md. Upper-case letters sort first.
    EXPECT_EQ(names(list, "skill"),
              (std::vector<std::string>{"Upper", "capital", "clear", "deploy", "hidden", "review"}));
    auto find = [&](std::string const& name) { return *std::ranges::find_if(list, [&](auto const& c) { return c.name == name; }); };
    EXPECT_EQ(find("deploy").source_path, (project / ".claude/commands/deploy.md").string());
    EXPECT_EQ(find("deploy").argument_hint, "env");
    EXPECT_EQ(find("deploy").description, "Ship it");
    EXPECT_EQ(find("hidden").source_path, (home / ".claude/commands/hidden.md").string());
    // Without a description the text is made from the kind and the name.
    EXPECT_EQ(find("review").description, "Skill: review");
    EXPECT_EQ(find("review").model, "opus");
    EXPECT_EQ(find("Upper").description, "Custom command: Upper");
    // Files are not compared with the tables, so a command may appear beside the built-in of the
    // same name.
    EXPECT_EQ(std::ranges::count_if(list, [](auto const& c) { return c.name == "clear"; }), 2);

    auto codex = discover_commands(project.string(), std::string("codex"), home);
    EXPECT_EQ(names(codex, "skill"), std::vector<std::string>{"fix"});
}

TEST(DiscoverCommands, EmptyFrontMatterNameTakesTheEmptyName) {
    TempDir dir;
    write_text(dir / "p/.claude/commands/a.md", "---\nname:\n---\n");
    write_text(dir / "home/.claude/commands/b.md", "---\nname: \n---\n");
    auto list = discover_commands((dir / "p").string(), std::nullopt, dir / "home");
    // An empty name is kept and not replaced by the file name; both files have it, so the first
    // wins and one entry remains.
    EXPECT_EQ(names(list, "skill"), std::vector<std::string>{""});
}

}  // namespace
}  // namespace ravel::agent_config
