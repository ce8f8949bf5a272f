// The application killed while it seeds a recall vault, after notes are
// written and before they are indexed: the next start rebuilds the vault's
// index from its files before it answers anything, and removes the
// temporaries the killed run left, touching no file of any other name.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct RecallCrashRecoveryTest : ::testing::Test {
    TempDir dir;
    fs::path project = dir / "project";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

TEST_F(RecallCrashRecoveryTest, TheNextStartRebuildsTheIndexOfAVaultKilledMidWrite) {
    GitRepo repo(project);
    repo.write("src/a.txt", "a\n");
    repo.write("docs/adr/0001-use-sqlite.md", "# Use SQLite\n\nOne file, no server.\n");
    repo.write("docs/adr/0002-one-binary.md", "# One binary\n\nShipped whole.\n");
    repo.commit_all("base");
    std::string const p = project.string();
    fs::path const pid_file = dir / "app.pid";

    {
        // Seeding writes the decision records as notes, then reads the history
        // with git log; the application dies at that call.
        GitInterposer git(dir / "git", {{"--name-only", kill_process_in(pid_file), ""}});
        Harness h(options());
        write_text(pid_file, std::to_string(h.pid()));
        EXPECT_EQ(h.call("recall_status", {{"projectPath", p}})["ok"]["status"]["note_count"], 0);
        Json seed = Json::object();
        seed["id"] = 1000;
        seed["cmd"] = "recall_force_seed";
        seed["args"] = Json({{"projectPath", p}});
        h.send_line(dump_json(seed));
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "git/step-0"); }, std::chrono::seconds(60)))
            << "seeding never reached git log";
        EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
    }
    auto const written = names_in(project / ".recall/notes/decisions");
    ASSERT_EQ(written.size(), 2u) << "the notes were written before the kill";

    // What else a crash leaves: a temporary of the gone run in the data
    // folder, beside files that only look like one.
    fs::path const data = dir / "data";
    std::string const stranded = stranded_temporary_name("settings.json");
    write_text(data / stranded, "{\"half");
    write_text(data / "settings.json.tmp", "a user's file");
    write_text(data / ".notes.rvtmp", "a user's file");

    Harness h(options());
    auto const status = h.call("recall_status", {{"projectPath", p}})["ok"]["status"];
    EXPECT_EQ(status["note_count"], 2);
    EXPECT_TRUE(status["last_indexed_at"].is_string());
    auto found = h.call("recall_get_health", {{"projectPath", p}})["ok"];
    EXPECT_EQ(found["noteCount"], 2);
    for (auto const& name : names_in(project / ".recall"))
        EXPECT_FALSE(name.starts_with(".")) << name << " was left in the vault";
    EXPECT_FALSE(fs::exists(data / stranded));
    EXPECT_EQ(read_text(data / "settings.json.tmp"), "a user's file");
    EXPECT_EQ(read_text(data / ".notes.rvtmp"), "a user's file");
    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_NE(h.stderr_text().find("[startup] Recall index rebuilt after an interrupted write: 1 vault(s)"),
              std::string::npos)
        << h.stderr_text();
}

}  // namespace
}  // namespace ravel::test
