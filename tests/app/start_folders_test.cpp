// The judgement of the folders a start writes: a folder of another user's is
// refused, and so is a missing one the start would make in another user's
// tree; a folder of the user's own, or one made in the user's own folder, is
// not. Giving folders to another user takes root; elsewhere the
// test skips.
#include "app/start_folders.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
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

}  // namespace
}  // namespace ravel
