// A task's images and files sealed as encrypted assets, and the refusals of
// what cannot be.
#include <gtest/gtest.h>

#include <fstream>

#include "storage/shared_task_boards.h"
#include "support/temp_dir.h"
#include "task_board_sync/asset_preparation.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {
namespace {

// Sets the share id and the epoch and leaves the other fields at their defaults. The epoch goes in
// unchecked, so a test can pass -1 to reach the refusal of a bad one.
SharedTaskBoard board_at_epoch(std::int64_t epoch) {
    SharedTaskBoard b;
    b.shared_project_id = "11111111-1111-4111-8111-111111111111";
    b.key_epoch = epoch;
    return b;
}

TEST(AssetPreparation, ImageDataUrls) {
    struct Case {
        std::string url;
        std::string expected;  // the media type, or the refusal
    };
    // AAEC is whole base64 for the bytes 0, 1 and 2, so the rows that carry it turn on their
    // prefix alone. The last row drops a character: AAE is neither four characters long nor
    // padded.
    Case const cases[] = {
        {"data:image/png;base64,AAEC", "image/png"},
        {"data:image/svg+xml;base64,AAEC", "image/svg+xml"},
        {"data:image/png,AAEC", "A task image is not a valid data URL and cannot be encrypted for sharing."},
        {"image/png;base64,AAEC", "A task image is not a valid data URL and cannot be encrypted for sharing."},
        {"data:text/plain;base64,AAEC", "A task image has an invalid media type and cannot be encrypted for sharing."},
        {"data:image/png;charset=x;base64,AAEC",
         "A task image has an invalid media type and cannot be encrypted for sharing."},
        {"data:image;base64,AAEC", "A task image has an invalid media type and cannot be encrypted for sharing."},
        {"data:image/png;base64,AAE", "A task image has invalid base64 data and cannot be encrypted for sharing."},
    };
    // A refusal is a plain string like the media type, so one expected column serves both
    // outcomes.
    for (auto const& c : cases) {
        auto parts = task_sync_v2_image_parts(c.url);
        EXPECT_EQ(parts ? parts->media_type : parts.error(), c.expected) << c.url;
    }
}

TEST(AssetPreparation, ChunksManifestAndAssetId) {
    test::TempDir dir;
    // The capitals are deliberate input: the media type must be found from .MD as from .md, while
    // the manifest keeps the name as it is on disk.
    auto const path = (dir / "Notes.MD").string();
    std::string const content(196'001, 'n');
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the preparation reads it.
    std::ofstream(path, std::ios::binary) << content;
    crypto::Key32 key{};
    key.fill(7);
    auto board = board_at_epoch(3);
    // Images and attachments arrive as JSON texts. The images come first in the result, so index 0
    // below is the GIF and index 1 the file.
    auto assets = prepare_task_sync_v2_assets(key, board, "aaaaaaaa-0000-4000-8000-000000000001",
                                              R"(["data:image/gif;base64,AAEC"])", "[\"" + path + "\"]");
    ASSERT_TRUE(assets) << assets.error();
    ASSERT_EQ(assets->size(), 2u);
    EXPECT_EQ((*assets)[0].chunk_frames.size(), 1u);
    EXPECT_EQ((*assets)[1].chunk_frames.size(), 2u);  // 196000 bytes, then one
    for (auto const& asset : *assets) {
        // The id is the hash of the sealed manifest, not of the file's content, so the id can be
        // checked without the key.
        EXPECT_EQ(asset.descriptor.asset_id, task_sync::sha256_text(asset.manifest_frame));
        EXPECT_EQ(asset.descriptor.key_epoch, 3u);
    }
    auto manifest = task_sync::decrypt_asset_manifest(key, board.shared_project_id, 3, (*assets)[1].manifest_frame);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->filename, "Notes.MD");
    EXPECT_EQ(manifest->mime_type, "text/markdown");
    EXPECT_EQ(manifest->content_length, content.size());

    struct Case {
        std::string images, attachments, expected;
    };
    // Each row spoils one of the two lists and leaves the other empty. Nothing here creates the
    // /work paths, yet they must be refused for their last part (".." or nothing) and not as
    // unreadable files.
    Case const refusals[] = {
        {"{}", "[]", "A task has invalid image data and cannot be encrypted for sharing."},
        {"[]", "[1]", "A task has invalid attachment data and cannot be encrypted for sharing."},
        {"[]", "[\" \"]", "A task has an empty attachment reference and cannot be encrypted for sharing."},
        {"[]", "[\"/work/..\"]", "A task attachment has an unsafe file name and cannot be shared."},
        {"[]", "[\"/work/\"]", "A task attachment has an unsafe file name and cannot be shared."},
        {"[]", "[\"" + (dir / "missing.txt").string() + "\"]",
         "A selected task attachment cannot be read. Keep it available, then save the task again."},
    };
    for (auto const& c : refusals)
        EXPECT_EQ(prepare_task_sync_v2_assets(key, board, "t", c.images, c.attachments).error(), c.expected)
            << c.attachments;
    // One more than the limit of 256. These calls pass lists of strings where the ones above pass
    // JSON texts.
    std::vector<std::string> many(257, "data:image/png;base64,AAEC");
    std::vector<std::string> const none;
    EXPECT_EQ(prepare_task_sync_v2_assets(key, board, "t", many, none).error(),
              "A shared task can contain at most 256 encrypted files and images.");
    // The single image is a valid one, which leaves the negative epoch as the reason to refuse.
    EXPECT_EQ(prepare_task_sync_v2_assets(key, board_at_epoch(-1), "t", std::vector<std::string>{"data:image/png;base64,AAEC"},
                                          none)
                  .error(),
              "The local shared-board key epoch is invalid.");
}

}  // namespace
}  // namespace ravel::task_board_sync
