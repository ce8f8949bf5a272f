// Single-document operations, relocations and change sets on a small
// documentation folder.
#include <gtest/gtest.h>

#include <fstream>

#include "documentation/change_set.h"
#include "documentation/filesystem.h"
#include "documentation/manifest.h"
#include "documentation/markdown.h"
#include "documentation/search.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::documentation {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, so the digests and byte comparisons below see
// exactly what was written. A file that cannot be opened reads as an empty string.
std::string slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a fresh fixture for each test, so no test sees another's documents. The
// workspace member must stay below dir, because its initialiser uses dir and members are
// initialised in declaration order.
struct DocumentationFixture : ::testing::Test {
    test::TempDir dir;
    fs::path workspace = dir / "ws";
    // Creates the workspace folder before opening it. The check is an EXPECT because the ASSERT
    // macros return without a value and so cannot be used in a function that returns one.
    DocumentationRoot root() {
        fs::create_directories(workspace);
        auto opened = DocumentationRoot::from_workspace(workspace, true);
        EXPECT_TRUE(opened) << opened.error().display();
        return *opened;
    }
    // The category is fixed to coding, so a path passed here has to lie inside coding/ or the
    // creation is refused.
    DocumentationDocument create(DocumentationRoot const& r, std::string title, std::string path, std::string body = "") {
        DocumentationDocumentDraft draft;
        draft.title = std::move(title);
        draft.category = DocumentationCategory::Coding;
        draft.relative_path = std::move(path);
        draft.content = std::move(body);
        auto doc = r.create_document(draft);
        EXPECT_TRUE(doc) << doc.error().display();
        return *doc;
    }
};

TEST_F(DocumentationFixture, EditsAreRefusedOnStaleRevisionsAndCreatesNeverOverwrite) {
    auto const r = root();
    auto doc = create(r, "Guide", "coding/guide.md", "Body");
    // Aggregate initialisation follows the declaration order of the draft's members; reordering
    // them would silently change what these literals mean.
    DocumentationDocumentDraft again{"Guide", "", DocumentationCategory::Coding, {}, "", std::string("coding/guide.md")};
    EXPECT_EQ(r.create_document(again).error().display(), "invalid documentation path: coding/guide.md already exists");
    // An empty expected revision is no wildcard. It is compared like any other value, which is why
    // the message has nothing between "revision" and the comma.
    EXPECT_EQ(r.save_content(doc.id, "x", "").error().display(),
              "documentation conflict: expected revision , found " + doc.revision);
    auto saved = r.save_content(doc.id, "New body", doc.revision);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->content, "New body");
    // The revision is the SHA-256 of the file's bytes on disk, so an edit made outside these calls
    // changes it too and turns a later save into a conflict.
    EXPECT_EQ(saved->revision, sha256_hex(slurp(r.documentation_root() / "coding/guide.md")));

    DocumentationMetadataUpdate update;
    update.title = "Guide";
    // Both refused updates carry the current revision, so the related documents are what gets them
    // refused and not a conflict. Since neither is written, saved->revision stays valid for the
    // calls that follow.
    update.related_docs = {doc.id};
    EXPECT_EQ(r.update_metadata(doc.id, update, saved->revision).error().display(),
              "invalid documentation document: a document cannot relate to itself");
    update.related_docs = {"nobody"};
    EXPECT_EQ(r.update_metadata(doc.id, update, saved->revision).error().display(),
              "invalid documentation document: related document nobody does not exist");

    // Moving a document onto its own path succeeds without a rewrite: the path is not reported as
    // taken and the revision stays the same.
    auto same = r.move_document(doc.id, "coding/guide.md", saved->revision);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->revision, saved->revision);
    // The document's category is coding, so a target under operations/ is refused even though the
    // path itself is well formed.
    EXPECT_EQ(r.move_document(doc.id, "operations/x.md", saved->revision).error().display(),
              "invalid documentation path: document path must be inside coding/");
    // The document is not archived here either, yet the missing confirmation is what gets
    // reported.
    EXPECT_EQ(r.delete_archived_document(doc.id, saved->revision, false).error().display(),
              "invalid documentation document: permanent confirmation is required");
}

