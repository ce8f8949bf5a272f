// The studio's writes of several steps killed at each step and in the middle
// of their file writes, then settled as the next start settles them: every
// document and backup is whole, as before or as after, and nothing the kill
// left stays behind.
#include <signal.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/dir_handle.h"
#include "core/temporary_files.h"
#include "practice/backups.h"
#include "practice/folder_swap.h"
#include "practice/history.h"
#include "practice/studio_recovery.h"
#include "practice/templates.h"
#include "practice/updates.h"
#include "practice/vault.h"
#include "studio_fixture.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/write_kill.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::ChildEnd;
using test::read_text;
using test::StudioCabinet;
using test::TempDir;
using test::temporaries_in;
using test::tree_snapshot;
using test::write_text;

// Where a write is killed: at one of its named steps, or as it enters the
// nth write(2) to a file whose path holds marker.
struct KillPoint {
    // Shown by SCOPED_TRACE, so a failure says which kill point it came from.
    char const* what;
    // Null when the kill lands inside a file write; marker and nth then decide the place.
    char const* step;
    // Read only when step is null. Temporaries carry a dot, the final name and a suffix, so a
    // marker such as "/Ana/.contract.docx." matches the copy being written and not the document
    // itself.
    char const* marker;
    // Large files are used with values above 1, so that the file is already partly written when
    // the kill comes. It is 0 in rows that name a step, where it is not read.
    int nth;
    bool replaced;  // whether the write had put its result in place by then
};

// Runs the write in a child process and kills it there, so the test itself lives on to look at the
// disk. SIGKILL cannot be caught, so no destructor or error path in the child gets to tidy up.
// Callers assert killed() on the result: if the step or the write was never reached, the child
// would end normally and the later checks would prove nothing.
ChildEnd kill_write_at(KillPoint const& at, std::function<void(WriteSteps const&)> const& write) {
    if (at.step)
        return test::run_child([&] {
            write(WriteSteps([&](std::string_view step) {
                // The step callback runs inside the write, so the disk stands just as it did when
                // that step was announced.
                if (step == at.step) ::raise(SIGKILL);
            }));
        });
    // Here the steps get an empty callback, since the kill comes from the write call itself.
    return test::kill_at_write([&] { write(WriteSteps{}); }, at.marker, at.nth);
}

// Lists one level only, hidden names included, so a leftover temporary makes the comparison with
// the expected set fail.
std::set<std::string> names_in(stdfs::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

ClientRecord fiche_record(std::string name) {
    ClientRecord record;
    record.schema_version = 1;
    // The id is built before the name is moved from on the next line; in the other order it could
    // lose the name.
    record.id = "id-" + name;
    record.name = std::move(name);
    record.created_at = record.updated_at = "t";
    return record;
}

std::string const kDay = "2026-03-20";
// Falls on kDay, so every backup in these tests goes to the same day's folder and the second one
// has to replace the first.
auto const kNoon = std::chrono::sys_days(std::chrono::year{2026} / 3 / 20) + std::chrono::hours(12);

// A vault with a fiche and a research file large enough to take several
// writes to copy.
void fill_vault(stdfs::path const& root, std::string const& client, char fill) {
    // Called twice on one cabinet, it adds a second fiche and overwrites brief.bin with another
    // byte. The old and new states then differ both in their names and in their contents, so a
    // mixture of the two would equal neither snapshot.
    ASSERT_TRUE(save_client_fiche(root, client, fiche_record(client), ""));
    write_text(vault_dir(root) / "research" / "brief.bin", std::string(256 * 1024, fill));
}

// A backup of the day already exists when the second run is killed. Up to the swap the folder kDay
// must still equal the old snapshot, and after it the new one. The first row stops at the third
// write under the temporary folder, while the 256 KiB file or a fiche is being copied.
TEST(StudioCrash, TodaysBackupIsTheOldOrTheNewOneAfterAKillAtAnyStep) {
    KillPoint const points[] = {
        {"while a file of the new copy is written", nullptr, ".rvtmp/", 3, false},
        {"after the first file of the new copy", "backup-copying", nullptr, 0, false},
        {"with the new copy whole beside the old one", "backup-copied", nullptr, 0, false},
        {"with the new copy in place and the old one not yet removed", "backup-swapped", nullptr, 0, true},
    };
    for (auto const& at : points) {
        SCOPED_TRACE(at.what);
        StudioCabinet cab;
        TempDir backups;
        fill_vault(cab.root(), "Ana", 'a');
        ASSERT_TRUE(run_backup_at(cab.root(), backups.path(), kDay, kNoon));
        auto const old_backup = tree_snapshot(backups / kDay);
        fill_vault(cab.root(), "Later", 'b');
        // A backup is expected to hold just what the vault holds, so a snapshot of the vault
        // serves as the snapshot of the backup to come.
        auto const new_backup = tree_snapshot(vault_dir(cab.root()));
        // Were the two states equal, the checks after the kill would pass whichever one was in
        // place.
        ASSERT_NE(old_backup, new_backup);

        ChildEnd const end = kill_write_at(at, [&](WriteSteps const& steps) {
            (void)run_backup_at(cab.root(), backups.path(), kDay, kNoon, steps);
        });
        ASSERT_TRUE(end.killed());
        EXPECT_EQ(tree_snapshot(backups / kDay), at.replaced ? new_backup : old_backup);
        // What the kill left is no backup.
        auto listed = list_backups(backups.path());
        ASSERT_TRUE(listed) << listed.error();
        // The half-built copy, or the old one swapped out, lies beside the day's folder but must
        // not be offered as a backup.
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().id, kDay);

        // The next start takes the rest away; the next backup replaces the day's copy.
        auto settled = settle_backup_root(backups.path());
        EXPECT_TRUE(settled.failures.empty());
        // Settling removes what was left under a temporary name and must not touch the day's
        // folder, which the snapshot on the next line confirms.
        EXPECT_EQ(names_in(backups.path()), std::set<std::string>{kDay});
        EXPECT_EQ(tree_snapshot(backups / kDay), at.replaced ? new_backup : old_backup);
        // Runs after the settle to show that the killed attempt does not block a later one, and
        // that the day's copy ends as the new state in all four cases.
        ASSERT_TRUE(run_backup_at(cab.root(), backups.path(), kDay, kNoon));
        EXPECT_EQ(tree_snapshot(backups / kDay), new_backup);
        EXPECT_EQ(names_in(backups.path()), std::set<std::string>{kDay});
    }
}

