/*
 * Pins down how a saved handover note is read back out of a Git commit, and which relative paths
 * may name one. The tests commit a note through the fixture, hand the resulting id and path to the
 * reader, and compare either the exact text or the error's message, kind and raw detail. A refusal
 * has to come back as an error, not as shortened or altered text.
 */
#include <gtest/gtest.h>

#include "handover/handover_artifact.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::read_handover_artifact;
using handover::validate_handover_artifact_relative_path;

// dir is declared before repo because repo is built inside it; members are destroyed in reverse,
// so the folder outlives the repository.
struct HandoverArtifactTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string const path = ".ravelthorn/handovers/2025-03-07T09-05-03.042Z-feature-0123456789ab.md";

    // Commits the note at path and returns the commit id.
    std::string save(std::string const& text, std::string const& at) {
        repo.write(at, text);
        repo.commit_all("handover");
        return repo.git({"rev-parse", "HEAD"});
    }
    // Turns a success into "<ok>", so a read that should have failed shows up as a text mismatch
    // and error() is not called on a result that holds a value.
    std::string error_of(std::expected<std::string, git::GitOpError> const& r) {
        return r ? std::string("<ok>") : r.error().message;
    }
};

TEST_F(HandoverArtifactTest, PathRule) {
    EXPECT_TRUE(validate_handover_artifact_relative_path(path));
    std::string const outside = "The recovery artifact must be inside the repository handover folder.";
    std::string const bad = "The recovery artifact path is not a valid handover Markdown file.";
    struct Case {
        std::string path;
        std::string error;
    };
    // Only the first path lacks the folder prefix and gets the "outside" message. The second
    // climbs out with ".." but still starts with the prefix, so it counts as a bad name. The last
    // has a file name of 253 + 3 = 256 characters.
    std::vector<Case> cases = {
        {"notes/a.md", outside},
        {".ravelthorn/handovers/../../etc.md", bad},
        {".ravelthorn/handovers/sub/a.md", bad},
        {".ravelthorn/handovers/a.txt", bad},
        {".ravelthorn/handovers/a b.md", bad},
        {".ravelthorn/handovers/" + std::string(253, 'a') + ".md", bad},
    };
    for (auto const& c : cases) {
        auto r = validate_handover_artifact_relative_path(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.error) << c.path;
        EXPECT_EQ(r.error().kind, git::GitErrorKind::InvalidName);
        EXPECT_TRUE(r.error().raw.starts_with("refused artifact path \"")) << r.error().raw;
    }
}

TEST_F(HandoverArtifactTest, ReadsTheExactSavedBytes) {
    // Ends in two newlines, so a reader that trims Git's output would fail the comparison.
    std::string const text = "# Handover\n\nNext: finish the parser.\n\n";
    auto commit = save(text, path);
    EXPECT_EQ(read_handover_artifact(repo.path(), commit, path).value_or("<error>"), text);
    // The commit id is taken in any case.
    std::string upper = commit;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(read_handover_artifact(repo.path(), upper, path).value_or("<error>"), text);
}

TEST_F(HandoverArtifactTest, RefusesRatherThanReturnPartOfIt) {
    auto commit = save("note\n", path);
    // The tree is a real object in this repository, so the refusal must come from its type and not
    // from a failed lookup.
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"});
    auto as_tree = read_handover_artifact(repo.path(), tree, path);
    ASSERT_FALSE(as_tree);
    EXPECT_EQ(as_tree.error().message, "The saved handover commit is no longer available as an exact Git commit.");
    EXPECT_EQ(as_tree.error().raw, "expected commit " + tree + ", found object type \"tree\"");
    EXPECT_EQ(error_of(read_handover_artifact(repo.path(), commit, ".ravelthorn/handovers/other.md")),
              "The saved handover path does not identify a Git blob in that commit.");
    EXPECT_EQ(error_of(read_handover_artifact(dir / "nowhere", commit, path)), "This folder is not a Git repository.");

    std::string const big_path = ".ravelthorn/handovers/big.md";
    // One byte over the limit: 8 * 1024 * 1024 is 8388608.
    auto big = save(std::string(8388609, 'x'), big_path);
    auto too_big = read_handover_artifact(repo.path(), big, big_path);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "The saved handover is too large to restore safely.");
    EXPECT_EQ(too_big.error().raw, "artifact is 8388609 bytes; maximum is 8388608");

    std::string const binary_path = ".ravelthorn/handovers/binary.md";
    // The bytes 0xff and 0xfe cannot occur in UTF-8.
    auto binary = save("\xff\xfe not text", binary_path);
    EXPECT_EQ(error_of(read_handover_artifact(repo.path(), binary, binary_path)),
              "The saved handover is not valid UTF-8 Markdown.");
}

// A handover whose file the named commit does not hold is no blob of that
// commit, whether or not a file stands at its path in the work tree (git
// words the two cases differently).
TEST_F(HandoverArtifactTest, APathTheCommitLacksIsNoBlobWhereverTheFileStands) {
    auto const commit = save("note\n", path);
    std::string const other = ".ravelthorn/handovers/other.md";
    struct Case {
        char const* name;
        bool on_disk;
    } const cases[] = {{"nowhere", false}, {"in the work tree alone", true}};
    // The order matters: the second case leaves its file on disk, so the case with no file has to
    // run first.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.on_disk) repo.write(other, "on disk\n");
        auto const read = read_handover_artifact(repo.path(), commit, other);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, git::GitErrorKind::InvalidName);
        EXPECT_EQ(read.error().message, "The saved handover path does not identify a Git blob in that commit.");
        EXPECT_EQ(read.error().files, std::vector<std::string>{other});
    }
}

}  // namespace
}  // namespace ravel::test
