/*
 * Checks the readers that hand out evidence images, text artefacts and install logs, and the
 * choice of the latest report. A request can be refused for the text of its path or, once links
 * are followed, for the place it resolves to. The tables pair each request with the content or the
 * error it must give, and both are compared as one string. The fixture lays out the folders and
 * links that the evidence tests share.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "browser_proof/evidence_files.h"
#include "browser_proof/install_logs.h"
#include "browser_proof/store_layout.h"
#include "support/temp_dir.h"

namespace ravel::browser_proof {
namespace {

using test::TempDir;
using test::write_text;

// A run's evidence folder with a screenshot, a text artefact, and links that
// point inside and outside it.
struct EvidenceFolder : ::testing::Test {
    TempDir dir;
    std::string project = (dir / "proj").string();
    fs::path evidence = evidence_dir(project, "r1");

    // The links sit inside the run's folder, so the text of their paths is acceptable and only
    // their targets tell them apart: inside.txt stays within the folder, the other three leave it.
    void SetUp() override {
        write_text(evidence / "screenshots" / "shot.png", "PNGDATA");
        write_text(evidence / "logs" / "console.txt", "line\n");
        write_text(dir / "secret.txt", "secret");
        // The folder name r10 begins with r1, so a containment check on plain text would let
        // sibling.png through.
        write_text(evidence_dir(project, "r10") / "other.png", "other run");
        fs::create_symlink(dir / "secret.txt", evidence / "escape.png");
        fs::create_symlink(dir / "secret.txt", evidence / "escape.txt");
        fs::create_symlink(evidence / "logs" / "console.txt", evidence / "inside.txt");
        fs::create_symlink(evidence_dir(project, "r10") / "other.png", evidence / "sibling.png");
    }
};

// The cases also fix the order of the checks. "a/../shot.svg" is reported as escaping although it
// would normalise to a path inside, so ".." is refused before the type is looked at.
// "screenshots/shot.svg" does not exist but is reported as unsupported, so the type is checked
// before the file is opened. The type comes from the name, without regard to case: the content
// here is the plain text PNGDATA, and shot.PNG gets as far as a missing file.
TEST_F(EvidenceFolder, ImagesAreDataUrlsConfinedToTheFolder) {
    struct Case {
        char const* rel;
        std::string expected;
    } const cases[] = {
        {"screenshots/shot.png", "data:image/png;base64,UE5HREFUQQ=="},
        {"./screenshots/shot.PNG", "Failed to read evidence image './screenshots/shot.PNG': No such file or directory (os error 2)"},
        {"journeys/a/shot.png", "data:image/png;base64,UE5HREFUQQ=="},  // found in screenshots/ by its name
        {"../r10/other.png", "Refusing to read '../r10/other.png': path escapes the evidence directory"},
        {"a/../shot.svg", "Refusing to read 'a/../shot.svg': path escapes the evidence directory"},
        {"/etc/passwd.png", "Refusing to read '/etc/passwd.png': path escapes the evidence directory"},
        {"screenshots/shot.svg", "Refusing to read 'screenshots/shot.svg': not a supported image"},
        {"screenshots/.png", "Refusing to read 'screenshots/.png': not a supported image"},
        {"journeys/shot.png/./", "data:image/png;base64,UE5HREFUQQ=="},  // the last name is shot.png
        {"escape.png", "Refusing to read 'escape.png': resolves outside the evidence directory"},
        {"sibling.png", "Refusing to read 'sibling.png': resolves outside the evidence directory"},
        {"missing.gif", "Failed to read evidence image 'missing.gif': No such file or directory (os error 2)"},
    };
    for (auto const& c : cases) {
        auto r = read_evidence_image(project, "r1", c.rel);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.rel;
    }
    // The run id is checked as well, since ".." would move the evidence folder itself up one
    // level.
    EXPECT_TRUE(read_evidence_image(project, "..", "shot.png").error().starts_with("Invalid Browser Proof identifier"));
}

// Artefacts have no list of allowed types: a .bin file and even a directory get as far as the
// read, and the content must then be valid UTF-8.
TEST_F(EvidenceFolder, ArtefactsAreTextConfinedToTheFolder) {
    write_text(evidence / "binary.bin", "\xff\xfe");
    struct Case {
        char const* rel;
        std::string expected;
    } const cases[] = {
        {"logs/console.txt", "line\n"},
        {"inside.txt", "line\n"},
        {"escape.txt", "Refusing to read 'escape.txt': resolves outside the evidence directory"},
        {"../../secret.txt", "Refusing to read '../../secret.txt': path escapes the evidence directory"},
        {"logs", "Failed to read evidence artifact 'logs': Is a directory (os error 21)"},
        {"binary.bin", "Failed to read evidence artifact 'binary.bin': stream did not contain valid UTF-8"},
        {"nothing.txt", "Failed to read evidence artifact 'nothing.txt': No such file or directory (os error 2)"},
    };
    for (auto const& c : cases) {
        auto r = read_evidence_artifact(project, "r1", c.rel);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.rel;
    }
}

// The newest report.json decides, not the newest folder: batches-only is written last and keeps
// its current time, while the two reports are set back to a fixed past time, yet it is not chosen.
TEST_F(EvidenceFolder, LatestReportByModificationTime) {
    EXPECT_EQ(find_latest_report_run_id(project), std::nullopt);  // no report.json yet
    write_text(evidence_dir(project, "old") / "report.json", "{}");
    write_text(evidence_dir(project, "new") / "report.json", "{}");
    write_text(evidence_dir(project, "batches-only") / "journeys" / "a.json", "[]");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time, in seconds and nanoseconds.
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (evidence_dir(project, "old") / "report.json").c_str(), times, 0), 0);
    // One nanosecond later than the other report, within the same second, so a comparison rounded
    // to seconds or microseconds could not tell them apart.
    times[1] = {1'700'000'000, 501};
    ASSERT_EQ(::utimensat(AT_FDCWD, (evidence_dir(project, "new") / "report.json").c_str(), times, 0), 0);
    EXPECT_EQ(find_latest_report_run_id(project), std::optional<std::string>("new"));
    EXPECT_EQ(find_latest_report_run_id((dir / "none").string()), std::nullopt);
}

TEST(InstallLogs, OnlyLogsInsideTheLogFolder) {
    TempDir dir;
    std::string const project = dir.path().string();
    fs::path const logs = runtime_dir(project) / "install-logs";
    // A missing log folder is worded "install logs", a missing file in an existing folder "install
    // log".
    EXPECT_EQ(read_playwright_install_log(project, "install-1.log").error(),
              "Failed to read Playwright install logs: No such file or directory (os error 2)");
    write_text(logs / "install-1.log", "done\n");
    write_text(logs / "2024" / "first.log", "first");
    write_text(dir / "outside.log", "outside");
    // The folder lies beside install-logs and its name starts with the same text, so the refusal
    // of sibling.log shows that the boundary is the log folder, compared by whole names.
    write_text(runtime_dir(project) / "install-logs-old" / "x.log", "sibling");
    fs::create_symlink(dir / "outside.log", logs / "link.log");
    fs::create_symlink(logs / "install-1.log", logs / "alias.log");
    fs::create_symlink(runtime_dir(project) / "install-logs-old" / "x.log", logs / "sibling.log");
    // The id is a std::string so that one case can hold a NUL: 13 characters of "install-1.log",
    // the NUL and ".log" make 18. Its end looks like a log name, while a C call would open
    // install-1.log. Unlike image types, the ending is matched by case, so "x.LOG" is refused.
    struct Case {
        std::string id;
        std::string expected;
    } const cases[] = {
        {"install-1.log", "done\n"},
        {"2024//./first.log", "first"},
        {"alias.log", "done\n"},
        {"../secrets.log", "Invalid Playwright install log id."},
        {"/tmp/x.log", "Invalid Playwright install log id."},
        {"a/../../b.log", "Invalid Playwright install log id."},
        {"notes.txt", "Invalid Playwright install log id."},
        {"x.LOG", "Invalid Playwright install log id."},
        {"log", "Invalid Playwright install log id."},
        {std::string("install-1.log\0.log", 18), "Invalid Playwright install log id."},
        {"missing.log", "Failed to read Playwright install log: No such file or directory (os error 2)"},
        {"link.log", "Install log path escapes the Browser Proof runtime directory."},
        {"sibling.log", "Install log path escapes the Browser Proof runtime directory."},
    };
    for (auto const& c : cases) {
        auto r = read_playwright_install_log(project, c.id);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.id;
    }
}

// The folder counts as inside itself. "/a/bc" shares the text "/a/b" but not the component "b".
TEST(Containment, WholeComponents) {
    EXPECT_TRUE(path_inside("/a/b", "/a/b"));
    EXPECT_TRUE(path_inside("/a/b", "/a/b/c"));
    EXPECT_FALSE(path_inside("/a/b", "/a/bc"));
    EXPECT_FALSE(path_inside("/a/b", "/a"));
    // The root already ends in a separator, so a check that appends another would look for "//"
    // and miss "/x".
    EXPECT_TRUE(path_inside("/", "/x"));
}

}  // namespace
}  // namespace ravel::browser_proof
