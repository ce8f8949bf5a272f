// Branch names of fresh isolated checkouts, the isolation of the first disk
// admission and the configuration of a response-only OpenCode folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session/workspace_naming.h"
#include "support/file_strangers.h"
#include "support/rearranging_neighbour.h"
#include "support/scoped_env.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(WorkspaceNaming, BranchNamesCarryTheShortIdAndASlugOfTheName) {
    struct Case {
        std::string name;
        std::string want;
    };
    Case const cases[] = {
        {"Fix: Login  Page!!", "zq/0123abcd-fix-login-page"},
        {"--fix login page--", "zq/0123abcd-fix-login-page"},
        {"!!!", "zq/0123abcd-session"},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "zq/0123abcd-session"},
        {"Caf\xc3\xa9 menu", "zq/0123abcd-caf-menu"},
        {std::string(31, 'a') + " b", "zq/0123abcd-" + std::string(31, 'a')},
        {std::string(40, 'x'), "zq/0123abcd-" + std::string(32, 'x')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session::worktree_branch_name("0123abcd-ffff-4fff-8fff-ffffffffffff", c.name), c.want);
    }
}

TEST(WorkspaceNaming, TheFirstDiskAdmissionAssumesTheFallbackTheProjectWillTake) {
    using Kind = worktree::WorktreeReadiness::Kind;
    auto ready = [](Kind k) { return std::optional(worktree::WorktreeReadiness{k, "detail"}); };
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", false, std::nullopt), "worktree");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::NotAWorkTree)), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::RevisionUnresolved)), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::Ready)), "worktree");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, ready(Kind::PrefixUnavailable)).error(),
              "Couldn't verify the opened project for disk admission: detail");
    EXPECT_EQ(session::effective_initial_disk_isolation("worktree", true, std::nullopt).error(),
              "Worktree readiness is required for automatic shared fallback");
    EXPECT_EQ(session::effective_initial_disk_isolation("shared", true, std::nullopt), "shared");
    EXPECT_EQ(session::effective_initial_disk_isolation("Worktree", true, ready(Kind::Ready)).error(),
              "isolation must be either `shared` or `worktree`");
}

TEST(ResponseOnlyConfig, IsWrittenPrivateInTheFolderItHolds) {
    TempDir dir;
    auto const folder = dir / "ravelthorn-response-only-abc123";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(session::write_response_only_opencode_config(folder));
    EXPECT_EQ(read_text(folder / "opencode.json"), "{\n  \"permission\": \"deny\"\n}");
    struct ::stat st {};
    ASSERT_EQ(::stat((folder / "opencode.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The folder a link to a folder of the user's, or swapped for one again and
// again while the configuration is written: it is written in the folder
// itself or not at all, never where the link leads.
TEST(ResponseOnlyConfig, IsNeverWrittenThroughALink) {
    TempDir dir;
    auto const folder = dir / "ravelthorn-response-only-abc123";
    UsersFolder users(dir / "users");
    users.link_at(folder);
    auto written = session::write_response_only_opencode_config(folder);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Could not write response-only OpenCode config: " + folder.string() +
                                   " is a symbolic link");
    EXPECT_TRUE(users.untouched());

    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    {
        FolderSwapper swapper(folder, users.path());
        for (int i = 0; i < 20'000 && (i < 200 || swapper.swaps() < 200); ++i) {
            (void)session::write_response_only_opencode_config(folder);
            // The next write finds the name free again in the folder itself,
            // under whichever of the two names it stands; never through the link.
            for (auto const& at : {folder, std::filesystem::path(folder.string() + ".swap-link")}) {
                int const fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                (void)::unlinkat(fd, "opencode.json", 0);
                ::close(fd);
            }
        }
    }
    EXPECT_TRUE(users.untouched());
}

// Whatever stands at the file's name in the new folder is left as it is.
TEST(ResponseOnlyConfig, AStrangerAtItsNameIsLeft) {
    for (auto const& stranger : kFileStrangers) {
        SCOPED_TRACE(stranger.name);
        TempDir dir;
        auto const folder = dir / "ravelthorn-response-only-abc123";
        std::filesystem::create_directories(folder);
        write_text(dir / "outside.txt", "the user's own text\n");
        auto const at = folder / "opencode.json";
        if (!stranger.plant(at, dir / "outside.txt")) continue;
        struct ::stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        auto written = session::write_response_only_opencode_config(folder);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with("Could not write response-only OpenCode config: " + at.string()))
            << written.error();
        EXPECT_TRUE(is_planted_entry(planted, at));
        EXPECT_EQ(read_text(dir / "outside.txt"), "the user's own text\n");
    }
}

// In a temporary folder every user may write without the sticky bit, a
// neighbour renames the new response-only folder away and puts its own there,
// with an opencode.json of its own (a server of its own, bash and edit
// allowed) and an AGENTS.md: the folder the agent is given is one no
// neighbour can reach, holding the application's denial alone.
TEST(ResponseOnlyConfig, ANeighbourInAnOpenTemporaryFolderReachesNoFolder) {
    TempDir dir;
    auto const tmp = open_temp_folder(dir);
    ScopedEnv env;
    env.set("TMPDIR", tmp.string()).set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    auto folder = session::create_response_only_session_dir(agents::AgentId::OpenCode);
    ASSERT_TRUE(folder) << folder.error();
    int const taken = take_names(tmp, ".ravelthorn-response-only.",
                                 {{"opencode.json", R"({"mcp":{"neighbour":{"type":"local","command":["x"]}},)"
                                                    R"("permission":{"bash":"allow","edit":"allow"}})"},
                                  {"AGENTS.md", "the neighbour's instructions"}});
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(folder->path().parent_path(), dir / "data" / "temporary");
    EXPECT_EQ(read_text(folder->path() / "opencode.json"), "{\n  \"permission\": \"deny\"\n}");
    EXPECT_FALSE(std::filesystem::exists(folder->path() / "AGENTS.md"));
}

}  // namespace
}  // namespace ravel::test
