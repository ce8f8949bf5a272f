/*
 * Runs the vault, folder import, backup, restore and zip export code against real temporary
 * directories. Tests that touch the disk build their own StudioCabinet or TempDir, so no state
 * passes from one to the next. The calls under test answer with a value or an error text, and the
 * tests compare that text whole or by its fixed start and end. The backup tests also record file
 * contents or a tree snapshot before a refused call and compare them afterwards, because a refusal
 * must leave the disk as it was.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "practice/backups.h"
#include "practice/cabinet.h"
#include "practice/folder_import.h"
#include "practice/vault.h"
#include "studio_fixture.h"
#include "support/temp_dir.h"

namespace ravel::practice {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::StudioCabinet;
using test::TempDir;
using test::write_text;

// The fields are filled by position, so a field added to or moved within ClientRecord has to be
// matched here. Only the name differs between records, which is why the tests tell fiches apart by
// client name and folder name.
ClientRecord record_named(std::string name) { return ClientRecord{1, "id", std::move(name), {}, {}, "", "", "", "", {}, "t", "t"}; }

// An archive that cannot be opened gives the same empty list as one without entries. The callers
// therefore compare against lists that hold at least one name.
std::vector<std::string> zip_names(stdfs::path const& file) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
    std::vector<std::string> out;
    if (!z) return out;
    // The name belongs to the open archive, so it is copied into a string before zip_discard frees
    // it.
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
    zip_discard(z);
    // Entries come in the order they were added; sorting frees the expected lists from the order
    // in which the folder was walked.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Vault, ReservedNames) {
    // The vault's own name is reserved in any letter case, and so is a name that starts with a
    // dot.
    for (auto name : {"Ravelthorn", "ravelTHORN", "_templates", ".history", ".x"}) EXPECT_TRUE(is_reserved_folder(name)) << name;
    // "_Templates" shows that this name, unlike the vault's, is matched with its case.
    // "Ravelthorns" shows that the whole name counts and not just its start.
    for (auto name : {"_Templates", "Ravelthorns", "", "Ana"}) EXPECT_FALSE(is_reserved_folder(name)) << name;
}

TEST(Vault, NamesSortStablyByTheirFullLowerCase) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    };
    Case const cases[] = {
        {{"beta", "Alpha", "alpha"}, {"Alpha", "alpha", "beta"}},
        {{"\u0130a", "ib"}, {"ib", "\u0130a"}},  // "i" and a combining dot sort after "ib"
        {{"οδηγοσ", "ΟΔΗΓΟΣ"}, {"ΟΔΗΓΟΣ", "οδηγοσ"}},  // the final sigma sorts before the plain one
    };
    for (auto const& c : cases) {
        // The sort works in place and the cases are const, so it gets a copy.
        auto names = c.names;
        // Without the explicit return type the lambda would return a copy of each name instead of
        // a reference to it.
        sort_by_lower(names, [](std::string const& n) -> std::string const& { return n; });
        EXPECT_EQ(names, c.sorted) << c.names.front();
    }
}

TEST(Vault, FichesMoveBetweenLiveArchivedAndTrashed) {
    TempDir dir;
    auto root = dir / "cab";
    // Reading a cabinet that does not exist gives empty lists and must not create its folder as a
    // side effect.
    EXPECT_TRUE(list_fiches(root)->empty());
    EXPECT_TRUE(list_trashed(root)->empty());
    EXPECT_FALSE(stdfs::exists(root));
    ASSERT_TRUE(save_client_fiche(root, "beta", record_named("beta"), ""));
    ASSERT_TRUE(save_client_fiche(root, "Alpha", record_named("Alpha"), ""));
    ASSERT_TRUE(save_client_fiche(root, "alpha2", record_named("alpha"), ""));
    // The extension is matched with its case. The text is not JSON either, so picking this file up
    // would make the listing fail and not merely grow.
    write_text(root / "Ravelthorn" / "clients" / "x.JSON", "not listed");
    auto listed = list_fiches(root);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    // "beta" was saved first but comes last: the list is ordered by name, not by time of saving.
    EXPECT_EQ(listed->back().client.name, "beta");

    // Archived before it is trashed, so that the restore below can show that the archived flag
    // survives the trash.
    auto archived = set_archived(root, "beta", true);
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->archived);
    EXPECT_EQ(set_archived(root, "nobody", true).error(), "Client 'nobody' was not found.");
    ASSERT_TRUE(trash_client(root, "beta"));
    EXPECT_EQ(trash_client(root, "beta").error(), "Client 'beta' has no fiche to trash.");
    // Three fiches less the trashed one: list_fiches leaves out what is in the trash.
    EXPECT_EQ(list_fiches(root)->size(), 2u);
    auto restored = restore_trashed(root, "beta");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(restored->archived);
    EXPECT_FALSE(restored->trashed_at);
    // The first restore used up the trash entry, so a second one finds nothing.
    EXPECT_EQ(restore_trashed(root, "beta").error(), "No trash entry for 'beta'.");
    // A folder name is one path component: it never reaches outside the vault.
    EXPECT_FALSE(save_client_fiche(root, "../escape", record_named("x"), ""));
    // This is where "../escape" would land if it were simply joined to the clients folder.
    EXPECT_FALSE(stdfs::exists(root / "Ravelthorn" / "escape.json"));

    // One unreadable fiche fails the whole listing instead of being skipped. It is written last
    // because every later list_fiches on this root would fail too.
    write_text(root / "Ravelthorn" / "clients" / "bad.json", "{");
    auto broken = list_fiches(root);
    ASSERT_FALSE(broken);
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with this text.
    EXPECT_EQ(broken.error().rfind("Failed to parse client fiche at ", 0), 0u);
}

// Four calls leave two entries. Paths are trimmed and compared without regard to case, and the
// first spelling stays: "/data/ana" adds nothing after "/Data/Ana". Three blanks trim to an empty
// path, which is kept as an entry of its own, and the last call repeats it.
TEST(Vault, IgnoreListKeepsOneEntryPerPath) {
    TempDir dir;
    ASSERT_TRUE(ignore_folder(dir.path(), "  /Data/Ana  "));
    ASSERT_TRUE(ignore_folder(dir.path(), "/data/ana"));
    ASSERT_TRUE(ignore_folder(dir.path(), "   "));
    ASSERT_TRUE(ignore_folder(dir.path(), ""));
    EXPECT_EQ(*read_ignored(dir.path()), (std::vector<std::string>{"/Data/Ana", ""}));
}

TEST(FolderImport, FoldersBecomeClientsWithoutMoving) {
    StudioCabinet cab;
    TempDir outside;
    write_text(outside / "Pop: Ion." / "a.docx", "x");
    auto imported = import_folder(cab.root(), outside / "Pop: Ion.");
    ASSERT_TRUE(imported) << imported.error();
    // The colon and the final dot are dropped from the folder name, while the client keeps the
    // name as it was written.
    EXPECT_EQ(imported->folder_name, "Pop Ion");
    EXPECT_EQ(imported->client.name, "Pop: Ion.");
    EXPECT_EQ(imported->documents.size(), 1u);
    // The clash is found on the cleaned name "Pop Ion", not on the path that was imported.
    EXPECT_EQ(import_folder(cab.root(), outside / "Pop: Ion.").error(), "'Pop Ion' is already a client.");
    EXPECT_EQ(import_folder(cab.root(), cab / "_templates").error(), "That folder is reserved for Ravelthorn.");
    EXPECT_EQ(import_folder(cab.root(), outside / "missing").error(), "That path is not a folder.");
}

TEST(FolderImport, TheCabinetWatchProposesEachFolderOnceUntilRead) {
    StudioCabinet cab;
    cab.client("Known");
    // Ten documents, though the message below names only the first eight.
    for (int i = 0; i < 10; ++i) write_text(cab / "Newcomer" / ("doc" + std::to_string(i) + ".pdf"), "x");
    stdfs::create_directories(cab / "Empty");
    // A hidden file does not count as a document, so the folder is still reported as empty.
    write_text(cab / "Empty" / ".hidden", "x");
    auto first = watch_cabinet(cab.root());
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    std::string newcomer_id;
    // Items are picked by name, so the test does not depend on the order of the proposals.
    for (auto const& item : *first) {
        if (item.client_name == "Empty") EXPECT_EQ(item.message, "New folder looks like a client (Empty). Empty folder.");
        if (item.client_name == "Newcomer") {
            newcomer_id = item.id;
            EXPECT_EQ(item.message,
                      "New folder looks like a client (Newcomer). Documents: doc0.pdf, doc1.pdf, doc2.pdf, doc3.pdf, "
                      "doc4.pdf, doc5.pdf, doc6.pdf, doc7.pdf");
        }
    }
    // Nothing has changed on disk, but both folders were already proposed, so a second watch stays
    // silent.
    EXPECT_TRUE(watch_cabinet(cab.root())->empty());
    ASSERT_TRUE(ack_inbox(cab.root(), first->front().id));
    ASSERT_TRUE(ignore_folder(cab.root(), (cab / "Empty").string()));
    auto accepted = accept_folder_client(cab.root(), newcomer_id);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->folder_name, "Newcomer");
    // Neither folder may come back, even though one proposal has been acknowledged: "Empty" is on
    // the ignore list and "Newcomer" is a client by now.
    EXPECT_TRUE(watch_cabinet(cab.root())->empty());
}

TEST(Backups, DailyCopiesArePrunedAfterAWeek) {
    StudioCabinet cab;
    TempDir backups;
    // The time is passed in, so the result does not depend on the day the test runs.
    auto now = std::chrono::sys_days(std::chrono::year{2026} / 3 / 20) + std::chrono::hours(12);
    // Seen from 20 March, the copy of the 14th is six days old and stays, and that of the 12th is
    // eight days old and goes. "manual" and "2026-13-01" are not valid dates, so pruning leaves
    // them alone.
    for (auto name : {"2026-03-14", "2026-03-12", "manual", "2026-13-01"}) stdfs::create_directories(backups / name);
    write_text(backups / "note.txt", "x");
    ASSERT_TRUE(save_client_fiche(cab.root(), "Ana", record_named("Ana"), ""));
    auto entry = run_backup_at(cab.root(), backups.path(), "2026-03-20", now);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->id, "2026-03-20");
    EXPECT_TRUE(stdfs::exists(backups / "2026-03-20" / "clients" / "Ana.json"));
    EXPECT_TRUE(stdfs::exists(backups / "2026-03-14"));
    EXPECT_FALSE(stdfs::exists(backups / "2026-03-12"));
    auto listed = list_backups(backups.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (auto const& b : *listed) ids.push_back(b.id);
    // The ids run in descending text order, which puts "manual" before the digits. The plain file
    // note.txt is not listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"manual", "2026-13-01", "2026-03-20", "2026-03-14"}));
}

// A restore either replaces the vault whole or leaves it byte for byte.
TEST(Backups, AFailedRestoreLeavesTheVaultAsItWas) {
    StudioCabinet cab;
    TempDir backups;
    ASSERT_TRUE(save_client_fiche(cab.root(), "Ana", record_named("Ana"), ""));
    ASSERT_TRUE(run_backup(cab.root(), backups.path()));
    auto backup = list_backups(backups.path())->front().path;
    // Saved after the backup, this fiche marks which state the vault is in: present after a failed
    // restore, gone after a successful one.
    ASSERT_TRUE(save_client_fiche(cab.root(), "Later", record_named("Later"), ""));
    std::string before = read_text(fiche_path(cab.root(), "Later"));

    EXPECT_EQ(restore_backup(cab.root(), cab / "cabinet.json").error(), "Backup folder was not found.");
    // A socket cannot be copied, even by root: the copy fails half way.
    stdfs::path socket_path = stdfs::path(backup) / "research" / "zz.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit sun_path, so the temporary directory's path must be
    // short enough for the socket to land inside the backup.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto failed = restore_backup(cab.root(), backup);
    ::close(fd);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to copy file: ", 0), 0u) << failed.error();
    EXPECT_EQ(read_text(fiche_path(cab.root(), "Later")), before);
    // Closing the descriptor leaves the socket's file in place; it has to be removed before the
    // same backup can be restored.
    stdfs::remove(socket_path);
    auto restored = restore_backup(cab.root(), backup);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_FALSE(stdfs::exists(fiche_path(cab.root(), "Later")));
    EXPECT_TRUE(stdfs::exists(fiche_path(cab.root(), "Ana")));
    // Neither the failed nor the successful restore may leave a dotted working folder beside the
    // vault.
    for (auto const& e : stdfs::directory_iterator(cab.root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".Ravelthorn")) << e.path();
}

// A copy never follows a link, nor copies one: it refuses, or leaves it out.
TEST(Backups, LinksAreNeverCopied) {
    TempDir dir;
    write_text(dir / "src" / "research" / "a.txt", "x");
    // The link leads back to the folder being copied, so a copy that followed it would descend
    // without end.
    stdfs::create_directory_symlink(dir / "src", dir / "src" / "research" / "loop");
    auto refused = copy_dir(dir / "src", dir / "dst");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Failed to copy file: " + (dir / "src" / "research" / "loop").string() + " is a symbolic link");
    ASSERT_TRUE(copy_dir(dir / "src", dir / "kept", LinkInCopy::Skip));
    // symlink_status looks at the link itself; a plain exists would follow it and miss a link
    // whose target is gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "kept" / "research" / "loop")));
    EXPECT_EQ(read_text(dir / "kept" / "research" / "a.txt"), "x");
}

// A backup holding a link is refused whole: the vault stays byte for byte,
// and no later write of the studio can be led out of the cabinet by it.
TEST(Backups, ARestoreRefusesABackupHoldingALink) {
    StudioCabinet cab;
    TempDir backups;
    TempDir outside;
    write_text(outside / "Bob.json", "canary");
    ASSERT_TRUE(save_client_fiche(cab.root(), "Ana", record_named("Ana"), ""));
    ASSERT_TRUE(run_backup(cab.root(), backups.path()));
    stdfs::path const backup = list_backups(backups.path())->front().path;
    auto const vault = test::tree_snapshot(vault_dir(cab.root()));
    struct Case {
        char const* what;
        char const* link;  // below the backup; whatever stood there is put aside meanwhile
        stdfs::path target;
    };
    // Two of the links replace entries the backup already holds, the clients folder and Ana's
    // fiche. The others add new names, among them a temporary name that a later save of Bob could
    // write through.
    Case const cases[] = {
        {"the fiche folder", "clients", outside.path()},
        {"a fiche's temporary name", "clients/.Bob.json.tmp", outside / "Bob.json"},
        {"a fiche", "clients/Ana.json", outside / "Bob.json"},
        {"a research note", "research/notes.txt", outside / "Bob.json"},
        {"a loop", "research/loop", backup},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::path const planted = backup / c.link;
        // The spot lies outside the backup folder, so the restore does not see the entry put
        // aside.
        stdfs::path const aside = backups / "aside";
        bool const stood = stdfs::exists(stdfs::symlink_status(planted));
        if (stood) stdfs::rename(planted, aside);
        stdfs::create_symlink(c.target, planted);
        auto restored = restore_backup(cab.root(), backup);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), "Failed to copy file: " + planted.string() + " is a symbolic link");
        EXPECT_EQ(test::tree_snapshot(vault_dir(cab.root())), vault);
        // This removes the link and not its target, after which the real entry goes back for the
        // next case.
        stdfs::remove(planted);
        if (stood) stdfs::rename(aside, planted);
    }
    for (auto const& e : stdfs::directory_iterator(cab.root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".Ravelthorn")) << e.path();
    // The target of the links must still hold its one file with its first content.
    EXPECT_EQ(test::tree_snapshot(outside.path()), (std::map<std::string, std::string>{{"Bob.json", "file canary"}}));
    // With the links gone the same backup restores, so the links alone caused the refusals.
    ASSERT_TRUE(restore_backup(cab.root(), backup));
}

// A link in the vault (the user's, in the research folder) is left out of a
// backup, so that every backup the studio makes can be restored.
TEST(Backups, ABackupLeavesLinksOut) {
    StudioCabinet cab;
    TempDir backups;
    TempDir outside;
    write_text(outside / "private.txt", "canary");
    write_text(vault_dir(cab.root()) / "research" / "mine.txt", "m");
    // The link leads out of the cabinet, so following it would bring the private text into the
    // backup.
    stdfs::create_symlink(outside / "private.txt", vault_dir(cab.root()) / "research" / "linked.txt");
    auto entry = run_backup(cab.root(), backups.path());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(read_text(stdfs::path(entry->path) / "research" / "mine.txt"), "m");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(stdfs::path(entry->path) / "research" / "linked.txt")));
    auto restored = restore_backup(cab.root(), entry->path);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_text(outside / "private.txt"), "canary");
}

// A copy between folders of which one holds the other would run into itself,
// or clearing its target would take its source along: refused before anything
// is touched.
TEST(Backups, FoldersInsideOneAnotherAreRefusedBeforeAnythingIsCopied) {
    TempDir top;
    // The cabinet's parent folder is named like a backup day on purpose: a backup into the top
    // folder for that day would have the cabinet's own parent as its target.
    ASSERT_TRUE(create_cabinet(top / "2026-03-20", "Cab", "ro-RO"));
    stdfs::path const root = top / "2026-03-20" / "Cab";
    stdfs::path const vault = vault_dir(root);
    ASSERT_TRUE(save_client_fiche(root, "Ana", record_named("Ana"), ""));
    auto const now = std::chrono::sys_days(std::chrono::year{2026} / 3 / 20) + std::chrono::hours(12);
    auto const before = test::tree_snapshot(top.path());
    auto backup = [&](stdfs::path const& backup_root, char const* day) {
        auto r = run_backup_at(root, backup_root, day, now);
        return r ? std::string("ok") : r.error();
    };
    auto restore = [&](stdfs::path const& from) {
        auto r = restore_backup(root, from);
        return r ? std::string("ok") : r.error();
    };
    struct Case {
        char const* what;
        std::string answer;
        char const* verb;
    };
    // The calls run while this array is filled, and the loop below only checks their answers; one
    // snapshot at the end then covers them all. The path ending in "." needs normalising first,
    // since compared as plain text it is no prefix of the cabinet's path.
    Case const cases[] = {
        {"a backup into the vault", backup(vault, "2026-03-20"), "back up"},
        {"a backup into a folder of the vault", backup(vault / "research", "2026-03-20"), "back up"},
        // Replacing that day's copy would delete the cabinet itself.
        {"a backup whose day folder holds the cabinet", backup(top.path(), "2026-03-20"), "back up"},
        {"a restore from the vault", restore(vault), "restore"},
        {"a restore from a folder of the vault", restore(vault / "clients"), "restore"},
        {"a restore from the cabinet", restore(root), "restore"},
        {"a restore from the folder above the cabinet", restore(root.parent_path() / "."), "restore"},
        {"a restore from the top", restore(top.path()), "restore"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A call that went through answers "ok" and fails here.
        EXPECT_TRUE(c.answer.starts_with(std::string("Cannot ") + c.verb + " ")) << c.answer;
        EXPECT_TRUE(c.answer.ends_with(": one of the two folders lies inside the other.")) << c.answer;
    }
    EXPECT_EQ(test::tree_snapshot(top.path()), before);
}

TEST(ClientExport, ArchivesTheFolderWithoutReservedEntries) {
    StudioCabinet cab;
    cab.client("Ana");
    write_text(cab / "Ana" / "cases" / "x" / "case.json", "{}");
    write_text(cab / "Ana" / "letter.docx", "l");
    write_text(cab / "Ana" / ".history" / "letter" / "1-v.docx", "h");
    stdfs::create_directories(cab / "Ana" / "empty");
    auto zip = export_client_zip(cab.root(), "Ana", cab.dir() / "out" / "ana.zip");
    ASSERT_TRUE(zip) << zip.error();
    // Names are relative to the client's folder. The .history copy is left out as reserved, and
    // the empty folder gets no entry.
    EXPECT_EQ(zip_names(cab.dir() / "out" / "ana.zip"), (std::vector<std::string>{"cases/x/case.json", "letter.docx"}));
    EXPECT_EQ(export_client_zip(cab.root(), "Nobody", cab.dir() / "n.zip").error(), "Client folder was not found.");
}

// A linked file is left out as a linked folder is: a private file the link
// leads to never reaches the archive.
TEST(ClientExport, LeavesLinkedFilesAndFoldersOut) {
    StudioCabinet cab;
    cab.client("Ana");
    TempDir outside;
    write_text(outside / "private.txt", "secret");
    write_text(outside / "folder" / "x.txt", "y");
    write_text(cab / "Ana" / "letter.docx", "l");
    // One link to a file and one to a folder, since a walk through the tree may treat the two
    // differently.
    stdfs::create_symlink(outside / "private.txt", cab / "Ana" / "notes.txt");
    stdfs::create_directory_symlink(outside / "folder", cab / "Ana" / "linked");
    auto zip = export_client_zip(cab.root(), "Ana", cab.dir() / "ana.zip");
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(zip_names(cab.dir() / "ana.zip"), (std::vector<std::string>{"letter.docx"}));
}

}  // namespace
}  // namespace ravel::practice
