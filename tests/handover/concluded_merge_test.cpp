/*
 * Checks how the handover code takes MERGE_HEAD away and puts it back, on a real repository whose
 * MERGE_HEAD the tests write by hand. Removal must match one expected commit id and yields the
 * path that the restore then writes to. The second test kills a restore partway, then runs another
 * over what it left behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/temporary_files.h"
#include "handover/concluded_merge.h"
#include "support/file_size_limit.h"
#include "support/git_scenarios.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(MergeHeadFile, OnlyTheReviewedBaseIsClearedAndItIsWrittenBackExactly) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "r");
    // Forty hex digits make a well-formed id, though the repository has no such commit.
    std::string const base(40, 'b');
    auto const path = repo.path() / ".git/MERGE_HEAD";
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::optional<std::string> message;  // none: removed
        // Left empty where only the message is checked.
        std::string raw;
    };
    std::vector<Case> const cases = {
        {"exact base with blank lines", [&] { write_text(path, "\n" + base + "\n\n"); }, std::nullopt, ""},
        {"another commit", [&] { write_text(path, std::string(40, 'c') + "\n"); },
         "The active merge changed before it could be finalized.",
         "expected MERGE_HEAD " + base + ", found [\"" + std::string(40, 'c') + "\"]"},
        {"two heads", [&] { write_text(path, base + "\n" + base + "\n"); },
         "The active merge changed before it could be finalized.", ""},
        {"a directory", [&] { std::filesystem::create_directory(path); },
         "The active merge metadata is not a normal Git file.", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto removed = handover::remove_exact_merge_head(repo.path(), base);
        if (!c.message) {
            ASSERT_TRUE(removed) << removed.error().message;
            EXPECT_FALSE(std::filesystem::exists(path));
            ASSERT_TRUE(handover::restore_exact_merge_head(*removed, base));
            // The blank lines are not kept: "\n" + base + "\n\n" comes back as the id and one
            // newline.
            EXPECT_EQ(read_text(path), base + "\n");
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().message, *c.message);
            if (!c.raw.empty()) {
                EXPECT_EQ(removed.error().raw, c.raw);
            }
            // A refusal must leave the entry in place, be it a file or a directory.
            EXPECT_TRUE(std::filesystem::exists(path));
        }
        // Clears the restored file, the refused file or the directory, so the next case starts
        // with no MERGE_HEAD.
        std::filesystem::remove_all(path);
    }
}

// A restore killed while it writes (stopped by the system at its 20th byte)
// leaves MERGE_HEAD as it was, absent, never cut short where git would fail to
// read it; the next restore sweeps the temporary and writes it whole.
TEST(MergeHeadFile, ARestoreKilledWhileItWritesLeavesNoCutFile) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "r");
    std::string const base(40, 'b');
    auto const path = repo.path() / ".git/MERGE_HEAD";
    // Counts the temporaries directly in .git whose maker is gone; one of a live process would not
    // count.
    auto stranded = [&] {
        std::size_t n = 0;
        for (auto const& e : std::filesystem::directory_iterator(repo.path() / ".git"))
            if (auto maker = temporary_maker(e.path().filename().native()); maker && maker_gone(*maker)) ++n;
        return n;
    };
    // The full text is 41 bytes, the id and a newline, so a limit of 20 falls inside the write.
    EXPECT_EQ(run_killed_past_file_size(20, [&] { (void)handover::restore_exact_merge_head(path, base); }), SIGXFSZ);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Shows the kill came after the temporary was created; a restore that never began would also
    // leave MERGE_HEAD absent.
    EXPECT_EQ(stranded(), 1u);
    ASSERT_TRUE(handover::restore_exact_merge_head(path, base));
    EXPECT_EQ(read_text(path), base + "\n");
    EXPECT_EQ(stranded(), 0u);
}

}  // namespace
}  // namespace ravel::test