// The next backup settles what a killed one left before it builds its own.
TEST(StudioCrash, TheNextBackupRemovesAHalfBuiltOne) {
    StudioCabinet cab;
    TempDir backups;
    fill_vault(cab.root(), "Ana", 'a');
    // The kill comes at the second write under the temporary folder, so the copy is surely
    // unfinished. No settle is called between this and the next backup.
    ASSERT_TRUE(test::kill_at_write(
                    [&] { (void)run_backup_at(cab.root(), backups.path(), kDay, kNoon); }, ".rvtmp/", 2)
                    .killed());
    // Makes sure there is something to clean up; without it the check on the names below could
    // pass for the wrong reason.
    ASSERT_EQ(temporaries_in(backups.path()).size(), 1u);
    ASSERT_TRUE(run_backup_at(cab.root(), backups.path(), kDay, kNoon));
    EXPECT_EQ(names_in(backups.path()), std::set<std::string>{kDay});
    EXPECT_EQ(tree_snapshot(backups / kDay), tree_snapshot(vault_dir(cab.root())));
}

// The vault differs from the backup by the time the restore starts. A kill before the swap must
// leave the vault with the later fiche, and a kill after it must leave the backup's state. Either
// way the folder at the vault's own name is complete.
TEST(StudioCrash, AKilledRestoreLeavesTheVaultWholeAndNoCopyBehind) {
    KillPoint const points[] = {
        {"while a file of the copy is written", nullptr, ".rvtmp/", 3, false},
        {"after the first file of the copy", "restore-copying", nullptr, 0, false},
        {"with the copy whole beside the vault", "restore-copied", nullptr, 0, false},
        {"with the copy in place and the old vault not yet removed", "restore-swapped", nullptr, 0, true},
    };
    for (auto const& at : points) {
        SCOPED_TRACE(at.what);
        StudioCabinet cab;
        TempDir backups;
        fill_vault(cab.root(), "Ana", 'a');
        auto entry = run_backup(cab.root(), backups.path());
        ASSERT_TRUE(entry) << entry.error();
        auto const backup = tree_snapshot(vault_dir(cab.root()));
        fill_vault(cab.root(), "Later", 'b');
        auto const vault = tree_snapshot(vault_dir(cab.root()));
        // Taken before the kill, so that after the settle the cabinet's top level can be shown to
        // hold the same names, neither more nor fewer.
        auto const cabinet_names = names_in(cab.root());

        ChildEnd const end =
            kill_write_at(at, [&](WriteSteps const& steps) { (void)restore_backup(cab.root(), entry->path, steps); });
        ASSERT_TRUE(end.killed());
        EXPECT_EQ(tree_snapshot(vault_dir(cab.root())), at.replaced ? backup : vault);

        auto settled = settle_cabinet(cab.root());
        EXPECT_TRUE(settled.failures.empty());
        // One folder goes in each case: before the swap it is the unfinished or finished copy,
        // after the swap it is the old vault.
        EXPECT_EQ(settled.removed, 1u);
        EXPECT_EQ(names_in(cab.root()), cabinet_names);
        EXPECT_EQ(tree_snapshot(vault_dir(cab.root())), at.replaced ? backup : vault);
        // A full restore after the settle reaches the backup's state from both starting points and
        // again leaves no extra name in the cabinet.
        ASSERT_TRUE(restore_backup(cab.root(), entry->path));
        EXPECT_EQ(tree_snapshot(vault_dir(cab.root())), backup);
        EXPECT_EQ(names_in(cab.root()), cabinet_names);
    }
}

