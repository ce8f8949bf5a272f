/*
 * Covers the diagnostics report and the file scanner. The report tests check how paths and free
 * text are shortened, then how a record and its telemetry become one block of text. The scanner
 * test builds a real git repository in a temporary directory and checks which files are listed,
 * which are counted as excluded, and how they are classified.
 */
#include <gtest/gtest.h>

#include "project_context/diagnostics_report.h"
#include "project_context/scanner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

TEST(DiagnosticsReport, PathsAreShortenedAndHomeRelative) {
    // The trailing slash is deliberate: "/home/ann" must still become "~".
    std::optional<std::string> const home = "/home/ann/";
    struct Case {
        std::string word, expected;
    };
    // Paths of more than two parts keep their last two. Home is matched by whole parts, so
    // /home/anne is not taken for something under /home/ann.
    for (auto const& c : std::vector<Case>{
             {R"(C:\Users\bob\proj\file.txt)", "\u2026/proj/file.txt"},
             {"/a/b", "/a/b"},
             {"a/b", "a/b"},
             {"/x/y/z", "\u2026/y/z"},
             {"/home/ann", "~"},
             {"/home/ann/", "~/"},
             {"/home/ann/src/app.rs", "~/src/app.rs"},
             {"/home/anne/src/app.rs", "\u2026/src/app.rs"},
         })
        EXPECT_EQ(scrub_path(c.word, home), c.expected) << c.word;
    EXPECT_EQ(scrub_path("/x/y/z", std::nullopt), "\u2026/y/z");
    // Spaces and tabs shrink to one space while line breaks stay, with CRLF turned into LF and the
    // last one removed.
    EXPECT_EQ(sanitize("saw  /srv/data/deep/file.txt\tthen\r\nsecond line\n", home),
              "saw \u2026/deep/file.txt then\nsecond line");
    // The part after pc-mcp is second from the end, so shortening alone would leave it visible. It
    // has to be replaced as well.
    EXPECT_EQ(sanitize("at http://127.0.0.1:9/pc-mcp/abc-DEF_1/x", home), "at \u2026/<redacted>/x");
}

TEST(DiagnosticsReport, TextOfAnEmptyRecordAndTelemetry) {
    ProjectContextDiagnostics diagnostics;
    // The report prints only the first 12 of these 40 characters. The workspace key is left empty
    // and shows as "(base)".
    diagnostics.project_key = std::string(40, 'a');
    diagnostics.database_path = "/home/ann/data/project-context.sqlite3";
    // The three spaces in the reason shrink to one while the padding between columns survives, so
    // values are cleaned one by one and not the finished text.
    diagnostics.jobs.push_back(JobRecord{"job-1", "rebuild", "2026-01-01T00:00:00Z", std::nullopt, "ok", 12,
                                         std::string("lease   ended")});
    Telemetry telemetry;
    // Four characters count as one token, so 40 give the net total of -10 below.
    telemetry.record_automatic_delivery(std::nullopt, 40);  // 10 tokens spent, none saved
    std::string const text = copy_payload_with_telemetry(diagnostics, telemetry, std::string("/home/ann"));
    EXPECT_TRUE(text.starts_with("Ravelthorn Project Context diagnostics\n=====================================\n"
                                 "project key:     aaaaaaaaaaaa\nworkspace key:   (base)\n"));
    EXPECT_NE(text.find("database:        ~/data/project-context.sqlite3\n"), std::string::npos);
    EXPECT_NE(text.find("\nsources\n  (none)\n"), std::string::npos);
    EXPECT_NE(text.find("  rebuild      ok         12 ms  started=2026-01-01T00:00:00Z  cancelled=lease ended\n"),
              std::string::npos);
    EXPECT_NE(text.find("  injected_chars           40\n"), std::string::npos);
    EXPECT_NE(text.find("  net total                -10\n"), std::string::npos);
    // The disk ceiling section appears only after an outcome was recorded; it then closes the
    // report, in place of the runtime proofs.
    EXPECT_EQ(text.find("disk ceiling"), std::string::npos);
    EXPECT_TRUE(text.ends_with("runtime proofs\n  verified    0\n  provisional 0\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);

    DiskCeilingOutcome outcome;
    outcome.degraded = true;
    outcome.reason = "disk_ceiling_exceeded";
    telemetry.record_disk_ceiling(outcome);
    EXPECT_TRUE(copy_payload_with_telemetry(diagnostics, telemetry, std::string("/home/ann"))
                    .ends_with("degraded=true reason=disk_ceiling_exceeded\n"));
    EXPECT_EQ(telemetry.counter("disk_ceiling_degraded"), 1u);
}

TEST(Scanner, ListsTrackedAndSafeUntrackedFilesWithoutExcludedOnes) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("src/a.cpp", "int a;\n");
    // This file gets committed, so it is left out by the scanner's own exclusion and not because
    // git ignores it.
    repo.write("node_modules/x.js", "x\n");
    repo.write(".gitignore", "ignored.txt\n");
    repo.commit_all("first");
    repo.write("new.md", "new\n");
    // Git ignores this file, so the scanner never sees it and it does not add to the excluded
    // count.
    repo.write("ignored.txt", "no\n");
    ProjectDescriptor descriptor;
    descriptor.project_key = "p";
    descriptor.workspace_path = (dir / "repo").string();
    descriptor.is_git_repository = true;
    ProjectContextConfig config;
    config.project_exclusion_globs["p"] = {"*.md"};
    auto never = [] { return false; };
    // The last argument of 1 does not limit the result: two rows still come back.
    auto outcome = scanner::scan_with_options(descriptor, config, {}, never, 1);
    std::vector<std::string> paths;
    for (auto const& row : outcome.rows) paths.push_back(row.path);
    EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "src/a.cpp"}));
    EXPECT_EQ(outcome.excluded, 2u);  // node_modules and the glob
    EXPECT_FALSE(outcome.rows[1].content_hash.empty());
    // With the glob gone new.md would be a third row, so the count of 2 shows that untracked files
    // are now left out.
    config.include_safe_untracked = false;
    config.project_exclusion_globs.clear();
    EXPECT_EQ(scanner::scan_with_options(descriptor, config, {}, never, 25000).rows.size(), 2u);
    auto cancelled = scanner::scan_with_options(descriptor, config, {}, [] { return true; }, 25000);
    EXPECT_TRUE(cancelled.incomplete);

    // A path that leaves the workspace and a file that does not exist are passed over without
    // spoiling the rest.
    auto some = scanner::scan_paths(descriptor, config, {"src/a.cpp", "../escape", "gone.txt"}, never);
    ASSERT_EQ(some.rows.size(), 1u);
    EXPECT_EQ(some.rows[0].classification, "source");
    EXPECT_EQ(scanner::classify("tests/foo_test.cpp"), "test");
    EXPECT_EQ(scanner::classify("Cargo.lock"), "lockfile");
    EXPECT_EQ(scanner::classify("docs/guide.md"), "docs");
}

}  // namespace
}  // namespace ravel::project_context
