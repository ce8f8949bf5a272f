/*
 * Builds throwaway directory trees and git repositories, scans them and compares the resulting
 * rows and exclusion counts with exact expected lists. A test writes its files first, describes
 * the root as a project, and then hands that description to a full scan or to a scan of named
 * paths. Small helpers write the bytes, fill in scan options, and pull paths or single rows out of
 * the outcome. Because whole lists are compared, an unexpected extra row fails a test just as a
 * missing one does.
 */
#include "project_context/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "project_context/evidence/fingerprint.h"
#include "project_context/identity.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context::scanner {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// Binary mode keeps newlines and NUL bytes exactly as given. The unnamed stream closes at the end
// of its statement, so the bytes are on disk before a scan starts.
void write(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

Paths paths_of(ScanOutcome const& outcome) {
    Paths out;
    for (auto const& row : outcome.rows) out.push_back(row.path);
    return out;
}

// Returns a reference into the outcome's rows, so the outcome has to outlive the result. A missing
// path throws, which fails the test with the path in the message.
storage::FileRow const& row_of(ScanOutcome const& outcome, std::string const& path) {
    for (auto const& row : outcome.rows)
        if (row.path == path) return row;
    throw std::runtime_error("no row " + path);
}

// The cancel callback always answers false, so truncation seen through this helper has another
// cause. The cap limits how many files have their content hashed, not how many rows come back.
ScanOutcome full(ProjectDescriptor const& d, ProjectContextConfig const& config = {}, std::size_t cap = 25000,
                 std::map<std::string, storage::FileMetadata> const& prior = {}) {
    return scan_with_options(d, config, prior, [] { return false; }, cap);
}

TEST(ScannerTest, MissingRootIsAnEmptyTruncatedOutcome) {
    ProjectDescriptor d;
    d.workspace_path = "/nonexistent/ravel-scan";
    auto const outcome = full(d);
    EXPECT_TRUE(outcome.rows.empty());
    EXPECT_TRUE(outcome.truncated);
}

TEST(ScannerTest, WalkRowsAreClassifiedHashedSortedAndBounded) {
    test::TempDir dir;
    auto const root = dir / "ws";
    write(root / "B.txt", "one\ntwo");
    write(root / "a.txt", "one\ntwo\n");
    write(root / "empty.txt", "");
    // The explicit length is needed: without it the string would end at the first NUL and the file
    // would hold just "a".
    write(root / "nul.txt", std::string("a\0b\n", 4));
    write(root / "logo.png", "png");
    write(root / "LOGO.PNG", std::string("\x89PNG\0\0", 6));
    write(root / "TOOL.BIN", "#!/bin/sh\necho hi\n");
    write(root / "data.dat", std::string(64, '\x01'));
    // Two sizes on either side of a limit: 2,000,000 bytes still earns a row, while the 9,000,000
    // bytes of huge.txt are left out and counted under "size".
    write(root / "big.bin.txt", std::string(2000000, 'x'));
    write(root / "huge.txt", std::string(9 * 1000 * 1000, 'x'));
    write(root / "node_modules" / "x.js", "x");
    write(dir / "outside.txt", "secret");
    // None of the special entries may yield a row: a link within the root, a link leaving it, a
    // named pipe, and a link that points to itself. Opening a pipe that has no writer would
    // normally block, so a scan that tried to read it could hang here.
    fs::create_symlink(root / "a.txt", root / "inner-link");
    fs::create_symlink(dir / "outside.txt", root / "outer-link");
    ::mkfifo((root / "pipe").c_str(), 0600);
    fs::create_symlink("loop", root / "loop");
    // Builds 24 nested directories. ok.txt sits in the 24th and is kept; too-deep.txt sits one
    // level further down and is dropped, which also marks the outcome as truncated.
    std::string deep;
    for (int i = 0; i < 24; ++i) deep += "d/";
    write(root / (deep + "ok.txt"), "ok");
    write(root / (deep + "d/too-deep.txt"), "no");
    auto const d = identity::describe(root.string(), std::nullopt).value();

    auto const outcome = full(d);
    // Byte order: "B" before "a", "d/" before "data".
    EXPECT_EQ(paths_of(outcome), (Paths{"B.txt", "LOGO.PNG", "TOOL.BIN", "a.txt", "big.bin.txt", deep + "ok.txt",
                                        "data.dat", "empty.txt", "nul.txt"}));
    EXPECT_TRUE(outcome.truncated);  // the 25th level
    // A last line without a newline still counts, so "one\ntwo" and "one\ntwo\n" both have two
    // lines.
    EXPECT_EQ(row_of(outcome, "B.txt").line_count, 2u);
    EXPECT_EQ(row_of(outcome, "a.txt").line_count, 2u);
    EXPECT_EQ(row_of(outcome, "a.txt").content_hash, fingerprint::text_hash("one\ntwo\n"));
    EXPECT_EQ(row_of(outcome, "empty.txt").line_count, 0u);
    // The file does contain a newline, but binary content gets no line count.
    EXPECT_EQ(row_of(outcome, "nul.txt").line_count, 0u);
    EXPECT_EQ(row_of(outcome, "nul.txt").classification, "binary");
    // The upper-case name escapes the exclusion that removes logo.png, so this file reaches
    // classification and keeps a row.
    EXPECT_EQ(row_of(outcome, "LOGO.PNG").classification, "binary");
    EXPECT_EQ(row_of(outcome, "TOOL.BIN").classification, "source");
    EXPECT_EQ(row_of(outcome, "data.dat").classification, "binary");
    auto const& big = row_of(outcome, "big.bin.txt");
    // A file this large gets a fingerprint made of its size and modification time instead of a
    // content hash, and its line count stays 0.
    EXPECT_EQ(big.content_hash, "meta:2000000:" + std::to_string(big.mtime_ms));
    EXPECT_EQ(big.line_count, 0u);
    EXPECT_EQ(outcome.exclusion_counts,
              (Counts{{"binary_media", 4}, {"dependencies", 1}, {"escape", 2}, {"size", 1}, {"symlink", 1}}));
}

TEST(ScannerTest, UnreadableFilesAndOddNamesNeverStopAWalk) {
    test::TempDir dir;
    auto const root = dir / "ws";
    write(root / "locked.txt", "locked");
    ::chmod((root / "locked.txt").c_str(), 0);
    write(root / std::string("bad\xff\xfename.txt"), "x");
    write(root / "ok.txt", "ok");
    auto const d = identity::describe(root.string(), std::nullopt).value();
    auto const outcome = full(d);
    ::chmod((root / "locked.txt").c_str(), 0644);
    // The name that is not UTF-8 cannot be joined back and gets no row.
    EXPECT_EQ(paths_of(outcome), (Paths{"locked.txt", "ok.txt"}));
    // Root may read a file whatever its mode bits say, so the empty hash is checked for other
    // users only. Either way the row itself must stay.
    if (::geteuid() != 0) EXPECT_EQ(row_of(outcome, "locked.txt").content_hash, "");
    EXPECT_FALSE(outcome.truncated);
}

TEST(ScannerTest, FileCapLimitsContentReadsAndFingerprintsAreReused) {
    test::TempDir dir;
    auto const root = dir / "ws";
    for (int i = 0; i < 10; ++i) write(root / ("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    auto const d = identity::describe(root.string(), std::nullopt).value();
    // Ten files against a cap of four: four are hashed, and the other six still get rows, with
    // "meta:" fingerprints.
    auto const capped = full(d, {}, 4);
    EXPECT_EQ(capped.hashed_files, 4u);
    auto const meta = std::count_if(capped.rows.begin(), capped.rows.end(),
                                    [](auto const& r) { return r.content_hash.starts_with("meta:"); });
    EXPECT_EQ(meta, 6);
    std::map<std::string, storage::FileMetadata> prior;
    for (auto const& row : full(d).rows) prior[row.path] = {row.size, row.mtime_ms, row.content_hash};
    // Sizes and times match the earlier scan, so all ten stored hashes are reused. Nothing is
    // hashed, and a cap of one is no obstacle.
    auto const warm = full(d, {}, 1, prior);
    EXPECT_EQ(warm.hashed_files, 0u);
    // Rows are sorted by path and the map by key, so both first entries belong to f0.txt.
    EXPECT_EQ(warm.rows.front().content_hash, prior.begin()->second.content_hash);
}

TEST(ScannerTest, GitListingHonoursUntrackedSettingAndQuotedNames) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("src/a.rs", "fn a() {}\n");
    // Git's default listing quotes and escapes names with double quotes or non-ASCII bytes. The
    // row must carry the real name.
    repo.write("naïve \"quoted\".rs", "x\n");
    repo.write(".gitignore", "ignored.txt\n");
    fs::create_symlink("src/a.rs", repo.path() / "tracked-link");
    repo.commit_all("first");
    // Written after the commit, so new.rs is untracked, while .gitignore keeps ignored.txt out of
    // the listing altogether.
    repo.write("new.rs", "n\n");
    repo.write("ignored.txt", "i\n");
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();
    ProjectContextConfig config;
    auto const with = full(d, config);
    EXPECT_EQ(paths_of(with), (Paths{".gitignore", "naïve \"quoted\".rs", "new.rs", "src/a.rs"}));
    EXPECT_TRUE(row_of(with, "new.rs").is_untracked);
    EXPECT_FALSE(row_of(with, "src/a.rs").is_untracked);
    EXPECT_EQ(with.exclusion_counts, (Counts{{"symlink", 1}}));
    config.include_safe_untracked = false;
    EXPECT_EQ(paths_of(full(d, config)), (Paths{".gitignore", "naïve \"quoted\".rs", "src/a.rs"}));
    // Cancelling from the first poll leaves an empty outcome marked as truncated, so it can't pass
    // for a complete scan of an empty project.
    auto const cancelled = scan_with_options(d, config, {}, [] { return true; }, 25000);
    EXPECT_TRUE(cancelled.truncated);
    EXPECT_TRUE(cancelled.rows.empty());
}

TEST(ScannerTest, ChangedPathsAreSanitisedDeduplicatedAndNeverAbsolute) {
    test::TempDir dir;
    auto const root = dir / "ws";
    write(root / "src" / "a.rs", "a");
    write(root / "etc" / "hosts", "workspace hosts");
    auto const d = identity::describe(root.string(), std::nullopt).value();
    // Seven inputs leave one row. The second spelling normalises to src/a.rs and merges with the
    // first; the parent path, drive prefix, blank and missing file are dropped. The workspace has
    // its own etc/hosts, so "/etc/hosts" would produce a row if its leading slash were merely
    // stripped.
    auto const outcome =
        scan_paths(d, {}, {"src/a.rs", "./src//a.rs", "../escape", "C:x", "   ", "gone.txt", "/etc/hosts"},
                   [] { return false; });
    EXPECT_EQ(paths_of(outcome), Paths{"src/a.rs"});
    EXPECT_FALSE(outcome.truncated);
    // One entry more than 25,000. The limit applies to the list as passed in, since removing
    // duplicates first would leave a single path.
    Paths many(25001, "src/a.rs");
    EXPECT_TRUE(scan_paths(d, {}, many, [] { return false; }).truncated);
}

TEST(ScannerTest, HelpersForTheRuntime) {
    EXPECT_EQ(sanitize_relative("./src//main.rs"), "src/main.rs");
    // Any ".." segment is refused, even here where the path would resolve to "b" inside the root.
    EXPECT_EQ(sanitize_relative("a/../b"), std::nullopt);
    EXPECT_EQ(sanitize_relative("c:/x"), std::nullopt);
    EXPECT_EQ(classify("Cargo.lock"), "lockfile");
    EXPECT_TRUE(is_excluded("node_modules/x.js", {}));
    // A pattern without a slash matches the file name at any depth, here inside data/.
    EXPECT_TRUE(is_excluded("data/x.csv", {"*.csv"}));
    EXPECT_FALSE(is_excluded("src/main.rs", {}));
    EXPECT_EQ(content_budget(ResourceMode::Conservative), 12500u);
    EXPECT_EQ(content_budget(ResourceMode::Balanced), 25000u);
}

}  // namespace
}  // namespace ravel::project_context::scanner
