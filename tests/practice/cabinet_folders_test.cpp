// No writer of the studio passes a symbolic link below the cabinet root: a link
// planted there (by a forged backup or another program) fails the write, and
// whatever it leads to stays as it was.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "practice/cabinet.h"
#include "practice/cases.h"
#include "practice/folder_import.h"
#include "practice/history.h"
#include "practice/jobs.h"
#include "practice/templates.h"
#include "practice/updates.h"
#include "practice/vault.h"
#include "studio_fixture.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::StudioCabinet;
using test::TempDir;
using test::tree_snapshot;
using test::write_text;

// "ok", or the error of a write.
template <class T>
std::string outcome_text(Outcome<T> const& outcome) {
    // Flattening every result to text lets one table hold writers whose outcomes carry different
    // types.
    return outcome ? std::string("ok") : outcome.error();
}

// Each row gets a fresh cabinet with one client and a fresh outside folder holding a canary file.
// The row's path is replaced by a link into that folder, the writer runs, and the outside folder
// is compared with its earlier snapshot.
TEST(CabinetWriters, NeverPassALinkBelowTheRoot) {
    struct Case {
        char const* what;
        char const* link;  // below the cabinet root; whatever stood there is removed first
        char const* to;    // below the outside folder
        std::function<std::string(StudioCabinet&)> write;
        bool succeeds;  // the write goes on, without passing the link
    };
    // Bob's folder is made only when the row runs, after the link is planted. Two rows share this
    // writer: with the fiche folder linked the import must fail, with only the temporary name
    // linked it must succeed.
    auto import_bob = [](StudioCabinet& cab) {
        write_text(cab.dir() / "Bob" / "memo.txt", "m");
        return outcome_text(import_folder(cab.root(), cab.dir() / "Bob"));
    };
    auto seed_english = [](StudioCabinet& cab) { return outcome_text(ensure_starter_template(cab.root(), "generic")); };
    // The starter templates for ro-RO have to be there first, since "intampinare" is generated
    // from one of them. The fixed date makes the output name predictable, so a row can plant its
    // link at exactly "2026-03-04 intampinare.docx.tmp".
    auto generate_for_ana = [](StudioCabinet& cab) {
        EXPECT_TRUE(ensure_starter_template(cab.root(), "ro-RO"));
        return outcome_text(generate_document_at(cab.root(), "Ana", std::nullopt, "intampinare", {}, "2026-03-04"));
    };
    // A target of "." makes a link to the outside folder itself, "target.txt" a link to the canary
    // file. The rows expected to succeed are those whose link sits on a ".tmp" name: a leftover
    // there must not block the write, while a link at a final name or at a folder on the way must.
    Case const cases[] = {
        {"a fiche written into a linked fiche folder", "Ravelthorn/clients", ".", import_bob, false},
        {"a fiche over a link planted under its temporary name", "Ravelthorn/clients/.Bob.json.tmp", "target.txt",
         import_bob, true},
        {"a fiche that is a link", "Ravelthorn/clients/Ana.json", "target.txt",
         [](StudioCabinet& cab) {
             ClientRecord record;
             record.name = "Ana";
             return outcome_text(save_client_fiche(cab.root(), "Ana", record, ""));
         },
         false},
        {"a client record that is a link", "Ana/client.json", "target.txt",
         [](StudioCabinet& cab) { return outcome_text(update_client(cab.root(), "Ana", ClientPatch{.notes = "n"})); },
         false},
        {"a case in a linked cases folder", "Ana/cases", ".",
         [](StudioCabinet& cab) { return outcome_text(create_case(cab.root(), "Ana", std::nullopt)); }, false},
        {"the jobs file in a linked studio folder", ".ravelthorn", ".",
         [](StudioCabinet& cab) { return outcome_text(list_jobs(cab.root())); }, false},
        {"the ignore list of a vault that is a link", "Ravelthorn", ".",
         [](StudioCabinet& cab) { return outcome_text(ignore_folder(cab.root(), "x")); }, false},
        {"a template into a linked templates folder", "_templates", ".",
         [](StudioCabinet& cab) {
             // The source file lies away from the linked folder, so the link is met only when the
             // template is stored.
             write_text(cab.dir() / "mine.docx", "t");
             return outcome_text(add_template(cab.root(), cab.dir() / "mine.docx", "Mine"));
         },
         false},
        {"a version into a linked history folder", "Ana/.history", ".",
         [](StudioCabinet& cab) {
             // The document is written first so that there is something to save; the link stands
             // at the history folder beside it.
             write_text(cab / "Ana" / "letter.docx", "v1");
             return outcome_text(save_version(cab.root(), "Ana", "letter.docx", "first"));
         },
         false},
        {"a starter template over a link planted under its temporary name", "_templates/claim.docx.tmp", "target.txt",
         seed_english, true},
        {"a starter template into a linked templates folder", "_templates", ".", seed_english, false},
        {"a generated document over a link planted under its temporary name", "Ana/2026-03-04 intampinare.docx.tmp",
         "target.txt", generate_for_ana, true},
        {"a generated document into a linked client folder", "Ana", ".", generate_for_ana, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        StudioCabinet cab;
        cab.client("Ana");
        TempDir outside;
        write_text(outside / "target.txt", "canary");
        auto const before = tree_snapshot(outside.path());
        // Creating a link fails on an existing name, so the old entry goes first, with all its
        // contents in the case of "Ana". Removing a path that does not exist is no error, which
        // the temporary names rely on. The parent folder must already exist, as it is not created
        // here.
        stdfs::remove_all(cab / c.link);
        stdfs::create_symlink(outside / c.to, cab / c.link);
        std::string const answer = c.write(cab);
        if (c.succeeds) {
            EXPECT_EQ(answer, "ok");
        } else {
            // The error has to name the link itself, not the file that was to be written below it:
            // for "Ravelthorn/clients" it names that folder and not Bob's fiche. This also shows
            // that the write failed for the link and not for some unrelated reason.
            EXPECT_NE(answer.find((cab / c.link).string() + " is a symbolic link"), std::string::npos) << answer;
            EXPECT_TRUE(stdfs::is_symlink(cab / c.link)) << "a refused write leaves the link in place";
        }
        // Checked for both outcomes: a write that reports success must have left the outside
        // folder alone as well.
        EXPECT_EQ(tree_snapshot(outside.path()), before);
    }
}

// A version restored over a working document that has become a link leaves
// the file it leads to as it was.
TEST(CabinetWriters, ARestoredVersionNeverWritesThroughALinkedDocument) {
    // The version is saved while the document is still an ordinary file, and only then is the
    // document swapped for a link. With the link in place earlier, saving could fail and the
    // restore would never be tried.
    StudioCabinet cab;
    cab.client("Ana");
    TempDir outside;
    write_text(outside / "private.docx", "canary");
    write_text(cab / "Ana" / "letter.docx", "v1");
    ASSERT_TRUE(save_version(cab.root(), "Ana", "letter.docx", "first"));
    stdfs::remove(cab / "Ana" / "letter.docx");
    stdfs::create_symlink(outside / "private.docx", cab / "Ana" / "letter.docx");
    auto restored = restore_version(cab.root(), "Ana", "letter.docx", "1");
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find("is a symbolic link"), std::string::npos) << restored.error();
    EXPECT_EQ(test::read_text(outside / "private.docx"), "canary");
}

}  // namespace
}  // namespace ravel::practice
