/*
 * Tests the rules that decide whether a document's path and metadata are accepted, and the
 * functions that derive tag lists, file name slugs and short id parts. The cases are plain values,
 * with no workspace or folder set up. Most checks run over a table, and message_of() reduces a
 * result to text so that one comparison covers both acceptance and the exact wording of a refusal.
 */
#include <gtest/gtest.h>

#include "documentation/filesystem.h"
#include "documentation/write_primitives.h"

namespace ravel::documentation {
namespace {

// Success becomes an empty string, so a table row with an empty error means that the value must be
// accepted.
std::string message_of(DocResult<void> const& r) { return r ? "" : r.error().display(); }

TEST(DocumentationPathRules, RelativeMarkdownPaths) {
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    // Several rows break more than one rule and so fix the order of the checks. The 1025 letters
    // also lack the extension, yet the length is reported; "coding/.md" has the extension but no
    // name before it and is refused under the extension rule.
    Case const cases[] = {
        {"coding/guide.md", ""},
        {"", "invalid documentation path: path is empty, too long, or contains NUL"},
        {std::string(1025, 'a'), "invalid documentation path: path is empty, too long, or contains NUL"},
        {"/etc/x.md", "invalid documentation path: absolute paths, '.', and '..' are forbidden: /etc/x.md"},
        {"coding/../x.md", "invalid documentation path: absolute paths, '.', and '..' are forbidden: coding/../x.md"},
        {"coding/guide.MD", "invalid documentation path: documentation files must use the lowercase .md extension"},
        {"coding/.md", "invalid documentation path: documentation files must use the lowercase .md extension"},
        {"coding/README.md", "invalid documentation path: reserved or non-UTF-8 documentation filename"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(message_of(validate_relative_markdown_path(c.path)), c.error);
    }
    // The path is well formed; only its disagreement with the given category gets it refused.
    EXPECT_EQ(validate_normal_document_path("operations/x.md", DocumentationCategory::Coding).error().display(),
              "invalid documentation path: document path must be inside coding/");
    // Archived documents keep their category folder below archive/, and this validator takes both
    // places. A file directly in the root is in neither.
    EXPECT_TRUE(validate_any_document_path("archive/coding/x.md"));
    EXPECT_EQ(validate_any_document_path("top.md").error().display(),
              "invalid documentation path: document path must be inside a category or archive directory");
}

TEST(DocumentationValidators, MetadataRules) {
    struct Case {
        std::string name;
        DocResult<void> result;
        std::string error;
    };
    // The validators run while this table is built, and the loop only compares. Rows at a limit
    // matter most: 240 letters pass and 501 tags fail. The explicit length 3 is needed because a
    // string built from the bare literal would stop at the NUL.
    Case const cases[] = {
        {"blank title", validate_title("  "),
         "invalid documentation document: title must be a non-empty single line of at most 240 characters"},
        {"two-line title", validate_title("a\nb"),
         "invalid documentation document: title must be a non-empty single line of at most 240 characters"},
        {"240 letters", validate_title(std::string(240, 'x')), ""},
        {"description with NUL", validate_description(std::string("a\0b", 3)),
         "invalid documentation document: description must be at most 2000 characters and cannot contain NUL"},
        {"501 tags", validate_metadata_values("tags", std::vector<std::string>(501, "t")),
         "invalid documentation document: tags cannot contain more than 500 entries"},
        {"blank tag", validate_metadata_values("tags", {" "}),
         "invalid documentation document: tags entries must be non-empty single lines of at most 1024 characters"},
        {"parent path", validate_source_paths({"../x"}),
         "invalid documentation path: source path must stay inside the project: ../x"},
        {"absolute path", validate_source_paths({"/etc/x"}),
         "invalid documentation path: source path must stay inside the project: /etc/x"},
        {"backslash", validate_source_paths({"a\\b"}),
         "invalid documentation path: sourcePaths entries must be non-empty project-relative paths of at most 1024 "
         "characters"},
        {"url", validate_source_paths({"http://x"}),
         "invalid documentation path: sourcePaths entries must be non-empty project-relative paths of at most 1024 "
         "characters"},
        {"drive", validate_source_paths({"C:x"}),
         "invalid documentation path: sourcePaths entries must be non-empty project-relative paths of at most 1024 "
         "characters"},
        {"plain path", validate_source_paths({" src/a.ts "}), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.result), c.error);
    }
}

TEST(DocumentationValues, NormalisedSlugsAndDiscriminators) {
    // Traced: " Beta" is trimmed, "beta" repeats it apart from case and is dropped, and the blank
    // and two-line entries go too. The rest is sorted without regard to case, so "alpha" precedes
    // "Beta", which keeps its first spelling.
    EXPECT_EQ(normalized_values({" Beta", "alpha", "beta", "", "two\nlines"}), (std::vector<std::string>{"alpha", "Beta"}));
    EXPECT_EQ(normalized_values({"\u00C9t\u00E9", "\u00E9t\u00E9"}).size(), 2u);  // non-ASCII case differences stay
    // ΣΟΦΟΣ and σοφος have one full lower-case form, so they keep their order.
    EXPECT_EQ(normalized_values({"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"}),
              (std::vector<std::string>{"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"}));

    struct Slug {
        std::string title;
        std::string slug;
    };
    // Runs of other characters become one hyphen and none stays at the ends, so "  C++ / Rust  "
    // gives "c-rust". A title with no ASCII letter or digit falls back to "documentation", and 200
    // letters are cut to 80.
    Slug const slugs[] = {
        {"Deploying to Production!", "deploying-to-production"},
        {"!!!", "documentation"},
        {"\u00C9\u00C8", "documentation"},
        {std::string(200, 'a'), std::string(80, 'a')},
        {"  C++ / Rust  ", "c-rust"},
        {"\u0130zmir notes", "i-zmir-notes"},  // İ lower-cases to i and a combining dot
    };
    for (auto const& s : slugs) EXPECT_EQ(title_slug(s.title), s.slug) << s.title;

    // The "doc_" prefix is removed, even when doubled, and the next six characters are taken in
    // lower case.
    EXPECT_EQ(document_discriminator("doc_3fa9c2d1"), "3fa9c2");
    EXPECT_EQ(document_discriminator("doc_doc_ABCDEF12"), "abcdef");
    EXPECT_EQ(document_discriminator("custom-id").size(), 6u);
    // Both ids begin with "custom", so taking the first six characters would make them equal. The
    // result has to depend on the rest of the id as well.
    EXPECT_NE(document_discriminator("custom-id"), document_discriminator("custom-id2"));
}

}  // namespace
}  // namespace ravel::documentation
