#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/text.h"
#include "git/status_view.h"
#include "support/crafted_indexes.h"
#include "support/git_repo.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using namespace std::chrono_literals;
using test::GitRepo;
using test::TempDir;

// The raw id of a file's contents, written into the repository.
std::string stored_blob(GitRepo const& repo, std::string const& file) {
    std::string const hex = repo.git({"hash-object", "-w", file});
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

// A status whose listings go past the bounds is a repository's status with
// the reason the paths were not counted, never a folder that is no
// repository; and git's listing, however long, is never held.
TEST(StatusBounds, AListingPastTheBoundsIsNamedAndNeverHeld) {
    ListingBounds const normal;
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
        ListingBounds bounds;
        std::uint32_t count;
        std::optional<std::string> refused;
    } const cases[] = {
        {"changes within the bounds",
         [](GitRepo& r) {
             r.write("a.txt", "a\n");
             r.commit_all("first");
             r.write("a.txt", "b\n");
             r.write("new.txt", "n\n");
         },
         normal, 2, std::nullopt},
        {"more untracked files than the bound",
         [](GitRepo& r) {
             r.write("a.txt", "a\n");
             r.commit_all("first");
             for (int i = 0; i < 20; ++i) r.write("u" + std::to_string(i), "u\n");
         },
         {8, normal.bytes, normal.deadline}, 0,
         "the uncommitted paths were not counted: git listed more than 8 entries"},
        // Staged without a commit, the one path of 4,096 entries of 4,000
        // bytes is listed 4,096 times by the listing of what is staged.
        {"an index listing one long path thousands of times",
         [](GitRepo& r) {
             r.write("a.txt", "a\n");
             test::write_text(r.path() / ".git/index",
                              test::index_of_one_repeated_path(test::long_nested_path(4000), 4096,
                                                               stored_blob(r, "a.txt")));
         },
         {normal.entries, 1 << 20, normal.deadline}, 0,
         "the uncommitted paths were not counted: git listed more than 1 MiB"},
        // 4,096 entries of one path of 256 KiB: git's status complains of
        // each and takes longer than its deadline.
        {"an index git's status cannot list within its deadline",
         [](GitRepo& r) {
             r.write("a.txt", "a\n");
             r.commit_all("first");
             test::write_text(r.path() / ".git/index", test::index_of_one_repeated_path(std::string(256 * 1024, 'p'), 4096));
         },
         {normal.entries, normal.bytes, 2s}, 0,
         "the uncommitted paths were not counted: git did not finish the listing within 2s"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        GitRepo repo(dir / "r");
        c.make(repo);
        bool const measured = test::reset_peak_resident(::getpid());
        auto const before = test::resident_bytes(::getpid(), "VmRSS");
        auto const status = get_git_status_blocking(repo.path(), c.bounds).value();
        auto const peak = test::resident_bytes(::getpid(), "VmHWM");
        EXPECT_TRUE(status.path_exists);
        EXPECT_TRUE(status.is_git_repo);
        EXPECT_EQ(status.branch, "main");
        EXPECT_EQ(status.uncommitted_changes, c.count);
        EXPECT_EQ(status.refused, c.refused);
        if (measured && before && peak) {
            EXPECT_LT(test::peak_growth(*before, *peak), std::size_t{64} << 20);
        }
    }
}

}  // namespace
}  // namespace ravel::git
