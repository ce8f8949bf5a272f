/*
 * Exercises spec documents under docs/specs, the workflow section added to CLAUDE.md, the project
 * brief with its file reads and folder walks, and the check that an action has both a caller and a
 * handler. Tests build a small project in a temporary folder, call the functions on it and compare
 * results, exact error texts and the bytes left on disk. Inputs that could exhaust memory or time
 * run through helpers that bound them; code in there reports a mismatch by throwing, and the test
 * then reads the signal and exit code. Many limits are probed from both sides, so changing a
 * constant usually means redoing the arithmetic of the matching case.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>

#include "spec_writer/action_parity.h"
#include "spec_writer/spec_context.h"
#include "spec_writer/spec_documents.h"
#include "spec_writer/text_head.h"
#include "spec_writer/verification_workflow.h"
#include "support/address_space_limit.h"
#include "support/endless_files.h"
#include "support/temp_dir.h"

namespace ravel::spec_writer {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that line endings and NUL bytes are compared exactly. A file that cannot be
// opened yields an empty string, so a comparison with expected text fails rather than throws.
std::string slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SpecDocuments, FileNameRules) {
    struct Case {
        std::string name;
        std::string error;
    };
    // An empty error means the name is accepted. Separators, a NUL, an empty name and ".." are
    // invalid outright; the other refusals concern the suffix, which must be exactly ".md" in
    // lower case, at the very end and after at least one character. The NUL case passes its length
    // of 5 because a plain literal would end at the NUL and test just "a".
    Case const cases[] = {
        {"plan.md", ""},
        {"feature.audit.md", ""},
        {"", "Invalid spec filename"},
        {"a/b.md", "Invalid spec filename"},
        {"a\\b.md", "Invalid spec filename"},
        {std::string("a\0.md", 5), "Invalid spec filename"},
        {"..", "Invalid spec filename"},
        {".md", "Spec filename must be a single Markdown filename"},
        {"a.MD", "Spec filename must be a single Markdown filename"},
        {"a.markdown", "Spec filename must be a single Markdown filename"},
        {"a.md ", "Spec filename must be a single Markdown filename"},
    };
    for (auto const& c : cases) {
        auto valid = validate_spec_document_filename(c.name);
        EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.name;
    }
}

TEST(SpecDocuments, ListingTitlesAndOrder) {
    test::TempDir dir;
    std::string const project = (dir / "p").string();
    // A project folder that does not exist lists as empty rather than as an error, and listing
    // must not create it, which the next line checks.
    EXPECT_TRUE(list_spec_documents(project)->empty());
    EXPECT_FALSE(fs::exists(dir / "p"));
    // A level two heading is no title, so the name is used instead: "login-flow.md" loses its
    // suffix and its hyphen becomes a space.
    ASSERT_TRUE(write_spec_document(project, "login-flow.md", "## Only level two\n", false));
    // The title may follow other text. Indentation, the repeated mark and the trailing spaces are
    // all dropped, which leaves "Plan".
    ASSERT_TRUE(write_spec_document(project, "b.md", "intro\n  # # Plan  \n", false));
    test::write_text(dir / "p/docs/specs/notes.txt", "x");
    // A folder whose name ends in .md is listed like a file and titled from its name, while
    // notes.txt is left out by its suffix.
    fs::create_directories(dir / "p/docs/specs/drafts.md");
    // Times are set explicitly because files written in quick succession can share a timestamp.
    // The listing is newest first: drafts.md now, b.md an hour ago, login-flow.md two hours ago.
    auto const now = fs::file_time_type::clock::now();
    fs::last_write_time(dir / "p/docs/specs/login-flow.md", now - std::chrono::hours(2));
    fs::last_write_time(dir / "p/docs/specs/b.md", now - std::chrono::hours(1));
    fs::last_write_time(dir / "p/docs/specs/drafts.md", now);
    auto listed = list_spec_documents(project);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].filename, "drafts.md");
    EXPECT_EQ((*listed)[0].title, "drafts");
    EXPECT_EQ((*listed)[1].title, "Plan");
    EXPECT_EQ((*listed)[2].title, "login flow");
    EXPECT_TRUE((*listed)[2].modified_at.ends_with("+00:00"));
    // With the last argument false an existing file is refused, so replacing one has to be asked
    // for.
    EXPECT_EQ(write_spec_document(project, "b.md", "x", false).error(), "File already exists: b.md");
    EXPECT_TRUE(delete_spec_document(project, "gone.md").error().starts_with("Failed to delete spec: "));
}

// Titles come from a bounded head of each file: a heading past it, or cut
// by it, does not count, and only the whole lines within it must be UTF-8.
TEST(SpecDocuments, ListingTitlesComeFromTheHeadOfEachFile) {
    test::TempDir dir;
    std::string const project = (dir / "p").string();
    std::size_t const head = kSpecTitleHeadBytes;
    // Each text is placed against the bound by its length. "# Inside\n" has 9 bytes and starts at
    // head - 10, so it ends one byte before the bound. "# Whole" has 7 and starts at head - 7, so
    // the file ends exactly there and its unfinished last line still counts. In the last case 7 +
    // (head - 8) bytes come first, so just the first byte of the three-byte euro sign falls inside
    // the head.
    struct Case {
        char const* name;
        std::string text;
        std::string title;
    } const cases[] = {
        {"heading-in-head.md", std::string(head - 10, '\n') + "# Inside\n" + std::string(head, 'x'), "Inside"},
        {"heading-past-head.md", std::string(head, '\n') + "# Past\n", "heading past head"},
        {"heading-cut.md", std::string(head - 4, '\n') + "# Cut off\n", "heading cut"},
        {"exactly-head.md", std::string(head - 7, '\n') + "# Whole", "Whole"},
        {"bad-bytes-later.md", "# Early\n" + std::string(head, 'x') + "\xff\n", "Early"},
        {"bad-bytes-early.md", "\xff\n# Early\n", "bad bytes early"},
        // A character cut by the head's end lies past the last whole line.
        {"cut-character.md", "# Euro\n" + std::string(head - 8, 'x') + "\xe2\x82\xac\n", "Euro"},
    };
    for (auto const& c : cases) test::write_text(dir / "p/docs/specs" / c.name, c.text);
    auto listed = list_spec_documents(project);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), std::size(cases));
    for (auto const& c : cases) {
        // Looks entries up by name, since the files are written in quick succession and their
        // order by time is not dependable.
        auto it = std::find_if(listed->begin(), listed->end(), [&](auto const& i) { return i.filename == c.name; });
        ASSERT_NE(it, listed->end()) << c.name;
        EXPECT_EQ(it->title, c.title) << c.name;
        // The size is that of the whole file, although the title comes from its head alone.
        EXPECT_EQ(it->size_bytes, c.text.size()) << c.name;
    }
}

// A sparse 2 GiB spec (a few KiB on disk, and in git) is listed by its heading
// in a process that could not hold a tenth of it; the spec brief names it too.
TEST(SpecDocuments, AHugeSpecIsListedWithoutReadingItWhole) {
    test::TempDir dir;
    std::string const project = (dir / "p").string();
    ASSERT_TRUE(write_spec_document(project, "huge.md", "# Huge\n", false));
    // Growing a file this way fills it with zero bytes after the heading, so the first line stays
    // intact and the rest needs almost no disk space.
    fs::resize_file(dir / "p/docs/specs/huge.md", std::uint64_t{2} << 30);
    // 192 MiB is less than a tenth of the 2048 MiB file, so reading it whole into memory would
    // fail here.
    auto const end = test::run_within_address_space(std::uint64_t{192} << 20, [&] {
        auto listed = list_spec_documents(project);
        if (!listed || listed->size() != 1 || (*listed)[0].title != "Huge" || (*listed)[0].size_bytes != (2ull << 30))
            throw std::runtime_error("wrong listing");
        if (gather_spec_context_impl(project).find("huge.md \u2014 Huge") == std::string::npos)
            throw std::runtime_error("wrong brief");
    });
    ASSERT_TRUE(end);
    // A signal and a nonzero exit code are checked apart, so a process that was killed can be told
    // from one that ended with an error.
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->exit_code, 0);
}

// No spec command passes a link inside the project's docs/specs: a folder on
// the way or a spec file that is a link is refused, and what it leads to stays
// as it was.
TEST(SpecDocuments, NeverPassALink) {
    struct Case {
        char const* what;
        char const* link;  // below the project
        char const* to;    // below the outside folder
        // The path the refusal must name: the first link met on the way. With docs itself linked
        // the message names docs, not docs/specs below it.
        char const* refused_at;
    };
    Case const cases[] = {
        {"the spec folder", "docs/specs", ".", "docs/specs"},
        {"the docs folder", "docs", ".", "docs"},
        {"a spec file", "docs/specs/plan.md", "plan.md", "docs/specs/plan.md"},
        {"a dangling spec file", "docs/specs/plan.md", "gone.md", "docs/specs/plan.md"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        std::string const project = (dir / "p").string();
        test::write_text(dir / "outside" / "plan.md", "# Private\n");
        // Creates just the folders above the link, because create_symlink fails when something
        // already exists at the link's own path.
        fs::create_directories((dir / "p" / c.link).parent_path());
        fs::create_symlink(dir / "outside" / c.to, dir / "p" / c.link);
        std::string const refusal = (dir / "p" / c.refused_at).string() + " is a symbolic link";

        EXPECT_EQ(read_spec_document(project, "plan.md").error(), "Failed to read spec: " + refusal);
        auto listed = list_spec_documents(project);
        // The cases split by what is linked. A linked spec file spoils only itself, so the folder
        // still lists; a linked folder makes every operation on it fail.
        if (std::string_view(c.refused_at).ends_with(".md")) {
            EXPECT_EQ(write_spec_document(project, "plan.md", "new", true).error(), "Failed to write spec: " + refusal);
            ASSERT_TRUE(listed);
            EXPECT_TRUE(listed->empty()) << "a link is never read, so never listed";
            // A link counts as an existing file even when it dangles, so a save without overwrite
            // does not create gone.md through it.
            EXPECT_EQ(write_spec_document(project, "plan.md", "new", false).error(), "File already exists: plan.md");
            // Comes last in this branch, since once the link is gone there is nothing left for the
            // other calls to refuse.
            ASSERT_TRUE(delete_spec_document(project, "plan.md")) << "the link itself goes";
        } else {
            EXPECT_EQ(listed.error(), "Failed to read docs/specs/: " + refusal);
            EXPECT_EQ(write_spec_document(project, "plan.md", "new", true).error(),
                      "Failed to create docs/specs/: " + refusal);
            // This name exists nowhere, so a save that followed the folder link would create it
            // outside the project, where the check below looks for it.
            EXPECT_EQ(write_spec_document(project, "other.md", "new", false).error(),
                      "Failed to create docs/specs/: " + refusal);
            EXPECT_EQ(delete_spec_document(project, "plan.md").error(), "Failed to delete spec: " + refusal);
        }
        // Runs after the deletes as well, so it also shows that deleting did not reach through the
        // link.
        EXPECT_EQ(slurp(dir / "outside" / "plan.md"), "# Private\n");
        EXPECT_FALSE(fs::exists(dir / "outside" / "gone.md"));
        EXPECT_FALSE(fs::exists(dir / "outside" / "other.md"));
    }
}

// A save replaces the whole file through a hidden sibling and leaves nothing
// else behind.
TEST(SpecDocuments, ASaveReplacesTheFileWhole) {
    test::TempDir dir;
    std::string const project = (dir / "p").string();
    ASSERT_TRUE(write_spec_document(project, "plan.md", "# A long first version\n", false));
    // The new text is shorter than the old, so a save that wrote over the start of the file
    // without truncating it would leave part of the first version behind.
    auto saved = write_spec_document(project, "plan.md", "# B\n", true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (dir / "p/docs/specs/plan.md").string());
    EXPECT_EQ(*read_spec_document(project, "plan.md"), "# B\n");
    std::vector<std::string> names;
    // The iterator returns dotfiles too, so a hidden temporary file left by the save would show up
    // in names.
    for (auto const& e : fs::directory_iterator(dir / "p/docs/specs")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"plan.md"});
}

TEST(VerificationWorkflow, AppendedOnceAfterTwoEmptyLines) {
    // Pins the section's length in bytes; an edit that changes its length has to update this
    // number.
    EXPECT_EQ(verification_section().size(), 1892u);
    test::TempDir dir;
    std::string const project = dir.path().string();
    EXPECT_EQ(*add_verification_workflow(project), "added");
    // Without a CLAUDE.md one is created, with a title line directly followed by the section text.
    EXPECT_EQ(slurp(dir / "CLAUDE.md"), "# CLAUDE.md\n" + std::string(verification_section()));
    std::string const once = slurp(dir / "CLAUDE.md");
    // A second call finds the section in place and must leave the file byte for byte as it was, so
    // the command can be repeated.
    EXPECT_EQ(*add_verification_workflow(project), "already_exists");
    EXPECT_EQ(slurp(dir / "CLAUDE.md"), once);

    // "Rules" is followed by four line breaks here and by three in the result, that is two empty
    // lines: surplus breaks at the end are removed before the section is appended.
    test::write_text(dir / "CLAUDE.md", "Rules\n\n\n\n");
    EXPECT_EQ(*add_verification_workflow(project), "added");
    EXPECT_TRUE(slurp(dir / "CLAUDE.md").starts_with("Rules\n\n\n## DedeRevoro Verification Workflow\n"));
}

// A CLAUDE.md that is a named pipe, a link to /dev/zero or a sparse 2 GiB
// file is answered at once, as an unreadable one is.
TEST(VerificationWorkflow, ACostlyClaudeMdIsAnsweredAsAnUnreadableOne) {
    // The text after the prefix can differ with the kind of file, so a read failure is reduced to
    // its prefix. Any other error is returned in full and so cannot pass for a read failure.
    test::expect_costly_file_read_as_unreadable("CLAUDE.md", "# Rules\n", [](fs::path const& project) {
        auto outcome = add_verification_workflow(project.string());
        if (outcome) return *outcome;
        std::string const prefix = "Failed to read CLAUDE.md: ";
        return outcome.error().starts_with(prefix) ? prefix : outcome.error();
    });
}

TEST(ProjectFiles, BoundedReadsInsideTheProject) {
    test::TempDir dir;
    fs::create_directories(dir / "p");
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "line\r\n";
    test::write_text(dir / "p/long.txt", lines);
    test::write_text(dir / "outside.txt", "secret");
    fs::create_symlink(dir / "outside.txt", dir / "p/link.txt");
    std::string const p = (dir / "p").string();
    // Asks for seven names with a limit of 150 lines per file. The last two only serve to exceed
    // the number of files answered.
    auto read = read_project_files(p, {"long.txt", "../outside.txt", "link.txt", "sub/../long.txt", "missing", "6", "7"},
                                   150);
    // Five answers come back for seven requests: names past the fifth get no entry at all, not
    // even one marked as not found.
    ASSERT_EQ(read.size(), 5u);
    // The count covers all 200 lines although at most 150 are returned, so a caller can tell how
    // much is left out.
    EXPECT_EQ(read[0].total_lines, 200u);
    EXPECT_TRUE(read[0].truncated);
    EXPECT_EQ(read[0].content->find('\r'), std::string::npos);
    // The file does exist beside the project, so it is its place outside that makes it not found.
    // The same goes for the link in the next check.
    EXPECT_FALSE(read[1].found);
    EXPECT_FALSE(read[2].found);
    EXPECT_FALSE(read[3].found);  // sub does not exist, so the path cannot be resolved
    // A limit of zero lines still finds the file: the content is present but empty, and truncated
    // is set because lines were dropped.
    auto none = read_project_files(p, {"long.txt"}, 0);
    EXPECT_EQ(none[0].content, "");
    EXPECT_TRUE(none[0].truncated);
}

TEST(SpecContext, PathMentions) {
    struct Case {
        char const* text;
        bool path;
    };
    Case const cases[] = {{"a/", false},      {"docs/x", true},     {"x://y/z", false},
                          {"lib/util", false}, {"lib/util.ts", true}, {"lib/Util.TS", false}};
    for (auto const& c : cases) EXPECT_EQ(looks_path_like(c.text), c.path) << c.text;
    // Paths come back in order of first mention and once each, without the backticks, brackets,
    // commas and full stops around them: src/a.ts is mentioned twice and listed once.
    EXPECT_EQ(extract_session_plan_paths("Edit `src/a.ts`, then src/a.ts and [docs/b.md]. (docs/plan.md)"),
              (std::vector<std::string>{"src/a.ts", "docs/b.md", "docs/plan.md"}));
}

TEST(SpecContext, FileContainsAnyReadsOnlySmallTextFiles) {
    test::TempDir dir;
    // One byte more than 2 MiB (2 * 1048576 + 1). The needle is at the very start, so size alone
    // can explain why it is not found.
    std::string big(2097153, 'a');
    big.replace(0, 6, "needle");
    test::write_text(dir / "big", big);
    std::string nul_early(9000, 'a');
    // Index 8191 is the last of the first 8192 bytes, and a NUL there marks the file as binary.
    // The next variant moves it one byte on, to 8192, and the file is searched as text.
    nul_early[8191] = '\0';
    nul_early.replace(100, 6, "needle");
    test::write_text(dir / "early", nul_early);
    std::string nul_late = nul_early;
    nul_late[8191] = 'a';
    nul_late[8192] = '\0';
    test::write_text(dir / "late", nul_late);
    EXPECT_FALSE(file_contains_any(dir / "big", {"needle"}));
    EXPECT_FALSE(file_contains_any(dir / "early", {"needle"}));
    EXPECT_TRUE(file_contains_any(dir / "late", {"needle"}));
}

TEST(SpecContext, BriefOfAMissingProjectAndOfAFullOne) {
    test::TempDir dir;
    std::string const missing = (dir / "missing").string();
    // A project that does not exist still gets a brief, named after the last part of its path,
    // with each unknown stated instead of an error.
    EXPECT_EQ(gather_spec_context_impl(missing), "Project: missing\nPath: " + missing +
                                                     "\n\nFramework: Unknown\n\nPackage Manager: unknown\n\n"
                                                     "CLAUDE.md: not found");
    fs::path const p = dir / "p";
    // Two framework configs and two lock files compete on purpose: Next.js wins over Vite, and
    // yarn over npm.
    test::write_text(p / "next.config.js", "");
    test::write_text(p / "vite.config.ts", "");
    test::write_text(p / "yarn.lock", "");
    test::write_text(p / "package-lock.json", "");
    // The names are given out of order to show that the brief sorts them. devDependencies is an
    // array instead of an object, which drops that one section and leaves Dependencies intact.
    test::write_text(p / "package.json", R"({"dependencies": {"zod": "1", "react": "1"}, "devDependencies": []})");
    std::string claude;
    // One line more than the 100 that the brief quotes, which makes the heading state both
    // numbers.
    for (int i = 0; i < 101; ++i) claude += "l\n";
    test::write_text(p / "CLAUDE.md", claude);
    // One route more than the 30 listed, so the brief must count 31 and end with "... and 1 more".
    // The page under node_modules would make it 32 if that folder were walked.
    for (int i = 0; i < 31; ++i) test::write_text(p / "src/app" / std::to_string(100 + i) / "page.tsx", "");
    test::write_text(p / "node_modules/x/page.tsx", "");
    fs::create_directories(p / "src/hooks");
    test::write_text(p / "src/lib/hooks/useA.ts", "");
    std::string const brief = gather_spec_context_impl(p.string());
    EXPECT_NE(brief.find("Framework: Next.js"), std::string::npos);
    EXPECT_NE(brief.find("Package Manager: yarn"), std::string::npos);
    EXPECT_NE(brief.find("CLAUDE.md (first 100 of 101 lines):"), std::string::npos);
    EXPECT_NE(brief.find("Dependencies (2):\n  react, zod"), std::string::npos);
    EXPECT_EQ(brief.find("Dev Dependencies"), std::string::npos);
    EXPECT_NE(brief.find("Routes (31):\n"), std::string::npos);
    EXPECT_NE(brief.find("\n  ... and 1 more"), std::string::npos);
    EXPECT_EQ(brief.find("node_modules"), std::string::npos);
    EXPECT_EQ(brief.find("Hooks:"), std::string::npos);  // the first existing hooks folder is empty
}

// The head of a text is the same however the text is cut into pieces: the
// pieces split lines, "\r\n" and characters anywhere.
TEST(SpecContext, TheHeadOfATextKeepsWholeCharactersAndCountsEveryLine) {
    struct Case {
        char const* what;
        std::string text;
        std::uint64_t max_lines;
        std::size_t max_line_bytes;
        std::optional<std::string> head;  // none: not UTF-8
        // Not compared when head is none, so the 0 in those cases is only a filler.
        std::uint64_t total_lines;
    };
    // A line is cut at the byte bound and then back to a whole character: "abc" plus a two-byte
    // character makes 5 bytes, so a bound of 4 leaves "abc". Text after the last line break counts
    // as a line, an empty remainder does not. Bytes that are not kept must still be valid UTF-8,
    // so a bad byte anywhere rejects the whole text.
    Case const cases[] = {
        {"empty", "", 3, 4, "", 0},
        {"one line break", "\n", 3, 4, "", 1},
        {"no final line break", "a\nb", 3, 4, "a\nb", 2},
        {"carriage returns that end lines", "a\r\nb\r", 3, 4, "a\nb", 2},
        {"a carriage return inside a line", "a\rb\n", 3, 4, "a\rb", 1},
        {"more lines than kept", "a\nb\nc\nd\n", 2, 4, "a\nb", 4},
        {"no line kept", "a\nb", 0, 4, "", 2},
        {"a long line", "abcdefg\nh", 3, 4, "abcd\nh", 2},
        {"a line of the bound and its \\r\\n", "abcd\r\n", 3, 4, "abcd", 1},
        {"a \\r just past the bound", "abcd\rxyz\n", 3, 4, "abcd", 1},
        {"a two-byte character across the cut", "abc\xC3\xA9", 3, 4, "abc", 1},
        {"a three-byte character across the cut", "ab\xE2\x82\xAC", 3, 4, "ab", 1},
        {"a three-byte character within the bound", "ab\xE2\x82\xAC", 3, 5, "ab\xE2\x82\xAC", 1},
        {"a four-byte character across the cut", "\xF0\x9F\x98\x80x", 3, 3, "", 1},
        {"a four-byte character at the bound", "\xF0\x9F\x98\x80x", 3, 4, "\xF0\x9F\x98\x80", 1},
        {"a bad byte after the kept lines", "a\nb\n\xFF", 1, 4, std::nullopt, 0},
        {"a bad byte past the cut of a line", "abcdef\xFFgh", 3, 4, std::nullopt, 0},
        {"a character cut off by the end", "a\xE2\x82", 3, 4, std::nullopt, 0},
        {"an overlong form", "\xC0\xAF", 3, 4, std::nullopt, 0},
        {"a lone continuation byte", "ab\x80", 3, 4, std::nullopt, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::string_view>> feeds;
        std::string_view const text = c.text;
        // Tries each split into two pieces, including those where one piece is empty, so a text of
        // n bytes gives n + 1 feeds.
        for (std::size_t at = 0; at <= text.size(); ++at) feeds.push_back({text.substr(0, at), text.substr(at)});
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
        // One byte per piece splits every sequence at every place at once. For the empty text this
        // feed has no pieces, so finish is called without any add.
        feeds.push_back(bytes);
        for (auto const& pieces : feeds) {
            // Each feed needs a builder of its own, because line counts and half-read characters
            // carry over from one add to the next.
            TextHeadBuilder builder(c.max_lines, c.max_line_bytes);
            for (auto piece : pieces) builder.add(piece);
            auto const head = builder.finish();
            ASSERT_EQ(head.has_value(), c.head.has_value()) << pieces.size() << " pieces";
            // For rejected text there is nothing to compare beyond the fact that no head was
            // returned.
            if (!head) continue;
            EXPECT_EQ(head->text, *c.head) << pieces.size() << " pieces";
            EXPECT_EQ(head->total_lines, c.total_lines) << pieces.size() << " pieces";
        }
    }
}

// A sparse 2 GiB CLAUDE.md (a few KiB on disk, and in git) is briefed by its
// first lines and its exact line count in a process that could not hold a
// tenth of it, its 2 GiB line cut; a 2 GiB package.json is not read whole.
// The agent's request for the whole file (read_project_files) is answered the
// same way. Links to /dev/zero, which never ends, are not read on and on.
TEST(SpecContext, HugeFilesAreBriefedWithoutReadingThemWhole) {
    test::TempDir dir;
    fs::path const huge = dir / "huge";
    test::write_text(huge / "CLAUDE.md", "# Rules\nkeep it\n");
    // Starts with a line break to end the long run of zero bytes. The file then has 2 text lines,
    // 1 line of zeros and 120 lines of "x", 123 in all.
    std::string tail = "\n";
    for (int i = 0; i < 120; ++i) tail += "x\n";
    std::uint64_t const size = std::uint64_t{2} << 30;
    fs::resize_file(huge / "CLAUDE.md", size);
    {
        // Opening for both reading and writing keeps the existing content; opening for output
        // alone would truncate the file.
        std::fstream out(huge / "CLAUDE.md", std::ios::in | std::ios::out | std::ios::binary);
        // Starts tail.size() bytes before the end, so the write ends exactly at the old end and
        // the size stays 2 GiB.
        out.seekp(static_cast<std::streamoff>(size - tail.size()));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    // The manifest starts with valid JSON that names a dependency, so a reader that took only its
    // head could still list it. The check below wants no Dependencies section at all.
    test::write_text(huge / "package.json", R"({"dependencies": {"react": "1"}})");
    fs::resize_file(huge / "package.json", size);
    // The 100 lines are the 2 text lines, the line of zeros cut to kBriefLineBytes, and 97 of the
    // "x" lines.
    std::string expected = "CLAUDE.md (first 100 of 123 lines):\n# Rules\nkeep it\n" + std::string(kBriefLineBytes, '\0');
    for (int i = 0; i < 97; ++i) expected += "\nx";
    std::string requested_content = "# Rules\nkeep it\n" + std::string(kBriefLineBytes, '\0');
    for (int i = 0; i < 120; ++i) requested_content += "\nx";
    expected += "\n[CLAUDE.md truncated \u2014 request full file with \U0001F4C2 REQUEST_FILES if needed]";

    fs::path const endless = dir / "endless";
    fs::create_directories(endless);
    fs::create_symlink("/dev/zero", endless / "CLAUDE.md");
    fs::create_symlink("/dev/zero", endless / "package.json");

    auto const end = test::run_within_address_space(std::uint64_t{192} << 20, [&] {
        ::alarm(120);  // a read that never ends fails the test rather than hanging it
        std::string const brief = gather_spec_context_impl(huge.string());
        if (brief.find(expected) == std::string::npos) throw std::runtime_error("wrong CLAUDE.md section");
        if (brief.find("Dependencies") != std::string::npos) throw std::runtime_error("a 2 GiB manifest was parsed");
        // The limit of 150 exceeds the 123 lines, so all of them come back and truncated is false,
        // even though the line of zeros is still cut to the byte bound.
        auto const requested = read_project_files(huge.string(), {"CLAUDE.md"}, 150);
        if (requested.size() != 1 || requested[0].content != requested_content || requested[0].total_lines != 123 ||
            requested[0].truncated)
            throw std::runtime_error("wrong requested CLAUDE.md");
        std::string const endless_brief = gather_spec_context_impl(endless.string());
        // The name must not appear at all: a CLAUDE.md that exists but cannot be read drops its
        // section, unlike a missing one, which the brief reports as not found.
        if (endless_brief.find("CLAUDE.md") != std::string::npos || endless_brief.find("Dependencies") != std::string::npos)
            throw std::runtime_error("a device was briefed");
        if (file_contains_any(endless / "package.json", {"x"})) throw std::runtime_error("a device was searched");
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->exit_code, 0);
}

// package.json is read up to a bound: a manifest of exactly the bound is
// briefed, one byte more counts as unreadable, as malformed JSON does.
TEST(SpecContext, APackageJsonPastTheBoundIsLeftOut) {
    struct Case {
        std::size_t size;
        bool briefed;
    };
    Case const cases[] = {{kBriefManifestBytes, true}, {kBriefManifestBytes + 1, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        test::TempDir dir;
        std::string manifest = R"({"dependencies": {"zod": "1", "react": "1"}})";
        // JSON allows trailing spaces, so both manifests are equally valid and only their size can
        // decide the outcome.
        manifest.resize(c.size, ' ');
        test::write_text(dir / "package.json", manifest);
        bool const briefed =
            gather_spec_context_impl(dir.path().string()).find("Dependencies (2):\n  react, zod") != std::string::npos;
        EXPECT_EQ(briefed, c.briefed);
    }
}

TEST(SpecContext, WalksSurviveLinksBackToAnAncestor) {
    test::TempDir dir;
    fs::path const root = dir / "p";
    test::write_text(root / "src/a/page.tsx", "");
    // Both links lead back to a folder the walk is already inside, one to the root and one to src,
    // so following them blindly would never end.
    fs::create_directory_symlink(root, root / "src/a/up");
    fs::create_directory_symlink(root / "src", root / "src/a/up2");
    test::write_text(dir / "other/page.ts", "");
    // This target lies outside the project, yet its route is listed under the link's own path,
    // src/side/page.ts.
    fs::create_directory_symlink(dir / "other", root / "src/side");  // no cycle: still followed
    std::vector<std::string> routes;
    find_routes_recursive(root, {"page.tsx", "page.ts"}, routes, root);
    // Directory iteration has no fixed order, so the routes are sorted before they are compared.
    std::sort(routes.begin(), routes.end());
    EXPECT_EQ(routes, (std::vector<std::string>{"src/a/page.tsx", "src/side/page.ts"}));
    // A text that is nowhere to be found forces the scan through the entire tree, so it has to
    // cope with the same loops rather than stop early at a match.
    EXPECT_FALSE(scan_for_any(root, {"absent"}));
}

// Folders d0 to d26, each holding two links to the next: 2^26 paths lead to
// d26, whose route a walk lists once, and every walk ends at once.
TEST(SpecContext, WalksEnterAFolderReachedByManyPathsOnce) {
    test::TempDir dir;
    fs::path const root = dir / "p";
    constexpr int kLevels = 26;
    for (int i = 0; i < kLevels; ++i) {
        fs::path const level = root / ("d" + std::to_string(i));
        fs::create_directories(level);
        // The links are made before their target exists, which create_directory_symlink permits;
        // the next round, or the write after the loop for d26, supplies the folder.
        for (char const* link : {"a", "b"})
            fs::create_directory_symlink(root / ("d" + std::to_string(i + 1)), level / link);
    }
    test::write_text(root / ("d" + std::to_string(kLevels)) / "page.tsx", "");
    // With 2^26, about 67 million, paths to d26, a walk that followed each path separately would
    // not finish in reasonable time, hence the bounded run.
    auto const end = test::run_bounded([&] {
        std::vector<std::string> routes;
        find_routes_recursive(root, {"page.tsx"}, routes, root);
        if (routes.size() != 1) throw std::runtime_error("the route was listed more than once");
        if (gather_spec_context_impl(root.string()).find("Routes (1):") == std::string::npos)
            throw std::runtime_error("the brief listed the route more than once");
        if (scan_for_any(root, {"absent"})) throw std::runtime_error("found what is not there");
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->exit_code, 0);
}

TEST(ActionParity, Verdicts) {
    test::TempDir dir;
    fs::path const root = dir / "p";
    test::write_text(root / "ui/call.ts", "invoke('save_doc')\n");
    // The only occurrence of this word lies in node_modules, so the case that searches the whole
    // project for it fails unless that folder is skipped.
    test::write_text(root / "node_modules/x.ts", "only_here\n");
    test::write_text(root / "server/ok.rs", "fn save_doc() {}\n");
    test::write_text(root / "server/stub.rs", "fn save_doc() { todo!() } // TODO: implement\n");
    test::write_text(root / "server/pass.py", "def save_doc(): pass # stub\n");
    struct Case {
        // The initialisers below give, in order, the action, a caller path, further caller paths,
        // the handler path and an optional wire name to search for instead of the action.
        ActionParityRequest request;
        std::string status;
        std::string detail;
    };
    // The part after "::" in a caller path is not taken as part of the file name, and a wire name
    // of blanks counts as none, so the first detail lacks the wire suffix. "Save" occurs in
    // neither file and passes through its wire name save_doc. An empty caller path means the whole
    // project, shown as [.]. A handler file that does not exist is reported as not referencing the
    // action.
    Case const cases[] = {
        {{"save_doc", "ui/call.ts::invoke", {}, "server/ok.rs", "  "}, "PASS",
         "caller + handler both reference 'save_doc' and handler is stub-free"},
        {{"Save", "ui", {"ui"}, "server/ok.rs", "save_doc"}, "PASS",
         "caller + handler both reference 'save_doc' and handler is stub-free (wire for action 'Save')"},
        {{"only_here", "", {}, "server/ok.rs", std::nullopt}, "FAIL",
         "no caller path in [.] references action 'only_here'"},
        {{"save_doc", "ui", {}, "server/missing.rs", std::nullopt}, "FAIL",
         "handler path 'server/missing.rs' does not reference action 'save_doc' \u2014 the other side of this call has "
         "not been implemented"},
        {{"save_doc", "ui", {}, "server/stub.rs", std::nullopt}, "FAIL",
         "handler path 'server/stub.rs' contains a stub/NotImplemented/unknown-action marker \u2014 implementation is "
         "incomplete"},
        {{"save_doc", "ui", {}, "server/pass.py", std::nullopt}, "PASS",
         "caller + handler both reference 'save_doc' and handler is stub-free"},
    };
    for (auto const& c : cases) {
        auto const result = check_one_action(root, c.request);
        EXPECT_EQ(result.status, c.status) << c.detail;
        EXPECT_EQ(result.detail, c.detail);
    }
    // An empty request list is enough here: the root is checked first, and a missing one is an
    // error for the whole call rather than a FAIL for an action.
    EXPECT_EQ(verify_action_parity((dir / "none").string(), {}).error(),
              "project_root is not a directory: " + (dir / "none").string());
}

}  // namespace
}  // namespace ravel::spec_writer
