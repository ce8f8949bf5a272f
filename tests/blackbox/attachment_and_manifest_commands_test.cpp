/*
 * Drives the attachment commands and the session change manifest through the headless application
 * and checks the answers against the files on disk. The first test follows one image from saving
 * through description and reading to its removal, each step using the path that the first one
 * returned. The second puts a session row straight into the database and compares its manifest
 * with the state of a real git repository. Repository and database have to be ready before the
 * commands that read them, so each test builds them first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "planted_database.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Returns the names in the order the object yields them, so comparing the list checks their order
// as well as their presence.
std::vector<std::string> keys_of(Json const& object) {
    std::vector<std::string> keys;
    for (auto const& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

TEST(AttachmentCommandsBlackBox, APastedImageIsSavedDescribedReadAndPurged) {
    TempDir dir;
    GitRepo repo(dir / "project");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    std::string const project = repo.path().string();

    // The image is passed as an array of byte values. These four bytes are the whole file, which
    // is why its size is 4 below and reading it returns the same array.
    auto saved = h.call("save_clipboard_image",
                        {{"projectPath", project}, {"imageData", Json::array({137, 80, 78, 71})}, {"filename", "shot.png"}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(keys_of(saved["ok"]), (std::vector<std::string>{"file_path", "file_name", "file_size", "mime_type", "is_image"}));
    std::string const file = saved["ok"]["file_path"];
    EXPECT_EQ(file, (repo.path() / ".ravelthorn" / "attachments" / "shot.png").string());
    // Saving also adds the attachment directory to `.gitignore`, so attachments do not show up as
    // changes in the project. A missing file reads as an empty string and fails the comparison.
    EXPECT_EQ(read_file(repo.path() / ".gitignore").value_or(""), ".ravelthorn/\n");
    // Base64 text is refused while the arguments are read, so no second file is stored; the
    // cleanup count of 1 below depends on that.
    EXPECT_TRUE(h.call("save_clipboard_image", {{"projectPath", project}, {"imageData", "iVBORw0KGgo="},
                                                {"filename", "b64.png"}})["err"]
                    .get<std::string>()
                    .starts_with("invalid args `imageData` for command `save_clipboard_image`"));

    auto info = h.call("get_file_info", {{"filePath", file}});
    EXPECT_EQ(info["ok"]["file_size"], 4);
    EXPECT_EQ(info["ok"]["mime_type"], "image/png");
    EXPECT_EQ(h.call("read_file_bytes", {{"filePath", file}})["ok"], Json::array({137, 80, 78, 71}));
    EXPECT_EQ(h.call("read_file_bytes", {{"filePath", (dir / "none").string()}})["err"],
              "File not found: " + (dir / "none").string());

    // An age limit of 0 days makes even the file saved a moment ago old enough. The answer is the
    // number of files removed.
    EXPECT_EQ(h.call("cleanup_old_attachments", {{"projectPath", project}, {"maxAgeDays", 0}})["ok"], 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST(SessionManifestBlackBox, TheManifestOfAStoredSession) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    // The commit fixes the base with `a.txt` alone. `b.txt` is written afterwards and stays
    // uncommitted, so it is the one change the manifest reports.
    repo.commit_all("base");
    repo.write("b.txt", "b\n");
    std::filesystem::create_directories(dir / "data");
    // Done before the application starts, so the session is already stored when it opens the
    // database. The row names no base.
    plant(dir / "data" / "ravelthorn.db",
          fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, isolation) VALUES "
                      "('s1', 'claude_code', 's1', '{}', 'closed', '2024-01-01T00:00:00Z', 'shared');",
                      repo.path().string()));
    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    auto manifest = h.call("session_change_manifest", {{"sessionId", "s1"}});
    ASSERT_TRUE(manifest.contains("ok")) << manifest.dump();
    // The base is the tree of HEAD, not the commit itself. Doubled braces stand for single ones in
    // the format string.
    EXPECT_EQ(manifest["ok"].dump(),
              fmt::format(R"({{"sessionId":"s1","baseTreeSha":"{}","changes":[{{"path":"b.txt","status":"added"}}],"present":[],"truncated":false}})",
                          repo.git({"rev-parse", "HEAD^{tree}"})));
    EXPECT_EQ(h.call("session_change_manifest", {{"sessionId", "nobody"}})["err"], "Session not found: nobody");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
