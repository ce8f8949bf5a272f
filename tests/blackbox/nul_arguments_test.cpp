// Command texts holding a NUL byte through the headless application: a path,
// a process argument, an environment value or a git name cannot hold one, so
// every command given one answers an error naming the argument and the
// repository is left exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(NulArguments, EveryCommandRefusesThemAndChangesNothing) {
    TempDir dir;
    auto repo = committed_repo(dir / "repo", "a.txt", "one\n");
    repo.write("a.txt", "changed\n");
    std::string const path = repo.path().string();
    std::string const nul("\0", 1);
    auto state = [&] {
        return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" + repo.git({"remote", "-v"}) +
               "|" + repo.git({"status", "--porcelain"}) + "|" + repo.git({"rev-parse", "HEAD"});
    };
    std::string const before = state();
    Harness h({.data_dir = dir / "data", .home = dir / "home"});

    struct Case {
        char const* command;
        Json args;
        char const* key;  // the argument named in the refusal
    };
    std::string const head = repo.git({"rev-parse", "HEAD"});
    Case const cases[] = {
        // The repository followed by a NUL: the system would read the
        // repository itself, and the walk of its metadata would never end.
        {"get_git_sequencer_state", {{"projectPath", path + nul + "/../x"}}, "projectPath"},
        {"get_git_sequencer_state", {{"projectPath", path + nul}}, "projectPath"},
        {"preview_git_rebase", {{"projectPath", path + nul}}, "projectPath"},
        {"preview_revert_commit", {{"projectPath", path + nul}, {"commitOid", head}}, "projectPath"},
        {"preview_cherry_pick", {{"projectPath", path + nul}, {"commitOid", head}}, "projectPath"},
        {"abort_git_sequence", {{"projectPath", path + nul}}, "projectPath"},
        {"skip_git_sequence", {{"projectPath", path + nul}}, "projectPath"},
        {"continue_git_sequence", {{"projectPath", path + nul}}, "projectPath"},
        {"get_git_status", {{"projectPath", path + nul + "/../x"}}, "projectPath"},
        // git would create, stage or discard what stands before the NUL.
        {"create_branch_guarded", {{"projectPath", path}, {"name", "a" + nul + "b"}, {"checkout", false}}, "name"},
        {"create_git_tag", {{"projectPath", path}, {"name", "v1" + nul + "x"}}, "name"},
        {"add_git_remote", {{"projectPath", path}, {"name", "up" + nul + "x"}, {"fetchUrl", "https://example.com/r"}},
         "name"},
        {"stage_git_paths", {{"projectPath", path}, {"paths", Json::array({"a.txt" + nul + "x"})}}, "paths"},
        {"discard_git_path", {{"projectPath", path}, {"path", "a.txt" + nul}}, "path"},
        {"delete_branch_preview", {{"projectPath", path}, {"name", "main" + nul + "x"}}, "name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = h.call(c.command, c.args);
        ASSERT_TRUE(reply.contains("err")) << reply.dump();
        std::string const err = reply["err"].is_string() ? reply["err"].get<std::string>() : reply["err"].dump();
        EXPECT_TRUE(err.starts_with(std::string("invalid args `") + c.key + "`")) << err;
        EXPECT_NE(err.find("holds a NUL byte, which no path or name can hold"), std::string::npos) << err;
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A command whose own texts name an invalid path answers a NUL byte with that
// text, before anything else: the file it would have touched stays as it was.
TEST(NulArguments, CommandsWithTheirOwnTextForABadPathAnswerIt) {
    TempDir dir;
    write_text(dir / "p" / "a.txt", "one\n");
    write_text(dir / "p" / "docs" / "specs" / "plan.md", "# Plan\n");
    auto tree = [&] {
        std::string out;
        for (auto const& e : std::filesystem::recursive_directory_iterator(dir / "p"))
            out += e.path().string() + "=" + (e.is_regular_file() ? read_text(e.path()) : "/") + "\n";
        return out;
    };
    std::string const before = tree();
    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    std::string const nul("\0", 1);
    std::string const p = (dir / "p").string();
    std::string const a = (dir / "p" / "a.txt").string();
    struct Case {
        char const* command;
        Json args;
        std::string answer;
    };
    Case const cases[] = {
        {"create_directory", {{"dirPath", p + "/new" + nul + "/.."}}, "Invalid directory path"},
        {"create_file", {{"filePath", a + nul + "x"}}, "Invalid file path"},
        {"delete_file", {{"filePath", a + nul + "x"}}, "Invalid file path"},
        {"rename_file", {{"oldPath", a + nul}, {"newPath", p + "/b.txt"}}, "Invalid file path"},
        {"rename_file", {{"oldPath", a}, {"newPath", p + "/b.txt" + nul}}, "Invalid file path"},
        {"write_file_content", {{"filePath", a + nul + "x"}, {"content", "gone"}}, "Invalid file path"},
        {"reveal_in_file_manager", {{"filePath", a + nul}}, "Invalid file path"},
        {"open_in_default_app", {{"filePath", a + nul}}, "Invalid file path"},
        // Such a path names no file for these two: a.txt is not copied nor read.
        {"duplicate_file", {{"filePath", a + nul + "x"}}, "File does not exist: " + a + nul + "x"},
        {"read_file_content", {{"filePath", a + nul}}, "File not found: " + a + nul},
        {"read_project_directory", {{"rootPath", p}, {"relativePath", "docs" + nul}, {"baseTreeSha", nullptr}},
         "Invalid project-relative path"},
        {"read_spec_document", {{"projectPath", p}, {"filename", "plan.md" + nul}}, "Invalid spec filename"},
        {"save_spec_document",
         {{"projectPath", p}, {"filename", "plan.md" + nul + "x"}, {"content", "gone"}, {"overwrite", true}},
         "Invalid spec filename"},
        {"delete_spec_document", {{"projectPath", p}, {"filename", "plan.md" + nul}}, "Invalid spec filename"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = h.call(c.command, c.args);
        ASSERT_TRUE(reply.contains("err")) << reply.dump();
        EXPECT_EQ(reply["err"], c.answer);
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
