/*
 * Drives a vault of Markdown notes on a real file system: opening it, resolving paths inside it,
 * writing and listing notes, appending to a journal, refusing links and racing several writers.
 * Each test makes its own temporary folder, opens a Vault there, and then checks both what the
 * calls return and what lies on disk. Many errors are compared by their whole text, so a change of
 * wording fails here even if the behaviour stays the same.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "recall/vault/vault.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::recall {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The type and the id together decide where the note is stored: Landmine with id db-lock goes to
// notes/landmines/db-lock.md. The dates are fixed, so equal arguments give equal notes, and tests
// then change the body or the type.
Note landmine(std::string id, std::string title = "Title") {
    Note n;
    n.id = std::move(id);
    n.note_type = NoteType::Landmine;
    n.trust = Trust::High;
    n.discovered = n.last_verified = std::chrono::year(2024) / 1 / 2;
    n.title = std::move(title);
    n.body = "Body\n";
    return n;
}

// Plain strings let a listing be compared with literals, order included.
std::vector<std::string> texts(std::vector<fs::path> const& paths) {
    std::vector<std::string> out;
    for (auto const& p : paths) out.push_back(p.string());
    return out;
}

TEST(Vault, OpensOrCreatesAFolder) {
    TempDir dir;
    auto vault = Vault::open_or_create(dir / "a/b/.recall");
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->root(), dir / "a/b/.recall");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/.recall"));
    // Opening makes the vault folder and its parents but not the notes folder, which appears with
    // the first note written.
    EXPECT_FALSE(fs::exists(dir / "a/b/.recall/notes"));

    write_text(dir / "file", "x");
    auto refused = Vault::open_or_create(dir / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "vault path is invalid or not accessible: " + (dir / "file").string() + " exists but is not a directory");
}

TEST(Vault, ResolveRefusesEscapes) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir.path());
    // The .. is refused by its presence, even though this path would still end inside the vault as
    // x.md.
    EXPECT_EQ(vault.resolve("notes/../x.md").error().text, "path traversal via .. not allowed: notes/../x.md");
    EXPECT_FALSE(vault.resolve("../x.md"));
    // A single dot is accepted and kept in the result. Path equality goes element by element, so
    // dir / "notes/x.md" would not compare equal here.
    EXPECT_EQ(*vault.resolve("./notes/x.md"), dir / "./notes/x.md");
    // An absolute path is refused even when it points into the vault itself.
    EXPECT_EQ(vault.resolve(dir / "notes/x.md").error().text, "absolute path not allowed: " + (dir / "notes/x.md").string());
}

TEST(Vault, WritesListsAndReadsNotes) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir / ".recall");
    // A vault without a notes folder lists as empty and is not an error.
    EXPECT_TRUE(vault.list_notes()->empty());

    auto note = landmine("db-lock");
    auto written = vault.write_note(note);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, dir / ".recall/notes/landmines/db-lock.md");
    // The same id and type name the same file, so this write replaces the first text.
    note.body = "Changed\n";
    ASSERT_TRUE(vault.write_note(note));
    EXPECT_TRUE(read_text(*written).ends_with("# Title\n\nChanged\n"));
    // A new type means a new folder: the note is written a second time under notes/patterns, and
    // the landmine file stays. The listing below therefore holds two db-lock.md entries.
    note.note_type = NoteType::Pattern;
    ASSERT_TRUE(vault.write_note(note));

    // Other files beside the notes, and what listing leaves out.
    write_text(dir / ".recall/notes/a/x.md", "---\n---\n");
    // Pins the sort order. Compared by path element, the folder a comes before a-b.md; compared as
    // whole strings, a-b.md would come first, because '-' sorts below '/'.
    write_text(dir / ".recall/notes/a-b.md", "x");
    // A leading dot does not hide a note from the listing.
    write_text(dir / ".recall/notes/modules/.hidden.md", "x");
    write_text(dir / ".recall/notes/modules/foo.bar.md", "---\ntype: module\n---\n# F\n");
    // The extension has to be exactly .md and come last, so x.MD, x.md.tmp and x.txt are left out.
    write_text(dir / ".recall/notes/modules/x.MD", "x");
    write_text(dir / ".recall/notes/modules/x.md.tmp", "x");
    write_text(dir / ".recall/notes/modules/x.txt", "x");
    // The link leads to a real note, yet the listing leaves it out.
    fs::create_symlink(*written, dir / ".recall/notes/modules/link.md");
    EXPECT_EQ(texts(*vault.list_notes()),
              (std::vector<std::string>{"notes/a/x.md", "notes/a-b.md", "notes/landmines/db-lock.md",
                                        "notes/modules/.hidden.md", "notes/modules/foo.bar.md",
                                        "notes/patterns/db-lock.md"}));

    auto read = vault.read_note("notes/modules/foo.bar.md");
    ASSERT_TRUE(read);
    // The fallback id is the file name without its last extension, so foo.bar.md gives foo.bar and
    // not foo.
    EXPECT_EQ(read->note.id, "foo.bar");
    EXPECT_EQ(read->warnings.front(), "frontmatter `id` missing — using fallback");
    EXPECT_EQ(read->note.path, dir / ".recall/notes/modules/foo.bar.md");

    auto missing = vault.read_note("notes/modules/none.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "io error: " + (dir / ".recall/notes/modules/none.md").string() + ": No such file or directory (os error 2)");

    Note nameless = note;
    nameless.id.clear();
    EXPECT_EQ(vault.write_note(nameless).error().message(), "config error: note id cannot be empty");
    // The id becomes part of a path, so one that climbs out of its folder fails as a path error,
    // while an empty id is a config error.
    nameless.id = "../escape";
    EXPECT_EQ(vault.write_note(nameless).error().kind, RecallError::Kind::VaultPath);
}

TEST(Vault, AppendsToTheDayJournal) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir.path());
    Date const day = std::chrono::year(2025) / 3 / 4;
    // The first append of a day creates the file with its heading; the second adds its line
    // without repeating the heading.
    auto path = vault.append_journal(day, "- first");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "journal/2025-03-04.md");
    ASSERT_TRUE(vault.append_journal(day, "- second"));
    EXPECT_EQ(read_text(*path), "# Journal — 2025-03-04\n\n- first\n- second\n");
}

// A cloned repository may carry links where the vault's folders belong;
// writes never go through them, while reading a linked vault still works.
TEST(Vault, WritesRefuseSymbolicLinks) {
    TempDir dir;
    auto const outside = dir / "outside";
    fs::create_directories(outside);

    fs::create_symlink(outside, dir / "linked");
    // Opening a vault whose root is a link succeeds; the refusal comes with the first write.
    auto linked = *Vault::open_or_create(dir / "linked");
    EXPECT_EQ(linked.write_note(landmine("a")).error().message(),
              "vault path is invalid or not accessible: " + (dir / "linked").string() + " is a symbolic link");
    EXPECT_FALSE(linked.append_journal(today_utc(), "x"));
    EXPECT_FALSE(linked.replace_file("MANIFEST.md", "x"));

    auto vault = *Vault::open_or_create(dir / ".recall");
    fs::create_directories(dir / ".recall/notes");
    fs::create_symlink(outside, dir / ".recall/notes/landmines");
    fs::create_symlink(outside, dir / ".recall/journal");
    write_text(outside / "target.md", "kept");
    fs::create_symlink(outside / "target.md", dir / ".recall/MANIFEST.md");
    auto refused = vault.write_note(landmine("a"));
    ASSERT_FALSE(refused);
    // The error names the linked folder and not the note file below it.
    EXPECT_EQ(refused.error().text, (dir / ".recall/notes/landmines").string() + " is a symbolic link");
    EXPECT_FALSE(vault.append_journal(today_utc(), "x"));
    EXPECT_EQ(vault.replace_file("MANIFEST.md", "x").error().text,
              (dir / ".recall/MANIFEST.md").string() + " is a symbolic link");
    // The one entry is target.md, so none of the refused writes left anything behind the links.
    // This count has to come before r.md is written into the same folder below.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text(outside / "target.md"), "kept");

    // Reading through the linked vault.
    write_text(outside / "notes/modules/r.md", "---\nid: r\n---\n# R\n");
    EXPECT_EQ(linked.read_note("notes/modules/r.md")->note.title, "R");
    EXPECT_EQ(linked.list_notes()->size(), 1u);
}

TEST(Vault, ConcurrentWritersNeverShareATemporaryFile) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir.path());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            auto note = landmine("same");
            // Each thread fills its body with one letter of its own, so text mixed from two
            // writers can be told from a whole one.
            note.body = std::string(20000, static_cast<char>('a' + t)) + "\n";
            // A failed assertion in here returns from this thread's lambda and not from the test;
            // the join below still runs.
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(vault.write_note(note));
        });
    for (auto& w : writers) w.join();
    auto read = vault.read_note("notes/landmines/same.md");
    ASSERT_TRUE(read);
    auto const& body = read->note.body;
    EXPECT_EQ(body.size(), 20001u);
    // The first byte that differs from the front must be the closing newline at index 20000. A
    // letter from another writer would give a smaller index.
    EXPECT_EQ(body.find_first_not_of(body.front()), 20000u);  // one writer's text, whole
    // Only same.md may remain, so the 160 writes left no temporary file in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "notes/landmines"), fs::directory_iterator()), 1);
}

// A note write first removes what a writer that is gone left in the note's
// folder; names of any other form stay.
TEST(Vault, ANoteWriteClearsWhatACrashedWriterLeft) {
    TempDir dir;
    auto vault = *Vault::open_or_create(dir.path());
    std::string const stranded = ravel::test::stranded_temporary_name("a.md");
    write_text(dir / "notes/landmines" / stranded, "---\nid: a\n");
    // Looks much like a temporary file but does not have the form the cleaning looks for, so it
    // has to survive.
    write_text(dir / "notes/landmines/.a.md.tmp", "a user's file");
    ASSERT_TRUE(vault.write_note(landmine("a")));
    EXPECT_EQ(ravel::test::names_in(dir / "notes/landmines"), (std::vector<std::string>{".a.md.tmp", "a.md"}));
}

}  // namespace
}  // namespace ravel::recall
