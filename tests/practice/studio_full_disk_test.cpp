// The studio's writes on a disk that fills up half way: each answers its
// failure and leaves the document or the backup as it was, with nothing
// half-written beside it.
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "practice/backups.h"
#include "practice/cabinet.h"
#include "practice/history.h"
#include "practice/templates.h"
#include "practice/vault.h"
#include "studio_fixture.h"
#include "support/small_volume.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::temporaries_in;
using test::tree_snapshot;
using test::write_text;

constexpr std::size_t kKiB = 1024;

// A cabinet on a small tmpfs of this test process's own mount namespace.
class StudioFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!small.mounted()) GTEST_SKIP() << small.why_unmounted();
        auto load = create_cabinet(volume, "Cab", "generic");
        ASSERT_TRUE(load) << load.error();
        (void)create_client(root, "Ana");
    }

    // Fills the volume until only left bytes are free.
    void leave_free(std::size_t left) { ASSERT_TRUE(small.fill_leaving(left)); }

    TempDir dir;
    test::SmallVolume small{dir / "volume", 2048 * kKiB};
    stdfs::path volume = small.path();
    stdfs::path root = volume / "Cab";
};

std::string const kNoSpace = "No space left on device (os error 28)";

TEST_F(StudioFullDisk, AVersionThatDoesNotFitLeavesTheDocumentAsItWas) {
    std::string const signed_text(600 * kKiB, 's');
    std::string const current(8 * kKiB, 'c');
    write_text(root / "Ana" / "contract.docx", signed_text);
    ASSERT_TRUE(save_version(root, "Ana", "contract.docx", "signed"));
    write_text(root / "Ana" / "contract.docx", current);
    // Room for the document's own version and the manifest, not for the copy.
    leave_free(200 * kKiB);

    auto restored = restore_version(root, "Ana", "contract.docx", "1");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Failed to restore version: " + kNoSpace);
    EXPECT_EQ(read_text(root / "Ana" / "contract.docx"), current);
    EXPECT_TRUE(temporaries_in(root / "Ana").empty());
}

TEST_F(StudioFullDisk, ABackupThatDoesNotFitLeavesTodaysBackupAsItWas) {
    stdfs::path const backups = volume / "backups";
    write_text(vault_dir(root) / "research" / "brief.bin", std::string(300 * kKiB, 'a'));
    auto first = run_backup(root, backups);
    ASSERT_TRUE(first) << first.error();
    auto const before = tree_snapshot(first->path);
    write_text(vault_dir(root) / "research" / "brief.bin", std::string(300 * kKiB, 'b'));
    leave_free(100 * kKiB);

    auto second = run_backup(root, backups);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to copy file: " + kNoSpace);
    EXPECT_EQ(tree_snapshot(first->path), before);
    EXPECT_EQ(temporaries_in(backups), std::set<std::string>{});
}

TEST_F(StudioFullDisk, ATemplateThatDoesNotFitIsNotAdded) {
    TempDir sources;
    write_text(sources / "Claim.docx", std::string(300 * kKiB, 't'));
    leave_free(100 * kKiB);
    auto added = add_template(root, sources / "Claim.docx", "Claim");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Failed to copy template: " + kNoSpace);
    EXPECT_FALSE(stdfs::exists(root / "_templates" / "Claim.docx"));
    EXPECT_TRUE(temporaries_in(root / "_templates").empty());
}

TEST_F(StudioFullDisk, AnExportThatDoesNotFitLeavesTheEarlierArchive) {
    // Bytes that do not compress, so the archive is as large as the file.
    std::string scan(300 * kKiB, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : scan) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    write_text(root / "Ana" / "scan.pdf", scan);
    stdfs::path const out = volume / "exports";
    auto first = export_client_zip(root, "Ana", out / "ana.zip");
    ASSERT_TRUE(first) << first.error();
    std::string const archive = read_text(out / "ana.zip");
    write_text(root / "Ana" / "letter.docx", "l");
    leave_free(100 * kKiB);

    auto second = export_client_zip(root, "Ana", out / "ana.zip");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to create zip: " + kNoSpace);
    EXPECT_EQ(read_text(out / "ana.zip"), archive);
    EXPECT_TRUE(temporaries_in(out).empty());
}

}  // namespace
}  // namespace ravel::practice