// Where the file system cannot exchange two names, the old folder is set
// aside before the new one moves in; a kill between the two leaves it under
// a name that says so, and the settle puts it back.
TEST(StudioCrash, AFolderSetAsideByAKilledSwapComesBackUnlessItWasReplaced) {
    struct Case {
        char const* step;
        bool replaced;
    };
    // The step names are made from the prefix "day" handed to swap_in_folder. At "day-set-aside"
    // nothing stands under the name "day", so the old folder has to come back. At "day-swapped"
    // the new one is already there, so the old one is only waste.
    for (auto const& c : {Case{"day-set-aside", false}, Case{"day-swapped", true}}) {
        SCOPED_TRACE(c.step);
        TempDir dir;
        write_text(dir / "day" / "a.txt", "old");
        ChildEnd const end = test::run_child([&] {
            auto handle = DirHandle::open(dir.path());
            // The name is made inside the child because it carries the process that made it. Once
            // the child is dead the name counts as stranded, whereas one made by the test process
            // would still look in use.
            std::string const built = temporary_name_for("day");
            write_text(dir / built / "a.txt", "new");
            (void)swap_in_folder(*handle, built, "day", WriteSteps([&](std::string_view step) {
                                     if (step == c.step) ::raise(SIGKILL);
                                 }),
                                 "day", SwapMethod::SetAside);
        });
        ASSERT_TRUE(end.killed());
        auto handle = DirHandle::open(dir.path());
        ASSERT_TRUE(handle);
        auto settled = settle_folder_swaps(*handle);
        ASSERT_TRUE(settled) << settled.error().text();
        // The count tells putting back from removing: 1 when the old folder returns, 0 when it was
        // only deleted because the new one had taken its place.
        EXPECT_EQ(settled->put_back, c.replaced ? 0u : 1u);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"day"});
        EXPECT_EQ(read_text(dir / "day" / "a.txt"), c.replaced ? "new" : "old");
    }
}

// A vault set aside by a killed restore comes back when the vault is next
// needed, rather than an empty one made in its place.
TEST(StudioCrash, AVaultSetAsideComesBackBeforeAWriteMakesANewOne) {
    StudioCabinet cab;
    fill_vault(cab.root(), "Ana", 'a');
    ChildEnd const end = test::run_child([&] {
        auto cabinet = DirHandle::open(cab.root());
        std::string const incoming = temporary_name_for(std::string(kVaultFolder));
        // The incoming vault has nothing but an empty clients folder, so it cannot be mistaken for
        // the old one in the checks below.
        stdfs::create_directories(cab / incoming / "clients");
        (void)swap_in_folder(*cabinet, incoming, kVaultFolder, WriteSteps([](std::string_view step) {
                                 if (step == "restore-set-aside") ::raise(SIGKILL);
                             }),
                             "restore", SwapMethod::SetAside);
    });
    ASSERT_TRUE(end.killed());
    // Confirms the dangerous moment: the vault's name is free, and a write that just created
    // missing folders would start an empty vault there.
    ASSERT_FALSE(stdfs::exists(vault_dir(cab.root())));
    // No settle is called first; saving Bob's fiche must itself bring the old vault back. Ana's
    // fiche and the research file prove that it did, and Bob's that the write then went on inside
    // it.
    ASSERT_TRUE(save_client_fiche(cab.root(), "Bob", fiche_record("Bob"), ""));
    EXPECT_TRUE(stdfs::exists(fiche_path(cab.root(), "Ana")));
    EXPECT_TRUE(stdfs::exists(fiche_path(cab.root(), "Bob")));
    EXPECT_EQ(read_text(vault_dir(cab.root()) / "research" / "brief.bin"), std::string(256 * 1024, 'a'));
}

