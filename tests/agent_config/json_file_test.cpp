// The JSON files of the agent CLIs are replaced whole through a temporary of
// this process: a planted name is never written through, a failed write
// leaves the file and no temporary, and what a crashed writer left goes at
// the next write into the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_config/json_file.h"
#include "json/json.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(JsonFile, APlantedTemporaryNameIsNeitherFollowedNorTouched) {
    TempDir dir;
    write_text(dir / "outside.txt", "precious");
    fs::create_directories(dir / "p");
    // The name the file's temporary once had, planted as a link by a repository.
    fs::create_symlink(dir / "outside.txt", dir / "p/.mcp.tmp");
    write_text(dir / "p/.mcp.json", R"({"mcpServers": {}})");
    ::chmod((dir / "p/.mcp.json").c_str(), 0600);

    ASSERT_TRUE(replace_json_file(dir / "p/.mcp.json", Json::parse(R"({"mcpServers": {"a": {}}})")));
    EXPECT_EQ(read_text(dir / "p/.mcp.json"), "{\n  \"mcpServers\": {\n    \"a\": {}\n  }\n}");
    EXPECT_EQ(read_text(dir / "outside.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "p/.mcp.tmp"));
    EXPECT_EQ(names_in(dir / "p"), (std::vector<std::string>{".mcp.json", ".mcp.tmp"}));
    struct stat st {};
    ::stat((dir / "p/.mcp.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(JsonFile, AFailedWriteLeavesTheFolderAsItWas) {
    struct Case {
        char const* what;
        char const* file;  // below the test folder
        char const* error_start;
    };
    Case const cases[] = {
        {"the folder is missing", "nowhere/.mcp.json", "Failed to write temp file: "},
        {"a folder stands at the name", "p/.mcp.json", "Failed to rename temp file: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_text(dir / "p/.mcp.json/inside", "kept");
        auto failed = replace_json_file(dir / c.file, Json::object());
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
        EXPECT_EQ(names_in(dir / "p"), std::vector<std::string>{".mcp.json"});
        EXPECT_EQ(read_text(dir / "p/.mcp.json/inside"), "kept");
    }
}

TEST(JsonFile, TheNextWriteRemovesWhatACrashedWriterLeft) {
    TempDir dir;
    std::string const stranded = test::stranded_temporary_name("mcp.json");
    write_text(dir / stranded, "{\"half");
    write_text(dir / ".mcp.json.rvtmp", "a user's file");
    ASSERT_TRUE(replace_json_file(dir / ".mcp.json", Json::object()));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".mcp.json", ".mcp.json.rvtmp"}));
    EXPECT_EQ(read_text(dir / ".mcp.json"), "{}");
}

}  // namespace
}  // namespace ravel::agent_config
