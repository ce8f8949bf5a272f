// A new file given the statements of an up-to-date schema before its opening
// sequence: the same schema as the sequence alone makes, whatever the
// statements were, and an existing file left as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/new_file_schema.h"
#include "storage/schema_text/current_schema.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

bool any_line_holds(std::vector<std::string> const& lines, std::string_view text) {
    for (auto const& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

struct NewFileSchema : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path reference = dir / "reference.db";

    void SetUp() override { ASSERT_TRUE(test::open_database(reference)); }
};

TEST_F(NewFileSchema, TheBuildsStatementsAreThoseOfTheOpeningSequence) {
    auto conn = test::raw_connection(reference);
    auto statements = storage::schema_statements(conn);
    ASSERT_TRUE(statements) << statements.error().message;
    EXPECT_EQ(storage::current_schema_statements(), *statements);
}

TEST_F(NewFileSchema, ANewFileEndsWithTheSequencesSchemaWhateverItWasGiven) {
    struct Case {
        char const* name;
        std::string statements;
        bool applies;
    } const cases[] = {
        {"the build's statements", std::string(storage::current_schema_statements()), true},
        {"none", "", true},
        // The first statement runs before the second fails; none may stay.
        {"a stray table, then a broken statement", "CREATE TABLE stray (x);\nCREATE TABLE sessions (", false},
        {"an object the sequence makes, twice",
         "CREATE TABLE session_settings (x);\nCREATE TABLE session_settings (x);\n", false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir / ("new-" + std::to_string(n++) + ".db");
        test::LogCapture logs;
        auto db = storage::open_with_new_schema(path.string(), c.statements);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(test::dump_schema(path), test::dump_schema(reference));
        EXPECT_EQ(any_line_holds(logs.lines(), "did not apply"), !c.applies);
        auto g = (*db)->lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(test::rows(g->conn(), "PRAGMA journal_mode"), std::vector<std::string>{"'wal'"});
        EXPECT_FALSE(g->conn().in_transaction());
    }
}

TEST_F(NewFileSchema, AnExistingFileIsOpenedAsItIs) {
    test::exec(reference, "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s', 'S', '/p', 't')");
    auto const schema = test::dump_schema(reference);
    auto const data = test::dump_data(reference);
    test::LogCapture logs;
    ASSERT_TRUE(storage::open_with_new_schema(reference.string(), storage::current_schema_statements()));
    EXPECT_FALSE(any_line_holds(logs.lines(), "did not apply"));
    EXPECT_EQ(test::dump_schema(reference), schema);
    EXPECT_EQ(test::dump_data(reference), data);
}

}  // namespace
}  // namespace ravel
