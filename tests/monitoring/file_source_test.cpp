// The file source over a small log tree: globs and their caps, symbolic
// links, byte positions across rotation and growth, and context lines.
#include "monitoring/file_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

namespace fs = std::filesystem;

// Makes missing parent directories, then writes in binary mode, so that file sizes match the byte
// offsets the tests compute. Without append an existing file is emptied and rewritten in place,
// which keeps its identity, unlike a rename followed by a new file.
void write_file(fs::path const& p, std::string const& text, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

// The paths are made relative by their text alone, so a symbolic link keeps its own name and is
// not resolved to its target.
std::vector<std::string> names(fs::path const& root, std::vector<fs::path> const& paths) {
    std::vector<std::string> out;
    for (auto const& p : paths) out.push_back(p.lexically_relative(root).string());
    return out;
}

struct FileSource : ::testing::Test {
    test::TempDir dir;
    fs::path root = dir.path();

    // Runs one scan with a new engine, so the counts belong to that scan alone. What carries over
    // to a later scan is the list of marks, which the caller has to pass back in. The cap is the
    // number of bytes read from one file in a scan.
    std::pair<SourceScanOutcome, std::vector<FileWatermark>> scan(std::vector<std::string> globs,
                                                                 std::vector<FileWatermark> const& marks,
                                                                 DraftList& sink, std::uint64_t cap = 65536) {
        ScanEngine engine("prod");
        auto out = scan_files(FileSourceConfig{root, std::move(globs), {}, cap, 40}, marks, engine);
        std::move(engine).flush_into(sink);
        return out;
    }
};

TEST_F(FileSource, GlobsMatchSegmentsAndSkipLinksInWalks) {
    for (auto p : {"a.log", ".hidden.log", "app-1.log", "app-10.log", "x/y/b.log", "logs/deep/c.txt", "logs/d.log"})
        write_file(root / p, "x\n");
    // The link's name ends in .log, so the recursive glob would list it if the walk did not leave
    // links out.
    fs::create_symlink(root / "a.log", root / "x" / "link.log");
    std::vector<std::string> warnings;
    // Two stars stand for zero or more directories, so a.log at the root matches as well as
    // x/y/b.log. The link is missing from that walk but is returned when the glob names it
    // outright. Matching heeds case, a question mark takes exactly one character, which rules out
    // app-10.log, and backslashes work as separators.
    struct Case {
        char const* glob;
        std::vector<std::string> want;
    } const cases[] = {
        {"**/*.log", {".hidden.log", "a.log", "app-1.log", "app-10.log", "logs/d.log", "x/y/b.log"}},
        {"logs/**", {"logs/d.log", "logs/deep/c.txt"}},
        {"*.LOG", {}},
        {"app-?.log", {"app-1.log"}},
        {"*.log", {".hidden.log", "a.log", "app-1.log", "app-10.log"}},
        {"x/link.log", {"x/link.log"}},
        {"x\\*\\b.log", {"x/y/b.log"}},
        {"x\\y\\*.log", {"x/y/b.log"}},
        {"nothing/*.log", {}},
    };
    for (auto const& c : cases) {
        auto found = names(root, expand_glob(root, c.glob, warnings));
        // The order in which a directory is listed is not fixed, so the names are sorted to match
        // the sorted expectations.
        std::ranges::sort(found);
        EXPECT_EQ(found, c.want) << c.glob;
    }
    EXPECT_TRUE(warnings.empty());
}

TEST_F(FileSource, GlobWalkStopsAtItsFileCap) {
    // One file more than the cap of 500, so that exactly one has to be dropped.
    for (int i = 0; i < 501; ++i) write_file(root / "many" / (std::to_string(1000 + i) + ".log"), "");
    std::vector<std::string> warnings;
    EXPECT_EQ(expand_glob(root, "many/*.log", warnings).size(), 500u);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning names the directory that was walked, many, and not the root of the source.
    EXPECT_EQ(warnings[0], "glob matched more than 500 files under " + (root / "many").string() +
                               "; extra files ignored");
}

TEST_F(FileSource, ReadsOnlyNewBytesAcrossGrowthRotationAndCaps) {
    std::string big;
    while (big.size() < 1048576) big += "ERROR line " + std::to_string(big.size()) + " padding padding\n";
    // The loop overshoots a little; cutting back to exactly 1 MiB makes the offset and the skipped
    // count below round figures to check.
    big.resize(1048576);
    write_file(root / "big.log", big);
    DraftList sink;
    // The first two globs both match big.log. One mark and one scanned item show that the file was
    // read once.
    auto [first, marks] = scan({"big.log", "*.log", "missing/*.log"}, {}, sink);
    EXPECT_TRUE(first.truncated);
    ASSERT_EQ(marks.size(), 1u);
    // The position moves to the end of the file although just the last 65536 bytes were read, so
    // the skipped part is not picked up by a later scan.
    EXPECT_EQ(marks[0].offset, 1048576u);
    EXPECT_EQ(first.items_scanned, 1u);
    // The skipped count is 1048576 - 65536 = 983040.
    EXPECT_NE(std::ranges::find(first.warnings, (root / "big.log").string() +
                                                    ": skipped 983040 bytes (max_bytes_per_scan = 65536)"),
              first.warnings.end());
    EXPECT_NE(std::ranges::find(first.warnings, "glob \"missing/*.log\" matched no files"), first.warnings.end());
    // Every line read is whole: the partial first line was dropped.
    for (auto const& d : sink.drafts) EXPECT_TRUE(d.title.starts_with("ERROR line ")) << d.title;

    // With the position at the end there is nothing new to read, yet the file still counts as
    // scanned.
    auto [again, same] = scan({"big.log"}, marks, sink);
    EXPECT_EQ(again.events, 0u);
    EXPECT_EQ(again.items_scanned, 1u);
    EXPECT_EQ(same[0].offset, 1048576u);

    // Rotation by truncation: read from the start, the byte-order mark dropped.
    write_file(root / "big.log", "\xEF\xBB\xBF" "ERROR after rotation\nERROR half");
    DraftList rotated;
    // The stored offset of 1048576 now lies far beyond the end of the file, which shows that the
    // content was replaced. The last line has no newline and still counts, which makes two events.
    auto [rot, rot_marks] = scan({"big.log"}, marks, rotated);
    EXPECT_EQ(rot.events, 2u);
    EXPECT_EQ(rotated.drafts.size(), 2u);
    bool saw_clean_title = false;
    // The comparison is exact, so a byte-order mark left at the front of the title would make it
    // fail.
    for (auto const& d : rotated.drafts) saw_clean_title |= d.title == "ERROR after rotation";
    EXPECT_TRUE(saw_clean_title);

    // Growth mid-line: exactly the appended bytes are read next time.
    write_file(root / "big.log", " continued\nplain\n", true);
    DraftList grown;
    auto [grow, grow_marks] = scan({"big.log"}, rot_marks, grown);
    EXPECT_EQ(grow.events, 0u);
    // The appended text is 11 bytes for the rest of the line and 6 for plain with its newline, 17
    // in all. Read without the ERROR half before it, the rest matches no pattern, hence no events.
    EXPECT_EQ(grow_marks[0].offset, rot_marks[0].offset + 17);
}

// A position belongs to one file: a log replaced at its path by a rename is
// read from its start, however long the new file is.
TEST_F(FileSource, AReplacedFileIsReadFromItsStart) {
    std::string const old_text = "ERROR old failure\nINFO steady\n";
    // Old and new differ in one word of equal length, so the size, 30 bytes for both, cannot tell
    // the two files apart.
    std::string const same_length = "ERROR new failure\nINFO steady\n";
    struct Case {
        char const* label;
        std::function<void(fs::path const&)> change;
        bool forget_identity;  ///< the position as stored before identities were kept
        std::vector<std::string> titles;
    };
    // Moves the old log to app.log.1 and writes a new file under its name. The old file goes on
    // existing, so the new one cannot be given the same inode. The text is captured by value
    // because the returned function outlives this call.
    auto replace = [](std::string text) {
        return [text](fs::path const& log) {
            fs::rename(log, fs::path(log).replace_extension(".log.1"));
            write_file(log, text);
        };
    };
    Case const cases[] = {
        {"replaced by a longer file", replace("ERROR new failure\n" + std::string(200, '.') + "\n"), false,
         {"ERROR new failure"}},
        {"replaced by a file of the same length", replace(same_length), false, {"ERROR new failure"}},
        {"replaced by a shorter file", replace("ERROR new\n"), false, {"ERROR new"}},
        {"grown in place", [](fs::path const& log) { write_file(log, "ERROR appended\n", true); }, false,
         {"ERROR appended"}},
        {"truncated in place", [](fs::path const& log) { write_file(log, "ERROR short\n"); }, false, {"ERROR short"}},
        {"replaced under a position without its file", replace(same_length + "ERROR tail\n"), true, {"ERROR tail"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has a directory named after its label, so its glob meets no other case's log.
        // The renamed app.log.1 does not end in .log and stays out as well.
        fs::path const log = root / c.label / "app.log";
        write_file(log, old_text);
        DraftList first;
        auto [_, marks] = scan({std::string(c.label) + "/*.log"}, {}, first);
        ASSERT_EQ(marks.size(), 1u);
        ASSERT_EQ(marks[0].offset, old_text.size());
        ASSERT_TRUE(marks[0].identity);
        // Without an identity the offset is all there is to go by. The new file is then read from
        // byte 30, past its first two lines, and just ERROR tail is found.
        if (c.forget_identity) marks[0].identity.reset();
        c.change(log);
        DraftList sink;
        auto [outcome, next] = scan({std::string(c.label) + "/*.log"}, marks, sink);
        std::vector<std::string> titles;
        for (auto const& d : sink.drafts) titles.push_back(d.title);
        std::ranges::sort(titles);
        EXPECT_EQ(titles, c.titles);
        ASSERT_EQ(next.size(), 1u);
        // Whether reading began at the start or at the old offset, the new position is the end of
        // the file now at that path.
        EXPECT_EQ(next[0].offset, fs::file_size(log));
        // The next scan of the same file reads nothing again.
        DraftList again;
        auto [quiet, last] = scan({std::string(c.label) + "/*.log"}, next, again);
        EXPECT_EQ(quiet.events, 0u);
        EXPECT_EQ(last[0].offset, next[0].offset);
    }
}

TEST_F(FileSource, ContextLinesJoinContinuationsIntoOneEvent) {
    // A tabbed line and one starting with "at " join the event above, while the "Caused by:" line
    // does not. A context of 0 keeps the matching line alone. A blank line ends the event, so the
    // indented ERROR after it starts its own; without the blank line it is swallowed. The carriage
    // return is dropped, and a last line without a newline is still read.
    struct Case {
        std::string text;
        std::uint64_t context;
        std::vector<std::string> samples;
    } const cases[] = {
        {"ERROR boom\n\tat a.B(B.java:1)\nat c.D(D.java:2)\nCaused by: x\n", 40,
         {"ERROR boom\n\tat a.B(B.java:1)\nat c.D(D.java:2)"}},
        {"ERROR boom\n\tat a\n", 0, {"ERROR boom"}},
        {"ERROR boom\n\n  ERROR indented\n", 40, {"ERROR boom", "  ERROR indented"}},
        {"ERROR boom\n  ERROR inside\r\nlast ERROR", 40, {"ERROR boom\n  ERROR inside", "last ERROR"}},
    };
    for (auto const& c : cases) {
        ScanEngine engine("prod");
        // The return value is the number of events, which equals the number of samples because no
        // two events in a case share a fingerprint.
        EXPECT_EQ(ingest_lines(c.text, compile_patterns({}), c.context, engine), c.samples.size()) << c.text;
        DraftList sink;
        std::move(engine).flush_into(sink);
        std::vector<std::string> samples;
        for (auto const& d : sink.drafts) samples.push_back(d.sample);
        // Drafts are flushed in fingerprint order, not in the order of the lines, so both sides
        // are sorted before they are compared.
        std::ranges::sort(samples);
        auto want = c.samples;
        std::ranges::sort(want);
        EXPECT_EQ(samples, want) << c.text;
    }
}

}  // namespace
}  // namespace ravel::monitoring
