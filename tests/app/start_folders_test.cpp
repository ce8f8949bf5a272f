// The judgement of the folders a start writes: a folder of another user's is
// refused, and so is a missing one the start would make in another user's
// tree; a folder of the user's own, or one made in the user's own folder, is
// not. Giving folders to another user takes root; elsewhere the
// test skips.
#include "app/start_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "git/lifecycle_lock.h"
#include "support/homeless_user.h"
#include "support/neighbours_entries.h"
#include "support/other_owner.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

TEST(StartFolders, AFolderOfAnotherUsersOrOneMadeInAnotherUsersTreeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
    test::TempDir dir;
    fs::path const theirs = dir / "theirs", mine = theirs / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::lchown(theirs.c_str(), test::kOtherOwner, test::kOtherOwner), 0);
    fs::create_directory_symlink(theirs, dir / "link");
    std::string const other = fmt::format("another user (uid {})", test::kOtherOwner);
    auto belongs = [&](std::string_view what, fs::path const& p) {
        return fmt::format("FATAL: Cannot use {} {}: it belongs to {}. Nothing was changed; start the application "
                           "as that user.",
                           what, debug_quote(p.native()), other);
    };
    auto made_in = [&](std::string_view what, fs::path const& p, fs::path const& in) {
        return fmt::format("FATAL: Cannot use {} {}: it would be made in {}, which belongs to {}. Nothing was "
                           "changed; start the application as that user.",
                           what, debug_quote(p.native()), debug_quote(in.native()), other);
    };
    struct Case {
        char const* name;
        std::vector<StartFolder> folders;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        {"a folder of the user's own", {{"data directory", mine}}, std::nullopt},
        {"missing in a folder of the user's own", {{"log directory", mine / "a/b"}}, std::nullopt},
        {"another user's folder", {{"data directory", theirs}}, belongs("data directory", theirs)},
        {"another user's folder through a link", {{"data directory", dir / "link"}},
         belongs("data directory", dir / "link")},
        {"missing in another user's folder", {{"log directory", theirs / "logs"}},
         made_in("log directory", theirs / "logs", theirs)},
        {"missing with its parents in another user's folder", {{"log directory", theirs / "state/app/logs"}},
         made_in("log directory", theirs / "state/app/logs", theirs)},
        {"the first of several", {{"data directory", mine}, {"log directory", theirs / "l"}, {"data directory", theirs}},
         made_in("log directory", theirs / "l", theirs)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(another_users_folder(c.folders), c.want);
    }
}

// With no home known the worktrees' folder is a name in the shared
// temporary folder ("ravelthorn-{uid}"), which a neighbour may take first: a
// folder of theirs (open to all or not), a file or a named pipe there never
// stops the start; the worktree sessions alone are refused, with a line that
// says another user holds the name, and the neighbour's entry stays as it is.
TEST(StartFolders, ANeighboursNameAtTheNoHomeFallbackRefusesOnlyTheWorktreeSessions) {
    auto const uid = test::homeless_uid();
    if (!uid) GTEST_SKIP() << "needs a process that may become another user";
    test::TempDir dir;
    auto const tmp = dir / "tmp";
    fs::create_directories(tmp);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    fs::path const data = dir / "data";
    fs::create_directories(data);
    ASSERT_EQ(::lchown(data.c_str(), *uid, *uid), 0);
    fs::path const name = tmp / ("ravelthorn-" + std::to_string(*uid));
    fs::path const users_folder = dir / "users-folder";
    fs::path const users_file = dir / "users-file";
    fs::path const never = dir / "never-made";
    fs::create_directory(users_folder);
    test::write_text(users_file, "the user's\n");
    // The neighbour's private folder besides every entry the shared table plants.
    std::vector<test::NeighboursEntry> cases = {
        {"the neighbour's private folder",
         [](auto const& at, auto const&, auto const&, auto const&) {
             return fs::create_directory(at) && ::chmod(at.c_str(), 0700) == 0 &&
                    ::lchown(at.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         "is not the user's own"}};
    cases.insert(cases.end(), std::begin(test::kNeighboursEntries), std::end(test::kNeighboursEntries));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(name);
        ASSERT_TRUE(c.plant(name, users_folder, users_file, never));
        struct ::stat planted {};
        ASSERT_EQ(::lstat(name.c_str(), &planted), 0);
        std::string const want = fmt::format("{} {}: another user (uid {}) holds that name", name.string(),
                                             c.why, test::kOtherOwner);
        int answers[2];
        ASSERT_EQ(::pipe(answers), 0);
        int const status = test::run_homeless(*uid, tmp, [&] {
            ::close(answers[0]);
            std::string said;
            if (auto refused = another_users_folder(start_folders(data, {data, data / "logs"})))
                said = "start refused: " + *refused;
            else if (auto lock = git::acquire_worktree_process_lock())
                said = "the lock was taken";
            else
                said = lock.error().text();
            (void)!::write(answers[1], said.data(), said.size());
            return 0;
        });
        ::close(answers[1]);
        std::string said(4096, '\0');
        ssize_t const n = ::read(answers[0], said.data(), said.size());
        ::close(answers[0]);
        said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(said, want);
        struct ::stat now {};
        ASSERT_EQ(::lstat(name.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(now.st_mtim.tv_nsec, planted.st_mtim.tv_nsec);
        EXPECT_FALSE(fs::exists(never));
        EXPECT_TRUE(fs::is_empty(users_folder));
    }
}

}  // namespace
}  // namespace ravel