// A restore first saves the current document as a version, then writes the old version to a
// temporary beside the document. Both kills come before the document is replaced, so it must still
// hold the current text, and the version saved first must be complete.
TEST(StudioCrash, AKilledVersionRestoreLeavesTheDocumentWhole) {
    KillPoint const points[] = {
        {"after the document was saved as a version", "version-saved-before-restore", nullptr, 0, false},
        {"while the version is written beside the document", nullptr, "/Ana/.contract.docx.", 2, false},
    };
    for (auto const& at : points) {
        SCOPED_TRACE(at.what);
        StudioCabinet cab("generic");
        cab.client("Ana");
        // At 300 KiB a copy takes more than one write, so a kill at the second one leaves a partly
        // written temporary.
        std::string const signed_text(300 * 1024, 's');
        std::string const current(300 * 1024, 'c');
        write_text(cab / "Ana" / "contract.docx", signed_text);
        ASSERT_TRUE(save_version(cab.root(), "Ana", "contract.docx", "signed"));
        write_text(cab / "Ana" / "contract.docx", current);
        stdfs::path const history = cab / "Ana" / ".history" / "contract";

        ChildEnd const end = kill_write_at(at, [&](WriteSteps const& steps) {
            (void)restore_version(cab.root(), "Ana", "contract.docx", "1", steps);
        });
        ASSERT_TRUE(end.killed());
        EXPECT_EQ(read_text(cab / "Ana" / "contract.docx"), current);
        // The document as it stood is kept as the newest version.
        auto listed = list_history(cab.root(), "Ana", "contract.docx");
        ASSERT_TRUE(listed) << listed.error();
        // Version 1 is the signed copy and version 2 the current text, saved by the restore before
        // it was killed.
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ(read_text(history / listed->back().file_name), current);

        // The next restore takes what the kill left away and goes through.
        auto restored = restore_version(cab.root(), "Ana", "contract.docx", "1");
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(read_text(cab / "Ana" / "contract.docx"), signed_text);
        EXPECT_TRUE(temporaries_in(cab / "Ana").empty());
        EXPECT_TRUE(temporaries_in(history).empty());
    }
}

TEST(StudioCrash, AKilledTemplateCopyLeavesNoTemplateAndTheNextAddGoesThrough) {
    StudioCabinet cab("generic");
    TempDir sources;
    std::string const claim(256 * 1024, 't');
    write_text(sources / "Claim.docx", claim);
    ChildEnd const end = test::kill_at_write(
        [&] { (void)add_template(cab.root(), sources / "Claim.docx", "Claim"); }, "/_templates/.Claim.docx.", 2);
    ASSERT_TRUE(end.killed());
    // The kill lands in the dotted temporary, so the final name must not exist at all. A
    // half-copied file there would also make the next add fail, as an existing name is refused.
    EXPECT_FALSE(stdfs::exists(cab / "_templates" / "Claim.docx"));
    auto added = add_template(cab.root(), sources / "Claim.docx", "Claim");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(read_text(cab / "_templates" / "Claim.docx"), claim);
    EXPECT_TRUE(temporaries_in(cab / "_templates").empty());
}

