/*
 * Exercises the per-project lists of approved tools through grant, removeTool, replace and clear,
 * and checks both the returned map and the stored settings. The fixture points the application
 * data directory at a temporary folder, so mutations land in its settings.json. One helper sends a
 * mutation, and another reads a project's list back through get_settings. The tests cover the
 * effect of each action, refusals that must leave the file unchanged, and the size limits.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "settings/approved_tools.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

struct ApprovedToolsTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path file = dir / "settings.json";
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    SettingsResult<StringListMap> run(std::string const& project, std::string action,
                                      std::optional<std::string> tool = std::nullopt,
                                      std::optional<std::vector<std::string>> tools = std::nullopt) {
        return mutate_project_approved_tools(project, {std::move(action), std::move(tool), std::move(tools)});
    }
    // A project with no entry and one with an empty list both come back as an empty vector, so use
    // the returned map to tell whether the key itself is gone.
    std::vector<std::string> tools_of(std::string const& project) {
        auto s = get_settings();
        auto it = s->approved_tools_by_project.find(project);
        return it == s->approved_tools_by_project.end() ? std::vector<std::string>{} : it->second;
    }
};

TEST_F(ApprovedToolsTest, Mutations) {
    auto r = run("/p", "grant", "Read");
    ASSERT_TRUE(r);
    r = run("/p", "grant", "Read");  // already there: unchanged, whole map answered
    ASSERT_TRUE(r);
    // The leading space is part of the name: only wholly blank names are refused, and nothing is
    // trimmed, as the map below shows.
    run("/q", "grant", " Bash");
    r = run("/p", "grant", "Bash");
    EXPECT_EQ(*r, (StringListMap{{"/p", {"Read", "Bash"}}, {"/q", {" Bash"}}}));

    // Replace drops repeats and keeps the first occurrence in order, so Read, Edit, Read becomes
    // Read, Edit.
    r = run("/p", "replace", std::nullopt, std::vector<std::string>{"Read", "Edit", "Read"});
    EXPECT_EQ(r->at("/p"), (std::vector<std::string>{"Read", "Edit"}));
    r = run("/p", "removeTool", "Read");
    EXPECT_EQ(r->at("/p"), std::vector<std::string>{"Edit"});
    // Removing the last tool removes the project's key too, instead of leaving an empty list.
    r = run("/p", "removeTool", "Edit");
    EXPECT_FALSE(r->contains("/p"));
    EXPECT_TRUE(run("/none", "removeTool", "Edit"));
    EXPECT_TRUE(run("/none", "clear"));
    // An empty replacement also drops the key. /p went earlier, so the whole map is now empty.
    r = run("/q", "replace", std::nullopt, std::vector<std::string>{});
    EXPECT_TRUE(r->empty());

    run("/p", "grant", "Read");
    // A settings update never changes the map.
    AppSettings s = *get_settings();
    s.approved_tools_by_project = {{"/other", {"x"}}};
    ASSERT_TRUE(update_settings_at_path(file, s));
    EXPECT_EQ(tools_of("/p"), std::vector<std::string>{"Read"});
    EXPECT_TRUE(tools_of("/other").empty());
}

TEST_F(ApprovedToolsTest, RefusalsLeaveTheFileAlone) {
    run("/p", "grant", "Read");
    auto before = test::read_text(file);
    struct Case {
        std::string project;
        std::string action;
        std::optional<std::string> tool;
        std::optional<std::vector<std::string>> tools;
        char const* want;
    };
    Case const cases[] = {
        {"  ", "grant", "x", std::nullopt, "Project approval path must not be empty"},
        {std::string(32769, 'p'), "grant", "x", std::nullopt, "Project approval path is too long"},
        {"/p", "grant", std::nullopt, std::nullopt, "Grant requires a tool name"},
        {"/p", "removeTool", std::nullopt, std::nullopt, "Remove-tool requires a tool name"},
        {"/p", "replace", std::nullopt, std::nullopt, "Replace requires a tool list"},
        {"/p", "grant", " \t", std::nullopt, "Approved tool name must not be empty"},
        {"/p", "removeTool", "", std::nullopt, "Approved tool name must not be empty"},
        {"/p", "grant", std::string(1025, 't'), std::nullopt, "Approved tool name is too long"},
        {"/p", "replace", std::nullopt, std::vector<std::string>{"Ok", " "}, "Approved tool name must not be empty"},
        {"/p", "replace", std::nullopt, std::vector<std::string>(1025, "Same"),
         "Too many approved tools for one project"},
        {"/p", "Grant", "x", std::nullopt, "Unknown project approval mutation"},
        {"/p", "GRANT", "x", std::nullopt, "Unknown project approval mutation"},
    };
    // The 1025 copies of "Same" are refused although they would collapse to one name, so the count
    // is checked before repeats are dropped.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = run(c.project, c.action, c.tool, c.tools);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(test::read_text(file), before);
    }
    // These lengths are the largest accepted, one below the 32769 and 1025 refused above.
    EXPECT_TRUE(run(std::string(32768, 'p'), "clear"));
    EXPECT_TRUE(run("/p", "grant", std::string(1024, 't')));
}

TEST_F(ApprovedToolsTest, AListHoldsAtMost1024Names) {
    std::vector<std::string> names;
    for (int i = 0; i < 1024; ++i) names.push_back("t" + std::to_string(i));
    ASSERT_TRUE(run("/p", "replace", std::nullopt, names));
    EXPECT_EQ(run("/p", "grant", "one-more").error(), "Too many approved tools for one project");
    // A full list still accepts a name it already holds, because the grant adds nothing.
    EXPECT_TRUE(run("/p", "grant", "t5"));
    EXPECT_EQ(tools_of("/p").size(), 1024u);
}

}  // namespace
}  // namespace ravel
