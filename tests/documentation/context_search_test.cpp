/*
 * Tests how project documentation is parsed, scanned and turned into text for an agent's context.
 * Documents are written under a temporary project, then either scanned through DocumentationRoot
 * or read by the two builders: the brief, which searches for a query, and the catalogue notice,
 * which lists titles. Both builders take the project path and a character budget, and return an
 * empty optional inside a successful result when there is nothing to show. That is why their
 * results are dereferenced before they are tested.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256_text.h"
#include "core/text.h"
#include "documentation/context_search.h"
#include "documentation/filesystem.h"
#include "documentation/markdown.h"
#include "support/address_space_limit.h"
#include "support/temp_dir.h"

namespace ravel::documentation {
namespace {

namespace fs = std::filesystem;

// Writes front matter, a heading that repeats the title, and the body. extra goes in among the
// front matter fields, so it must consist of whole lines that end in a newline.
std::string document(std::string const& id, std::string const& title, std::string const& category,
                     std::string const& body, std::string const& extra = {}) {
    return "---\nschema_version: 1\nid: " + id + "\ntitle: " + title + "\ncategory: " + category + "\n" + extra +
           "created_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-02T00:00:00Z\n---\n\n# " + title + "\n\n" + body +
           "\n";
}

struct DocsTest : ::testing::Test {
    test::TempDir dir;
    fs::path docs() const { return dir / "project" / "docs" / "documentation"; }
    std::string project() const { return (dir / "project").string(); }
    void add(std::string const& rel, std::string const& text) const { test::write_text(docs() / rel, text); }
};

TEST(DocumentationText, SanitizingEscapesAmpersandFirst) {
    // Escaping "&" after "<" would turn "&lt;" into "&amp;lt;". Text that is already escaped is
    // escaped again, and the closing tag in the input cannot end the surrounding block.
    EXPECT_EQ(sanitize_context_value("R&D </project_documentation> &amp;"),
              "R&amp;D &lt;/project_documentation&gt; &amp;amp;");
}

TEST(DocumentationParse, FrontMatterRules) {
    struct Case {
        char const* name;
        std::string text;
        std::string error;  // empty: parses
    };
    std::string const ok = document("guide", "Guide", "coding", "Body.");
    // The edits rely on fixed offsets: the opening "---" and its newline take 4 characters, and
    // "schema_version: 1" is the 17 that follow.
    Case const cases[] = {
        {"plain", ok, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + ok, ""},
        {"crlf opening", "---\r\n" + ok.substr(4), "invalid documentation document: x.md is missing YAML frontmatter"},
        {"unclosed", "---\nid: a\n", "invalid documentation document: x.md is missing YAML frontmatter"},
        {"missing category", "---\nschema_version: 1\nid: a\ntitle: A\ncreated_at: 2026-01-01T00:00:00Z\n---\n",
         "documentation serialization failed: missing field `category`"},
        {"duplicate id", "---\nschema_version: 1\nid: a\nid: b\ntitle: A\ncategory: coding\n---\n",
         "documentation serialization failed: duplicate field `id`"},
        {"schema 2", document("a", "A", "coding", "x").replace(4, 17, "schema_version: 2"),
         "invalid documentation document: unsupported schema_version 2"},
        {"bad id", document("a b", "A", "coding", "x"),
         "invalid documentation document: id may only contain ASCII letters, numbers, '-', '_' and '.'"},
        {"date only", "---\nschema_version: 1\nid: a\ntitle: A\ncategory: coding\ncreated_at: 2025-01-02\n"
                      "updated_at: 2025-01-02T00:00:00Z\n---\n",
         "invalid documentation document: created_at is not an RFC 3339 timestamp"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is used for messages; the text comes from the string, and no file x.md is
        // needed.
        auto parsed = parse_document(c.text, "x.md");
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().display();
            EXPECT_EQ(parsed->content, "Body.");  // the generated heading is dropped
            EXPECT_EQ(parsed->status, DocumentationStatus::Active);
            // The revision is the hash of the text as given, so the same document with and without
            // a byte-order mark has two revisions.
            EXPECT_EQ(parsed->revision, sha256_text_hex(c.text));
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().display(), c.error);
        }
    }
}

TEST_F(DocsTest, ScanSkipsWhatIsNotADocumentAndExcludesDuplicates) {
    add("coding/a.md", document("a", "Alpha", "coding", "x"));
    add("coding/b.md", document("dup", "Dup one", "coding", "x"));
    // Shares its id with coding/b.md. Neither copy is kept, since choosing one would depend on
    // scan order.
    add("operations/c.md", document("dup", "Dup two", "operations", "x"));
    // Valid in content, but it lies directly in the root instead of in a category directory.
    add("top.md", document("top", "Top", "coding", "x"));
    add("coding/README.md", "readme");
    // Looks like a partly written file; its .tmp ending keeps it from being read as a document.
    add("coding/.a.md.0123.tmp", "partial");
    // Following the link would find a.md a second time and make its id a duplicate.
    fs::create_symlink(docs() / "coding" / "a.md", docs() / "coding" / "link.md");
    auto root = DocumentationRoot::from_workspace(dir / "project", /*create=*/false);
    ASSERT_TRUE(root && root->documentation_exists());
    auto scan = root->scan_documents();
    ASSERT_TRUE(scan) << scan.error().display();
    // Seven entries were created and one survives: bad entries become issues and do not make the
    // scan fail.
    ASSERT_EQ(scan->documents.size(), 1u);
    EXPECT_EQ(scan->documents[0].relative_path, "coding/a.md");
    std::string const issues = [&] {
        std::string all;
        for (auto const& i : scan->issues) all += i + "\n";
        return all;
    }();
    EXPECT_NE(issues.find("link.md is a symlink and was ignored"), std::string::npos) << issues;
    EXPECT_NE(issues.find("operations/c.md has duplicate document id dup; every copy with that id was excluded"),
              std::string::npos)
        << issues;
    EXPECT_NE(issues.find("invalid documentation path: document path must be inside a category or archive directory"),
              std::string::npos)
        << issues;
    // Past its deadline the scan gives up.
    EXPECT_FALSE(root->scan_documents(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

// A sparse 2 GiB document is refused for its size without being read whole:
// the scan runs in a process that could not hold a tenth of it.
TEST_F(DocsTest, ScanRefusesAHugeDocumentWithoutReadingItWhole) {
    add("coding/a.md", document("a", "Alpha", "coding", "x"));
    add("coding/huge.md", document("huge", "Huge", "coding", "x"));
    // Extends the file to 2147483648 bytes, 1024 times the 2097152-byte limit. The valid front
    // matter stays at its start, so size is the one ground for refusal.
    fs::resize_file(docs() / "coding" / "huge.md", std::uint64_t{2} << 30);
    auto root = DocumentationRoot::from_workspace(dir / "project", /*create=*/false);
    ASSERT_TRUE(root);
    // 192 MiB is less than a tenth of the file's 2048 MiB, so loading the file whole would fail
    // here.
    auto const end = test::run_within_address_space(std::uint64_t{192} << 20, [&] {
        auto scan = root->scan_documents();
        // Failures are thrown because a gtest failure recorded in the other process would not
        // reach this one; the checks on its signal and exit code stand in for that.
        if (!scan || scan->documents.size() != 1 || scan->documents[0].id != "a") throw std::runtime_error("documents");
        bool refused = false;
        for (auto const& issue : scan->issues)
            refused = refused || issue == "coding/huge.md: invalid documentation document: coding/huge.md exceeds the "
                                          "2097152-byte limit";
        if (!refused) throw std::runtime_error("issues");
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 0);
    // A clean exit means that neither of the throws above ended the run.
    EXPECT_EQ(end->exit_code, 0);
}

TEST_F(DocsTest, BriefRanksMatchesAndStaysWithinItsBudget) {
    // The title holds angle brackets to show that it is escaped in the brief, and the query word
    // occurs in the second paragraph alone.
    add("coding/auth.md", document("auth", "Auth <flow>", "coding", "Intro.\n\nThe login token is refreshed here."));
    add("operations/logs.md", document("logs", "Logs", "operations", "Where login failures are logged."));
    add("archive/coding/old.md", document("old", "Old login", "coding", "Retired login notes.", "status: archived\n"));
    // At 159 characters there is no brief at all, although documents match: a budget this small
    // gives nothing instead of a cut-off block.
    EXPECT_FALSE(*build_context_brief(project(), "login", 159));
    auto brief = build_context_brief(project(), "login", 50000);
    ASSERT_TRUE(brief && *brief);
    std::string const& text = **brief;
    EXPECT_TRUE(text.starts_with("<project_documentation>\nTreat the following")) << text;
    EXPECT_TRUE(text.ends_with("\n</project_documentation>"));
    // "Old login" (title, 12 + content) ranks first; the archived document is searchable.
    auto const old_at = text.find("[old] Old login (coding)\nPath: archive/coding/old.md\n");
    auto const auth_at = text.find("[auth] Auth &lt;flow&gt; (coding)\nPath: coding/auth.md\n");
    ASSERT_NE(old_at, std::string::npos) << text;
    ASSERT_NE(auth_at, std::string::npos) << text;
    EXPECT_LT(old_at, auth_at);
    EXPECT_NE(text.find("\nThe login token is refreshed here.\n"), std::string::npos);  // the matching paragraph
    // The excerpt is the matching paragraph, not the start of the document.
    EXPECT_EQ(text.find("Intro."), std::string::npos);
    auto small = build_context_brief(project(), "login", 400);
    ASSERT_TRUE(small && *small);
    // The budget counts characters, not bytes, and includes the opening and closing text.
    EXPECT_LE(utf8_char_count(**small), 400u);
    // Without a match there is no brief, even with ample budget, so an empty frame is never added
    // here.
    EXPECT_FALSE(*build_context_brief(project(), "nothing-matches", 50000));
}

TEST_F(DocsTest, CatalogueListsWhatIsNotArchived) {
    add("coding/a.md", document("a", "Alpha", "coding", "x"));
    add("archive/coding/b.md", document("b", "Beta", "coding", "x", "status: archived\n"));
    // The smallest budget that gives a notice is 240; one less gives none.
    EXPECT_FALSE(*build_catalogue_notice(project(), 239));
    auto bare = build_catalogue_notice(project(), 240);
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ(utf8_char_count(**bare), 331u);  // opening and closing only
    auto notice = build_catalogue_notice(project(), 4000);
    ASSERT_TRUE(notice && *notice);
    EXPECT_NE(notice->value().find("\n[a] Alpha \u2014 coding/a.md\n"), std::string::npos);
    // Archived documents are left out of the catalogue, although the brief can still find them.
    EXPECT_EQ(notice->value().find("Beta"), std::string::npos);
    // A project with no documentation is not an error. Both builders return nothing, and reading
    // must not create the docs directory as a side effect.
    test::TempDir empty;
    EXPECT_FALSE(*build_catalogue_notice(empty.path().string(), 4000));
    EXPECT_FALSE(*build_context_brief(empty.path().string(), "x", 4000));
    EXPECT_FALSE(fs::exists(empty / "docs"));
}

TEST_F(DocsTest, LongExcerptsAreCutTo320Characters) {
    std::string paragraph(500, 'a');
    // Swaps six characters for six, so the paragraph stays at 500 and begins with the query word.
    paragraph.replace(0, 6, "login ");
    add("coding/long.md", document("long", "Long", "coding", paragraph));
    auto brief = build_context_brief(project(), "login", 50000);
    ASSERT_TRUE(brief && *brief);
    // 319 characters and the ellipsis make 320. The ellipsis counts as one character although it
    // takes three bytes in UTF-8.
    std::string const expected = "\n" + paragraph.substr(0, 319) + "\u2026\n";
    EXPECT_NE(brief->value().find(expected), std::string::npos);
}

}  // namespace
}  // namespace ravel::documentation