// What a killed run left in every folder the studio writes goes at the next
// start; a temporary of a running process, and any other name, stays.
TEST(StudioCrash, TheStartUpSettleTakesOnlyStrandedTemporariesFromTheStudiosFolders) {
    StudioCabinet cab;
    cab.client("Ana");
    std::string const slug = cab.add_case("Ana", std::nullopt);
    fill_vault(cab.root(), "Ana", 'a');
    write_text(cab / "Ana" / "letter.docx", "l");
    ASSERT_TRUE(save_version(cab.root(), "Ana", "letter.docx", "first"));
    // One finished process id serves for all planted names, so building the same name twice gives
    // the same result, which the check at the end relies on.
    pid_t const gone = test::finished_pid();
    auto stranded = [&](std::string const& name) { return test::stranded_temporary_name(name, gone); };
    stdfs::path const planted[] = {
        cab / stranded("cabinet.json"),
        cab / ".ravelthorn" / stranded("jobs.json"),
        cab / "_templates" / stranded("Claim.docx"),
        vault_dir(cab.root()) / stranded("ignored.json"),
        vault_dir(cab.root()) / "clients" / stranded("Ana.json"),
        vault_dir(cab.root()) / "trash" / stranded("Ana.json"),
        cab / "Ana" / stranded("2026-03-04 claim.docx"),
        cab / "Ana" / "cases" / slug / stranded("case.json"),
        cab / "Ana" / ".history" / "letter" / stranded("manifest.json"),
    };
    for (auto const& p : planted) write_text(p, "left by a killed write");
    // A stranded temporary can be a folder too. This one holds a file, so it has to be removed
    // with its contents.
    write_text(cab / stranded("Ravelthorn") / "clients" / "Ana.json", "a half-made copy of the vault");
    // This process is still alive, so its temporary may be in use and must stay.
    write_text(cab / "Ana" / temporary_name_for("notes.docx"), "being written by this process");
    write_text(cab / "Ana" / ".notes.docx.tmp", "not the application's");
    auto const before = tree_snapshot(cab.root());

    auto settled = settle_cabinet(cab.root());
    EXPECT_TRUE(settled.failures.empty());
    // Nine planted files and the one half-made vault folder give 10; the folder counts once,
    // whatever it holds.
    EXPECT_EQ(settled.removed, std::size(planted) + 1);
    std::set<std::string> gone_entries;
    for (auto const& p : planted) gone_entries.insert(p.lexically_relative(cab.root()).string());
    auto expected = before;
    // The expected tree is the earlier snapshot less what should go, so the comparison catches
    // both a leftover and anything removed by mistake.
    for (auto it = expected.begin(); it != expected.end();) {
        // Snapshot keys are paths relative to the cabinet. Files are matched by their full key,
        // while the prefix takes in the folder and the entries below it.
        bool const went = gone_entries.count(it->first) > 0 || it->first.starts_with(stranded("Ravelthorn"));
        it = went ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(tree_snapshot(cab.root()), expected);
}

// A cabinet the settings do not name is settled by no start: what a write
// killed half way left in a folder goes with the next write into that folder.
TEST(StudioCrash, TheNextWriteIntoAFolderTakesAwayWhatAKilledOneLeftThere) {
    // The slug that the case number 12345/3/2026 gets, with dashes for the slashes; an assertion
    // below checks it, since a marker and a folder are built from it.
    std::string const slug = "12345-3-2026";
    // Serves two rows, because updating a client writes both its record and its fiche in the
    // vault. The marker decides which of the two files the kill hits.
    auto update_ana = [](StudioCabinet& cab) { return update_client(cab.root(), "Ana", ClientPatch{.notes = "n"}).has_value(); };
    auto save_letter = [](StudioCabinet& cab) { return save_version(cab.root(), "Ana", "letter.docx", "first").has_value(); };
    struct Case {
        char const* what;
        std::string marker;  // in the path of the file the kill lands in
        stdfs::path folder;  // below the cabinet
        std::function<bool(StudioCabinet&)> write;
    };
    // Each marker names the temporary of one file, and the folder is where that temporary is left.
    // The two rows for a saved version differ in the same way: one is killed in the copy, the
    // other in the manifest.
    Case const cases[] = {
        {"a client's record", "/Ana/.client.json.", "Ana", update_ana},
        {"a client's fiche", "/clients/.Ana.json.", stdfs::path(kVaultFolder) / "clients", update_ana},
        {"a version's copy", "/letter/.1-first.docx.", "Ana/.history/letter", save_letter},
        {"a history's manifest", "/letter/.manifest.json.", "Ana/.history/letter", save_letter},
        {"a case's record", "/" + slug + "/.case.json.", "Ana/cases/" + slug,
         [&](StudioCabinet& cab) { return update_case(cab.root(), "Ana", slug, CasePatch{.notes = "n"}).has_value(); }},
        {"a generated document", "/Ana/.2026-03-04", "Ana",
         [](StudioCabinet& cab) {
             // The date is fixed because the document's name begins with it, and the marker has to
             // match that name on whatever day the test runs.
             return generate_document_at(cab.root(), "Ana", std::nullopt, "intampinare", {}, "2026-03-04").has_value();
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        StudioCabinet cab;
        cab.client("Ana");
        ASSERT_EQ(cab.add_case("Ana", "12345/3/2026"), slug);
        // Needed by the row that generates a document, which uses the template "intampinare".
        ASSERT_TRUE(ensure_starter_template(cab.root(), "ro-RO"));
        write_text(cab / "Ana" / "letter.docx", "l");
        ASSERT_TRUE(test::kill_at_write([&] { (void)c.write(cab); }, c.marker, 1).killed());
        // Shows that the killed write left one temporary just where the row says, so the empty
        // folder below is the work of the second write.
        ASSERT_EQ(test::stranded_temporaries_in(cab / c.folder), 1u);
        // The same write is repeated with no settle before it. It must both succeed and clear the
        // folder it writes to.
        ASSERT_TRUE(c.write(cab));
        EXPECT_TRUE(temporaries_in(cab / c.folder).empty());
    }
}

}  // namespace
}  // namespace ravel::practice