TEST_F(DocumentationFixture, ArchiveRestoreAndTheRelocationThatLosesItsRace) {
    auto const r = root();
    auto doc = create(r, "Guide", "coding/guide.md");
    auto archived = r.archive_document(doc.id, doc.revision);
    ASSERT_TRUE(archived);
    // The archive path is "archive/" followed by the old path. The document also records where it
    // came from.
    EXPECT_EQ(archived->relative_path, "archive/coding/guide.md");
    EXPECT_EQ(archived->archived_from, "coding/guide.md");
    EXPECT_FALSE(fs::exists(r.documentation_root() / "coding/guide.md"));
    // Archiving an archived document again changes nothing and returns the same revision.
    EXPECT_EQ(r.archive_document(doc.id, archived->revision)->revision, archived->revision);

    // Restoring onto a recreated file is refused; the archived copy stays.
    test::write_text(r.documentation_root() / "coding/guide.md", "someone else's file");
    EXPECT_EQ(r.restore_document(doc.id, archived->revision).error().display(),
              "invalid documentation path: coding/guide.md already exists");
    EXPECT_TRUE(fs::exists(r.documentation_root() / "archive/coding/guide.md"));
    fs::remove(r.documentation_root() / "coding/guide.md");

    // The old file changes between the revision test and its removal: the
    // new copy is removed again and the conflict is the answer.
    auto moved = create(r, "Other", "coding/other.md");
    // Taken before the call, so that the last check can show the old file untouched byte for byte.
    std::string const current = slurp(r.documentation_root() / "coding/other.md");
    // Calling the final stage directly, with a text that can never equal a SHA-256 digest, stands
    // for another writer getting in between. The race is thus reproduced without threads or
    // timing.
    auto relocation = r.finish_relocation("coding/other.md", "coding/new.md", "not-the-revision", "x");
    ASSERT_FALSE(relocation);
    EXPECT_EQ(relocation.error().kind, DocumentationError::Kind::Conflict);
    EXPECT_EQ(slurp(r.documentation_root() / "coding/other.md"), current);
    (void)moved;
}

TEST_F(DocumentationFixture, ChangeSetThatFailsOnItsThirdWriteLeavesEveryDocumentAsBefore) {
    auto const r = root();
    auto first = create(r, "First", "coding/first.md", "one");
    // Writes docu.json, so that there is a catalogue to compare with after the failed change sets.
    ASSERT_TRUE(reconcile_root(r));
    std::string const catalogue = slurp(r.documentation_root() / "docu.json");
    std::string const first_bytes = slurp(r.documentation_root() / "coding/first.md");

    DocumentationChangeSet set;
    set.schema_version = 1;
    set.source_session_id = "s:1";
    DocumentationChange update;
    update.operation = DocumentationChangeOperation::Update;
    update.category = DocumentationCategory::Coding;
    update.document_id = first.id;
    update.expected_revision = first.revision;
    update.title = "First";
    update.content = "changed";
    // The two new documents leave operation and category at their defaults, which have to describe
    // a create under coding/ for the set to get as far as it does below.
    DocumentationChange create_a;
    create_a.title = "A";
    create_a.relative_path = "coding/a.md";
    DocumentationChange create_b;
    create_b.title = "B";
    create_b.relative_path = "coding/b/b.md";
    // The order matters: an update and a create come before the write that fails, so undoing the
    // set has to cover both a rewritten file and a new one.
    set.changes = {update, create_a, create_b};
    // The third write cannot happen: a folder stands where its file goes.
    fs::create_directories(r.documentation_root() / "coding/b/b.md");
    // A folder counts as an existing target. The refusal is a path error here, while the second
    // attempt gets past this test and fails with an Io error.
    auto applied = apply_changes_locked(workspace.string(), set);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), "invalid documentation path: coding/b/b.md already exists");

    // Prepared, but its write fails: a file stands where its folder goes.
    fs::remove(r.documentation_root() / "coding/b/b.md");
    // fs::remove deletes a folder only when it is empty, so the inner folder has to go before this
    // one.
    fs::remove(r.documentation_root() / "coding/b");
    test::write_text(r.documentation_root() / "coding/b", "a file");
    // The same set can be applied again because the first attempt left first.md alone; otherwise
    // its expected revision would be stale and the kind would be Conflict.
    applied = apply_changes_locked(workspace.string(), set);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, DocumentationError::Kind::Io);
    EXPECT_EQ(slurp(r.documentation_root() / "coding/first.md"), first_bytes);
    EXPECT_FALSE(fs::exists(r.documentation_root() / "coding/a.md"));
    EXPECT_EQ(slurp(r.documentation_root() / "docu.json"), catalogue);

    // Each bad set differs from the good one in a single point. The file blocking coding/b is
    // still there, yet the errors concern the form of the set, so these checks come before the
    // writes.
    DocumentationChangeSet bad = set;
    bad.schema_version = 2;
    EXPECT_EQ(apply_changes_locked(workspace.string(), bad).error().display(),
              "invalid documentation document: unsupported change-set schemaVersion 2");
    bad = set;
    // One character over the limit of 128; the "s:1" used above shows that a colon is accepted.
    bad.source_session_id = std::string(129, 'a');
    EXPECT_EQ(apply_changes_locked(workspace.string(), bad).error().display(),
              "invalid documentation document: sourceSessionId must be 1-128 ASCII letters, digits, '-', '_', '.', or ':'");
    bad = set;
    // The sets hold copies, so changing create_a here does not alter them. The path coding/c.md is
    // unused, which leaves the repetition as the only thing wrong.
    create_a.relative_path = "coding/c.md";
    bad.changes = {create_a, create_a};
    EXPECT_EQ(apply_changes_locked(workspace.string(), bad).error().display(),
              "invalid documentation document: change set contains duplicate targets");
}

