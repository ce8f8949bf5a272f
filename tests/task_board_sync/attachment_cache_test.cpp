// The attachment cache of shared boards: which media types and file names a
// downloaded asset may carry, and files that are whole or absent.
#include "task_board_sync/attachment_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/temporary_files.h"
#include "fake_cli/fake_cli_support.h"
#include "support/file_size_limit.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "task_board_sync/board_builder.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;
using test::names_in;

// The hash of an arbitrary text: the cache takes only ids that decode to 32 bytes, and uses the id
// as a folder name.
const std::string kAsset = task_sync::sha256_text("manifest");

// Only the last part of a path counts, and a trailing slash or "/." is passed over, so "dir/."
// gives "dir", while "dir/.." has no name to give. Characters outside the accepted set become one
// underscore each, not one per byte: the two bytes of an accented e give a single "_". A
// backslash, a control character, broken UTF-8 or more than 255 bytes drops the whole name for
// "attachment", and a name of nothing but dots and spaces gets the asset id added.
TEST(AttachmentCache, SafeFileNames) {
    struct Case {
        std::string given;
        std::string expected;
    } const cases[] = {
        {"report.pdf", "report.pdf"},
        {"dir/sub/report.pdf", "report.pdf"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
        {"Plan v2 - final_notes.1.txt", "Plan v2 - final_notes.1.txt"},
        {"a\\b.pdf", "attachment"},
        {std::string(256, 'a'), "attachment"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {"...", "attachment-" + kAsset},
        {" . ", "attachment-" + kAsset},
        {" .x. ", " .x. "},
        {"", "attachment"},
        {"dir/..", "attachment"},
        {"dir/.", "dir"},
        {"dir/", "dir"},
        {"tab\there", "attachment"},
        {"del\x7F", "attachment"},
        {"a:b*c?.txt", "a_b_c_.txt"},
        {"\xFF.txt", "attachment"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(task_sync_v2_safe_attachment_filename(c.given, kAsset), c.expected) << c.given;
}

// A slash between two empty halves is enough, but parameters, commas and control characters are
// refused, and so is a type with no slash. The length limit counts the whole type: "a/" and 510
// letters make 512 and pass, one letter more fails. Bytes above 0x7F are let through.
TEST(AttachmentCache, MediaTypes) {
    struct Case {
        std::string type;
        bool valid;
    } const cases[] = {
        {"image/png", true},
        {"application/pdf", true},
        {"/", true},
        {"text/plain; charset=utf-8", false},
        {"image/png,x", false},
        {"plain", false},
        {"", false},
        {"text/\x1F", false},
        {"text/\x7F", false},
        {"text/caf\xC3\xA9", true},
        {"a/" + std::string(510, 'b'), true},
        {"a/" + std::string(511, 'b'), false},
    };
    for (auto const& c : cases) EXPECT_EQ(task_sync_v2_valid_mime_type(c.type), c.valid) << c.type;
}

TEST(AttachmentCache, AFileIsWrittenWholeAndRewrittenInPlace) {
    test::TempDir data;
    test::ScopedEnv env;
    // Points the cache at the temporary folder, so the test writes nothing into the real
    // application data.
    env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
    auto board = shared_board();
    // The cache's layout is a version folder, then the share, then the asset, so equal file names
    // of different assets cannot collide.
    auto folder = data.path() / "shared-task-assets" / "v2" / kBoardShare / kAsset;

    auto first = write_materialized_task_sync_v2_attachment(board, kAsset, "notes/r\xC3\xA9sum\xC3\xA9.pdf", "first");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (folder / "r_sum_.pdf").string());
    EXPECT_EQ(test::read_text(*first), "first");

    // Given without the "notes/" part, the name still comes down to the same cached file, whose
    // content must be replaced.
    auto second = write_materialized_task_sync_v2_attachment(board, kAsset, "r\xC3\xA9sum\xC3\xA9.pdf", "second, longer");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(test::read_text(*second), "second, longer");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"r_sum_.pdf"}) << "no temporary file stays behind";
}

TEST(AttachmentCache, AFailedRenameLeavesNoTemporaryFile) {
    test::TempDir data;
    test::ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
    auto folder = data.path() / "shared-task-assets" / "v2" / kBoardShare / kAsset;
    // A non-empty directory where the file belongs cannot be replaced.
    std::filesystem::create_directories(folder / "report.pdf" / "inside");

    // The write gets as far as its last step, the rename, and fails there. Only the start of the
    // message is compared, since the system's own wording follows it.
    auto written = write_materialized_task_sync_v2_attachment(shared_board(), kAsset, "report.pdf", "bytes");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Ravelthorn could not finalize a downloaded shared attachment: "))
        << written.error();
    // The directory in the way is still there and the temporary file beside it is gone.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.pdf"});
}

// A download killed while it is written (stopped by the system at an exact
// byte) leaves no cached file, only its temporary; the start-up's sweep takes
// that away and keeps a download still under way in another instance.
TEST(AttachmentCache, AKilledDownloadLeavesOnlyATemporaryTheStartUpSweeps) {
    test::TempDir data;
    test::ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
    auto folder = data.path() / "shared-task-assets" / "v2" / kBoardShare / kAsset;
    // The limit of 50000 bytes falls in the middle of the 100000 to be written, so SIGXFSZ ends
    // the process before the file is complete and before it could get its final name.
    EXPECT_EQ(test::run_killed_past_file_size(50000,
                                              [&] {
                                                  (void)write_materialized_task_sync_v2_attachment(
                                                      shared_board(), kAsset, "report.pdf", std::string(100000, 'p'));
                                              }),
              SIGXFSZ);
    auto left = names_in(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(temporary_maker(left[0])) << left[0];
    // Named by this process, which is still running, so the sweep must take it for a download
    // under way. The count of 1 below is then the killed download's file alone.
    std::string const live = temporary_name_for("other.pdf");
    test::write_text(folder / live, "under way");
    EXPECT_EQ(sweep_task_sync_v2_attachment_cache(data.path()), 1u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{live});
}

// A folder of the cache (its top, or the folder of its version) a link to a
// folder of the user's that holds what looks like a stranded download, and
// exchanged for one again and again while downloads are written and the
// start-up sweeps: the link is refused, as the start's tightening tells it,
// and nothing is made, written or removed in the user's folder.
TEST(AttachmentCache, NothingIsWrittenOrSweptThroughAFolderThatIsALink) {
    test::TempDir data;
    test::ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
    // A name the sweep would remove in a real cache folder, so a sweep that followed the link
    // would be seen to delete the user's file.
    std::string const stranded = test::stranded_temporary_name("report.pdf");
    std::filesystem::path const top = data.path() / "shared-task-assets";
    struct Case {
        std::filesystem::path folder;
        std::filesystem::path below;  // where the user's file lies below the linked folder
    } const cases[] = {
        {top, std::filesystem::path("v2") / kBoardShare / kAsset / stranded},
        {top / "v2", std::filesystem::path(kBoardShare) / kAsset / stranded},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder.filename().string());
        std::map<std::string, std::string> const files{{c.below.string(), "the user's own\n"}};
        {
            // First a link that stays put: both the sweep and the write must refuse it, and both
            // messages must name the linked folder and not something below it.
            test::UsersFolder users(data / "users", files);
            users.link_at(c.folder);
            auto swept = sweep_task_sync_v2_attachment_cache(data.path());
            EXPECT_FALSE(swept);
            if (!swept) EXPECT_EQ(swept.error().text(), c.folder.string() + " is a symbolic link");
            auto written = write_materialized_task_sync_v2_attachment(shared_board(), kAsset, "report.pdf", "bytes");
            EXPECT_FALSE(written);
            if (!written)
                EXPECT_EQ(written.error(), "Ravelthorn could not prepare local storage for a shared attachment: " +
                                               c.folder.string() + " is a symbolic link");
            EXPECT_TRUE(users.untouched());
        }
        // Removing a tree takes a link itself and not what it points to. The real folders are then
        // made again, because the swapper needs one to exchange for the link.
        std::filesystem::remove_all(data / "users");
        std::filesystem::remove_all(top);
        std::filesystem::create_directories(top / "v2");
        {
            test::UsersFolder users(data / "users", files);
            {
                // A call may now meet the real folder or the link, or see one become the other
                // halfway, so its result is not compared. What counts is that the user's folder
                // stays as it was.
                test::FolderSwapper swapper(c.folder, users.path());
                for (int i = 0; i < 100; ++i) {
                    (void)sweep_task_sync_v2_attachment_cache(data.path());
                    (void)write_materialized_task_sync_v2_attachment(shared_board(), kAsset, "report.pdf", "bytes");
                }
                // Without a single exchange the loop would have tested only the plain folder.
                EXPECT_GT(swapper.swaps(), 0u);
            }
            // Looked at after the swapper's scope has ended, when nothing is moving any more.
            EXPECT_TRUE(users.untouched());
        }
        std::filesystem::remove_all(data / "users");
        std::filesystem::remove_all(top);
        // Lies beside the top folder, not inside it, so removing the top folder does not reach it.
        std::filesystem::remove_all(top.string() + ".swap-link");
    }
}

TEST(AttachmentCache, RefusalsBeforeAnythingIsWritten) {
    test::TempDir data;
    test::ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
    // The id would become part of a path, so it has to be refused before any folder is made. The
    // expected text comes from the decoder itself and follows any change of its wording.
    auto bad_id = write_materialized_task_sync_v2_attachment(shared_board(), "../../etc", "x.txt", "bytes");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), task_sync::decode_32_bytes("../../etc", "asset id").error());

    // A file where the cache folder belongs.
    test::write_text(data / "shared-task-assets", "not a folder");
    auto blocked = write_materialized_task_sync_v2_attachment(shared_board(), kAsset, "x.txt", "bytes");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Ravelthorn could not prepare local storage for a shared attachment.");
    // The blocking file is the only entry, so neither refusal left a folder or a temporary file
    // behind.
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"shared-task-assets"});
}

}  // namespace
}  // namespace ravel::task_board_sync
