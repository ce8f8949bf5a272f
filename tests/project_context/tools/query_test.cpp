#include "project_context/tools/query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "runtime/task_pool.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools {
namespace {

namespace fs = std::filesystem;

TEST(QueryTool, ArgumentsAreReadWhollyOrNotAtAll) {
    struct Row {
        char const* arguments;
        bool readable;
    };
    Row const rows[] = {
        {R"({})", true},
        {R"({"phase":"initial","task":null,"maxChars":0})", true},
        {R"(["plan","task","query",["a"],["S"],["b"],12])", true},
        {R"({"phase":"Plan","task":"x"})", false},  // names are exact: the task is lost too
        {R"({"task":"x","task":"y"})", false},
        {R"({"predictedPaths":"a"})", false},
        {R"({"predictedPaths":[1]})", false},
        {R"({"maxChars":-1})", false},
        {R"({"maxChars":4294967296})", false},
        {R"({"maxChars":1.5})", false},
        {R"(["plan","t","q",[],[],[],1,"eighth"])", false},
        {R"("a string")", false},
    };
    for (auto const& row : rows) {
        auto parsed = parse_json(row.arguments, DuplicateKeys::KeepAll);
        ASSERT_TRUE(parsed) << row.arguments;
        EXPECT_EQ(read_query_input(*parsed).has_value(), row.readable) << row.arguments;
    }
}

TEST(QueryTool, PathsStayInsideTheRoot) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "root" / "src");
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "file") << "x";
    fs::create_symlink(dir.path() / "outside", dir.path() / "root" / "escape");
    std::string const root = (dir.path() / "root").string();
    struct Row {
        char const* path;
        char const* kept;  // nullptr: refused
    };
    Row const rows[] = {
        {"src", "src"},
        {"./src//main.rs", "src/main.rs"},
        {"not/there/yet.rs", "not/there/yet.rs"},
        {"/etc/passwd", nullptr},
        {"~/x", nullptr},
        {"C:/x", nullptr},
        {"src/../../x", nullptr},
        {"escape/file", nullptr},  // an existing file reached through a link out of the root
        {"escape", nullptr},
    };
    for (auto const& row : rows) {
        auto kept = safe_relative(row.path, root);
        if (!row.kept)
            EXPECT_FALSE(kept) << row.path;
        else
            EXPECT_EQ(kept, std::optional<std::string>(row.kept)) << row.path;
    }
    EXPECT_TRUE(safe_relative("anything/at/all", ""));
}

TEST(QueryTool, TaskTextSymbolsAndPathCaps) {
    QueryInput in;
    in.task = "  fix the parser ";
    in.query = " where is it? ";
    EXPECT_EQ(in.task_text(), "fix the parser\nwhere is it?");
    in.task = " ";
    EXPECT_EQ(in.task_text(), "where is it?");
    for (int i = 0; i < 60; ++i) in.predicted_symbols.push_back(" sym" + std::to_string(i % 55) + " ");
    in.predicted_symbols.insert(in.predicted_symbols.begin(), "  ");
    auto symbols = in.safe_symbols();
    ASSERT_EQ(symbols.size(), 50u);
    EXPECT_EQ(symbols.front(), "sym0");
    EXPECT_EQ(symbols.back(), "sym49");

    std::vector<std::string> target = {"b", "c", "a"};
    prepend_unique(target, {"a", "d"});
    EXPECT_EQ(target, (std::vector<std::string>{"a", "d", "b", "c"}));
}

TEST(QueryTool, AnswersWithoutAManager) {
    TaskPool pool(TaskPool::Options{.name = "query"});
    Json const out = handle_query_for(nullptr, QueryInput{}, bridge::CapabilityScope{}, pool);
    EXPECT_EQ(dump_json(out),
              R"({"status":"unavailable","phase":"lookup","packet":"","citations":[],"reason":"manager_unavailable","indexGeneration":0,"liveStateGeneration":0})");
    pool.shutdown();
}

}  // namespace
}  // namespace ravel::project_context::tools