TEST_F(DocumentationFixture, CatalogueIsRewrittenOnlyWhenItChanges) {
    auto const r = root();
    ASSERT_TRUE(r.initialize());
    // Quotes, a backslash, a tab, a control character and a non-ASCII letter put the catalogue's
    // string escaping to the test; the bytes are compared with the JSON library's own output
    // further down.
    DocumentationDocumentDraft draft{"Quotes \"and\" \u00e9", "tab\there \\ \x01", DocumentationCategory::Coding,
                                     {"x"}, "", std::nullopt};
    auto doc = r.create_document(draft);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(r.archive_document(doc->id, doc->revision));
    auto first = reconcile_root(r);
    ASSERT_TRUE(first);
    fs::path const file = r.documentation_root() / "docu.json";
    std::string const bytes = slurp(file);
    EXPECT_TRUE(bytes.ends_with("}\n"));
    // Five categories are listed although the only document belongs to coding.
    EXPECT_EQ(first->categories.size(), 5u);
    // Despite its name this holds the file's last-write time. If it is unchanged after the second
    // reconcile, the file was not written again.
    auto const inode = fs::last_write_time(file);
    auto second = reconcile_root(r);
    EXPECT_EQ(second->manifest_revision, first->manifest_revision);
    EXPECT_EQ(fs::last_write_time(file), inode);
    test::write_text(file, "hand edit");
    // A hand edit does not survive: the catalogue is rebuilt from the documents and comes out with
    // the same bytes as before.
    ASSERT_TRUE(reconcile_root(r));
    EXPECT_EQ(slurp(file), bytes);
    // The file is the generic pretty JSON of the catalogue, and its revision
    // the digest of the compact catalogue with an empty revision.
    Json parsed = Json::parse(bytes);
    EXPECT_EQ(parsed.dump(2) + "\n", bytes);
    EXPECT_EQ(parsed["manifestRevision"], first->manifest_revision);
    // A digest cannot cover itself, so the field is emptied before hashing. Leaving the real
    // revision in place would give another digest.
    parsed["manifestRevision"] = "";
    EXPECT_EQ(sha256_hex(parsed.dump()), first->manifest_revision);

    fs::remove(file);
    // A folder in place of docu.json makes the write impossible. The reconcile still succeeds and
    // reports the problem through the stale flag and its last warning.
    fs::create_directories(file);
    auto stale = reconcile_root(r);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->stale);
    EXPECT_TRUE(stale->warnings.back().starts_with("docu.json could not be updated and is stale"));
}

TEST_F(DocumentationFixture, SearchRanksFiltersAndPages) {
    auto const r = root();
    // Replacing zero characters at position 0 inserts the words in front of the 75 spaces, so the
    // body holds "auth" 15 times, more than the cap on content hits.
    create(r, "auth", "coding/a.md", std::string(15 * 5, ' ').replace(0, 0, "auth auth auth auth auth auth auth auth auth "
                                                                            "auth auth auth auth auth auth"));
    // The titles differ only in case, and c.md is created before b.md, so creation order cannot
    // explain the order expected below.
    create(r, "Alpha", "coding/c.md");
    create(r, "alpha", "coding/b.md");
    DocumentationScope const scope{workspace.string(), std::nullopt};
    auto hits = search(scope, "auth auth", {}, 50, 0);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->total, 1u);
    // The title gives 12 and the 15 content hits count as 10, which makes 22. The repeated query
    // word adds nothing.
    EXPECT_EQ(hits->items[0].score, 12 + 10);  // title and the capped content count
    // A query of punctuation alone has no words and so matches all three documents. The total
    // counts the matches, not the size of the page.
    auto all = search(scope, " ,.! ", {}, 0, 0);
    EXPECT_EQ(all->total, 3u);
    ASSERT_EQ(all->items.size(), 1u);  // a limit of 0 means one
    EXPECT_EQ(all->items[0].document.relative_path, "coding/b.md");  // equal titles: by path
    // An offset of 7 is past the three matches and gives an empty page, not an error.
    EXPECT_EQ(search(scope, "", {}, 500, 7)->items.size(), 0u);
    // Hyphen and underscore stay inside a word, while commas, spaces and the exclamation mark
    // separate words.
    EXPECT_EQ(tokenize("Auth-Flow, OAuth2_login!"), (std::vector<std::string>{"auth-flow", "oauth2_login"}));
    DocumentationSearchFilters filters;
    // Tags are compared whole and without regard to case: "API" matches "api" but not "api-docs".
    filters.tags = {"API"};
    DocumentationDocument tagged;
    tagged.tags = {"api"};
    EXPECT_TRUE(matches_filters(tagged, filters));
    tagged.tags = {"api-docs"};
    EXPECT_FALSE(matches_filters(tagged, filters));
    // A workspace that does not exist is an error, not an empty result.
    EXPECT_EQ(search(DocumentationScope{(dir / "none").string(), std::nullopt}, "x", {}, 5, 0).error().kind,
              DocumentationError::Kind::InvalidPath);
}

TEST_F(DocumentationFixture, SearchAndFileNamesFoldCaseFully) {
    auto const r = root();
    // ΟΔΗΓΟΣ ΧΡΗΣΗΣ, and οδηγος
    create(r, "\u039F\u0394\u0397\u0393\u039F\u03A3 \u03A7\u03A1\u0397\u03A3\u0397\u03A3", "coding/upper.md",
           "Intro\n\nSee \u039F\u0394\u0397\u0393\u039F\u03A3 here");
    create(r, "\u03BF\u03B4\u03B7\u03B3\u03BF\u03C2", "coding/lower.md");
    DocumentationScope const scope{workspace.string(), std::nullopt};
    // The final sigma folds alike whichever way the title or the query is written.
    for (auto const* query : {"\u03BF\u03B4\u03B7\u03B3\u03BF\u03C2", "\u039F\u0394\u0397\u0393\u039F\u03A3"}) {
        SCOPED_TRACE(query);
        auto hits = search(scope, query, {}, 10, 0);
        ASSERT_TRUE(hits) << hits.error().display();
        ASSERT_EQ(hits->total, 2u);
        // By path lower.md would come first, so this order can only come from the higher score.
        EXPECT_EQ(hits->items[0].document.relative_path, "coding/upper.md");  // title and content
        // The excerpt is the matching line in its original case, without the "Intro" paragraph.
        EXPECT_EQ(hits->items[0].excerpt, "See \u039F\u0394\u0397\u0393\u039F\u03A3 here");
        EXPECT_EQ(hits->items[1].document.relative_path, "coding/lower.md");
    }
    EXPECT_EQ(tokenize("\u039F\u0394\u0397\u0393\u039F\u03A3 \u0130zmir"),
              (std::vector<std::string>{"\u03BF\u03B4\u03B7\u03B3\u03BF\u03C2", "i\u0307zmir"}));

    // A new document's file name comes from the fully lower-cased title.
    DocumentationDocumentDraft draft;
    draft.title = "\u0130zmir notes";
    draft.category = DocumentationCategory::Coding;
    auto named = r.create_document(draft);
    ASSERT_TRUE(named) << named.error().display();
    // The combining dot is not an ASCII letter or digit and turns into a hyphen. What follows the
    // slug depends on the document, so only the beginning is compared.
    EXPECT_TRUE(named->relative_path.starts_with("coding/i-zmir-notes-")) << named->relative_path;
}

}  // namespace
}  // namespace ravel::documentation
