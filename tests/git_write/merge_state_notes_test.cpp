// The notes of what git's merge had written by its last hook point: what the
// recovery makes of the merge state it finds against them, and the notes
// file read back as untrusted input.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256_text.h"
#include "git/write_intent.h"
#include "git_write/merge_recovery.h"
#include "git_write/merge_state_notes.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git_write::MergeStateNote;
using git_write::NotedFile;

namespace fs = std::filesystem;

// Checks how judge_merge_state divides a checkout's merge files between git and the user, which
// texts read_merge_notes accepts, and what writing, sweeping and ending notes may touch on disk.
// The judgement works on notes built in memory by note() and its file helpers, with no git or disk
// behind them. The other tests share MergeNotesFileTest, whose notes path stands for one merge:
// they write real notes, take their text and alter it a piece at a time. Reading has three results
// that the tests keep apart: an error, success with nothing there, and notes.
std::string const kSource(40, 's');

// The size is made up from the digest, half its length, so a 64-digit digest gives 32 whatever the
// bytes were; the text cases below look for "MERGE_HEAD file 32 42 2". The braces matter: they
// evaluate left to right, so digest.size() is read before the digest is moved away.
NotedFile file(std::string digest, std::uint64_t ino, std::int64_t ctime_ns = 1) {
    return NotedFile{NotedFile::Kind::File, digest.size() / 2, 42, ino, 1700000000, 5, 1700000000, ctime_ns,
                     std::move(digest)};
}

// Takes the digest of real bytes because the judgement knows some contents by themselves: a
// MERGE_HEAD that was absent when noted counts as git's only if it holds the merged commit and a
// newline.
NotedFile digest_file(std::string const& bytes, std::uint64_t ino) { return file(sha256_text_hex(bytes), ino); }

// A noted absence, written to the file as "MERGE_MSG absent". It is something the notes state, so
// a file found there later can be told as written since.
NotedFile const kAbsent{};

// Notes of a point; the recovery's settling notes remove the files they
// note, from the tree given.
MergeStateNote note(std::string point, NotedFile index, std::vector<std::pair<std::string, NotedFile>> files,
                    std::string from = std::string(40, 't')) {
    MergeStateNote n{std::move(point), std::move(index), {}, {}, {}};
    // Each of the five names gets an entry before the given files replace theirs, so a test lists
    // just the files that are there and the others are noted as absent.
    for (auto const* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE", "SQUASH_MSG"})
        n.files.emplace(name, kAbsent);
    for (auto& [name, f] : files) n.files[name] = std::move(f);
    // Only settling notes carry a tree and a list of removals; the reader refuses those lines
    // under a hook's point. By default each file present is to be removed, so a test that wants
    // one left behind must set removes itself.
    if (n.point == "settling") {
        n.from = std::move(from);
        for (auto const& [name, f] : n.files)
            if (f.kind == NotedFile::Kind::File) n.removes.push_back(name);
    }
    return n;
}

// Each row judges what is found against what was noted and compares the answer whole, order
// included: the files in gits and changes come as MERGE_HEAD, MERGE_MSG, MERGE_MODE, AUTO_MERGE,
// except that a change to AUTO_MERGE may come first in a row where it is gone and MERGE_HEAD is
// new.
TEST(MergeStateJudgement, AFileNoLongerAsNotedIsTheUsersAndWhatGitWritesNextIsGits) {
    NotedFile const index = file(std::string(40, 'i'), 1);
    NotedFile const head = digest_file(kSource + "\n", 2), msg = digest_file("Merge branch 'feature'\n", 3),
                    mode = digest_file("no-ff", 4), automerge = digest_file(std::string(40, 't') + "\n", 5);
    std::vector<std::pair<std::string, NotedFile>> const merging{
        {"MERGE_HEAD", head}, {"MERGE_MSG", msg}, {"MERGE_MODE", mode}, {"AUTO_MERGE", automerge}};
    // At commit-msg git has written its whole merge state, so a file that appears after this point
    // is not git's, even a MERGE_HEAD with the right commit in it.
    auto const in_commit_msg = note("commit-msg", index, merging);
    // At pre-merge-commit just AUTO_MERGE is there, and git writes the other three next. They are
    // taken as git's while the index and AUTO_MERGE are as noted and MERGE_HEAD names the merged
    // commit; if one of these does not hold, the new files are reported as written.
    auto const in_pre_merge_commit = note("pre-merge-commit", index, {{"AUTO_MERGE", automerge}});
    auto const settling = note("settling", index, merging);
    // Settling beside a SQUASH_MSG that is not git's merge's: it stays.
    NotedFile const squash = digest_file("squashed\n", 8);
    auto settling_beside_squash = note("settling", index, {{"MERGE_HEAD", head}, {"SQUASH_MSG", squash}});
    // note() had listed SQUASH_MSG for removal as well. Taken off the list, it is still noted:
    // found as it was, it is in neither gits nor changes; found gone, it is a change but not one
    // of the files in gone.
    settling_beside_squash.removes = {"MERGE_HEAD"};
    // Only the change time differs, ctime_ns going from 1 to 1000001, while digest and inode stay
    // equal. The file must still count as written again and drop out of gits, so comparing
    // contents alone would not do.
    NotedFile rewritten = automerge;
    rewritten.ctime_ns += 1000000;  // the same bytes, written again
    // Has the same inode as head and a digest of the same length, so the commit it names is all
    // that sets it apart.
    NotedFile other_head = digest_file(std::string(40, 'o') + "\n", 2);
    // A file noted without a digest cannot be shown to be unchanged. Even when the same is found
    // again, it is reported as not noted whole and is not given to git.
    NotedFile const unreadable{.kind = NotedFile::Kind::Other};
    std::vector<std::string> const all{"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"};
    // The settling notes have SQUASH_MSG as absent, so finding it makes it a file written since,
    // while the four files they do remove stay git's.
    auto merging_with_squash = merging;
    merging_with_squash.emplace_back("SQUASH_MSG", digest_file("s\n", 8));

    struct Case {
        char const* name;
        // A reference, and one row binds it to a note made on the spot. Brace initialisation of
        // this aggregate keeps that temporary alive as long as cases; giving Case a constructor
        // would leave the reference dangling.
        MergeStateNote const& noted;
        MergeStateNote found;
        std::vector<std::string> gits;
        std::vector<std::string> changes;
        // Told apart from changes, which speak of merge files alone. After commit-msg a new index
        // takes nothing from gits; after pre-merge-commit it makes the newly written merge files
        // the user's.
        bool index_written = false;
        // These files are in changes too, as "was removed". The list lets a removal the recovery
        // had set out to do itself be told from one it had not; under a hook's notes it stays
        // empty, as for merge --quit.
        std::vector<std::string> gone = {};       // of the files settling notes remove
        // Filled under settling notes only: AUTO_MERGE written again after commit-msg is a change
        // but is not listed here, while MERGE_MSG with other bytes under settling notes is.
        std::vector<std::string> rewritten = {};  // of the files settling notes remove
    } const cases[] = {
        {"as noted", in_commit_msg, in_commit_msg, all, {}},
        {"the index written since, the merge state as noted", in_commit_msg,
         note("commit-msg", file(std::string(40, 'j'), 9), merging),
         all, {}, true},
        {"merge --quit", in_commit_msg, note("", index, {}), {}, 
         {"MERGE_HEAD was removed", "MERGE_MSG was removed", "MERGE_MODE was removed", "AUTO_MERGE was removed"}},
        {"AUTO_MERGE written again with the same bytes", in_commit_msg,
         note("", index, {{"MERGE_HEAD", head}, {"MERGE_MSG", msg}, {"MERGE_MODE", mode}, {"AUTO_MERGE", rewritten}}),
         {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}, {"AUTO_MERGE was written again"}},
        {"a SQUASH_MSG beside git's merge state", in_commit_msg,
         note("", index,
              {{"MERGE_HEAD", head}, {"MERGE_MSG", msg}, {"MERGE_MODE", mode}, {"AUTO_MERGE", automerge},
               {"SQUASH_MSG", digest_file("squashed\n", 8)}}),
         all, {"SQUASH_MSG was written"}},
        {"after pre-merge-commit, git went on to write MERGE_HEAD, MERGE_MODE and MERGE_MSG", in_pre_merge_commit,
         note("", index, merging),
         all, {}},
        {"after pre-merge-commit, a merge state written with the index", in_pre_merge_commit,
         note("", file(std::string(40, 'j'), 9), merging),
         {"AUTO_MERGE"}, {"MERGE_HEAD was written", "MERGE_MSG was written", "MERGE_MODE was written"}, true},
        {"after pre-merge-commit, a MERGE_HEAD naming another commit", in_pre_merge_commit,
         note("", index, {{"MERGE_HEAD", other_head}, {"AUTO_MERGE", automerge}}), {"AUTO_MERGE"},
         {"MERGE_HEAD was written"}},
        {"after pre-merge-commit, AUTO_MERGE gone and MERGE_HEAD there", in_pre_merge_commit,
         note("", index, {{"MERGE_HEAD", head}}), {}, {"AUTO_MERGE was removed", "MERGE_HEAD was written"}},
        {"after commit-msg, nothing git writes is new", note("commit-msg", index, {{"AUTO_MERGE", automerge}}),
         note("", index, {{"MERGE_HEAD", head}, {"AUTO_MERGE", automerge}}), {"AUTO_MERGE"},
         {"MERGE_HEAD was written"}},
        {"a noted file git wrote too large to digest", note("commit-msg", index, {{"MERGE_MSG", unreadable}}),
         note("", index, {{"MERGE_MSG", unreadable}}), {}, {"MERGE_MSG was not noted whole"}},
        {"the recovery's own notes, some of the files it removes gone", settling,
         note("", file(std::string(40, 'j'), 9), {{"MERGE_HEAD", head}, {"AUTO_MERGE", automerge}}),
         {"MERGE_HEAD", "AUTO_MERGE"}, {"MERGE_MSG was removed", "MERGE_MODE was removed"}, true,
         {"MERGE_MSG", "MERGE_MODE"}},
        {"the recovery's own notes, a file written since", settling,
         note("", index, merging_with_squash), all, {"SQUASH_MSG was written"}},
        {"the recovery's own notes, a file it removes written again, others gone", settling,
         note("", index, {{"MERGE_HEAD", head}, {"MERGE_MSG", digest_file("the user's message\n", 3)}}),
         {"MERGE_HEAD"}, {"MERGE_MSG was written again", "MERGE_MODE was removed", "AUTO_MERGE was removed"}, false,
         {"MERGE_MODE", "AUTO_MERGE"}, {"MERGE_MSG"}},
        {"the recovery's own notes, a file it leaves as noted", settling_beside_squash,
         note("", file(std::string(40, 'j'), 9), {{"MERGE_HEAD", head}, {"SQUASH_MSG", squash}}), {"MERGE_HEAD"},
         {}, true},
        {"the recovery's own notes, everything gone", settling_beside_squash, note("", index, {}), {},
         {"MERGE_HEAD was removed", "SQUASH_MSG was removed"}, false, {"MERGE_HEAD"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const judged = git_write::judge_merge_state(c.noted, c.found, kSource);
        EXPECT_EQ(judged.gits, c.gits);
        EXPECT_EQ(judged.changes, c.changes);
        EXPECT_EQ(judged.index_written, c.index_written);
        EXPECT_EQ(judged.gone, c.gone);
        EXPECT_EQ(judged.rewritten, c.rewritten);
    }
}

// text with the first from in it replaced by to.
std::string replaced_in(std::string text, std::string const& from, std::string const& to) {
    // If from is not in the text, find gives npos and replace throws std::out_of_range. A case
    // whose pattern no longer fits the format thus fails loudly, where unchanged text would be
    // read as whole notes.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Members are built in the order declared and the order is needed: folders takes its path from
// dir, and notes takes id and is made once the private folders are set up.
struct MergeNotesFileTest : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};
    std::string const id = "0123abcd-4567-89ef-0123-456789abcdef";
    // Making the path also makes the folder it lies in, but not the notes file: later tests put a
    // link or a pipe at this very path.
    fs::path const notes = git_write::make_merge_notes_file(id).value();

    // A file as the application makes them there: the user's alone.
    static void write_own(fs::path const& path, std::string const& text) {
        write_text(path, text);
        // Sets the mode to exactly 0600 whatever the umask gave. Notes that others can read are
        // refused, so a plainly written file could fail a test for its mode and not for its text.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
};

TEST_F(MergeNotesFileTest, NotesReadBackAreWholeAndBoundedOrAnError) {
    auto const written = note("commit-msg", file(std::string(64, 'c'), 1), {{"MERGE_HEAD", digest_file("x\n", 2)}});
    ASSERT_TRUE(git_write::write_merge_notes(id, written));
    // The outer value says whether the read worked, the inner one whether there were notes, so
    // both must be checked before the notes are used.
    auto const read = git_write::read_merge_notes(id);
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
    EXPECT_EQ((*read)->point, "commit-msg");
    EXPECT_TRUE((*read)->index.same_as(written.index));
    for (auto const& [name, f] : written.files) EXPECT_TRUE((*read)->files.at(name).same_as(f)) << name;
    // Every bad text below is made from these real notes, so a case is wrong in what its name says
    // and keeps up with the format the writer uses.
    std::string const whole = read_text(notes);

    auto const replaced = [&](std::string const& from, std::string const& to) { return replaced_in(whole, from, to); };
    struct Case {
        char const* name;
        std::string text;
    } const cases[] = {
        {"empty", ""},
        {"cut before its end", whole.substr(0, whole.rfind("end"))},
        {"its last line unended", whole.substr(0, whole.size() - 1)},
        {"a line after its end", whole + "MERGE_HEAD absent\n"},
        {"another header", replaced("ravelthorn-merge-notes 1", "ravelthorn-merge-notes 2")},
        {"a point no hook is", replaced("point commit-msg", "point pre-commit")},
        {"the files in another order",
         replaced("MERGE_MSG absent\nMERGE_MODE absent", "MERGE_MODE absent\nMERGE_MSG absent")},
        {"a number with a sign", replaced("MERGE_HEAD file 32", "MERGE_HEAD file +32")},
        {"a number with more after it", replaced("MERGE_HEAD file 32 42", "MERGE_HEAD file 32x 42")},
        {"a field missing", replaced("MERGE_HEAD file 32 42 2 ", "MERGE_HEAD file 32 42 ")},
        {"a digest in capitals", replaced(sha256_text_hex("x\n"), std::string(64, 'A'))},
        {"a digest of another length", replaced(sha256_text_hex("x\n"), std::string(40, 'a'))},
        {"too large to be notes", whole + std::string(5000, '#')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(notes, c.text);
        // Must be an error, not success with nothing there. The two are easily confused for the
        // empty file, which is damaged notes, while no file at all is a merge without notes.
        EXPECT_FALSE(git_write::read_merge_notes(id));
    }
    fs::remove(notes);
    auto const none = git_write::read_merge_notes(id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A link is not followed, and a folder is no notes.
    write_text(dir / "elsewhere", whole);
    // The link leads to text that would read as whole notes, so its content is not the reason for
    // the error.
    fs::create_symlink(dir / "elsewhere", notes);
    EXPECT_FALSE(git_write::read_merge_notes(id));
    fs::remove(notes);
    fs::create_directory(notes);
    EXPECT_FALSE(git_write::read_merge_notes(id));
    // Nothing outside the folder is ever named.
    EXPECT_FALSE(git_write::merge_notes_file("../../x"));
    // The fixture's id in capitals is refused too, so one merge cannot have notes under two
    // spellings.
    EXPECT_FALSE(git_write::merge_notes_file("0123ABCD-4567-89ef-0123-456789abcdef"));
}

// Writes settling notes with a tree of 64 digits, the length of a SHA-256 object name, then alters
// their last lines. A tree of 50 digits is refused below.
TEST_F(MergeNotesFileTest, TheRecoverysSettlingNotesHoldItsTreeAndWhatItRemoves) {
    NotedFile const head = digest_file(kSource + "\n", 2);
    auto written = note("settling", file(std::string(40, 'c'), 1), {{"MERGE_HEAD", head}, {"MERGE_MSG", head}},
                        std::string(64, 'e'));
    ASSERT_EQ(written.removes, (std::vector<std::string>{"MERGE_HEAD", "MERGE_MSG"}));
    ASSERT_TRUE(git_write::write_merge_notes(id, written));
    EXPECT_EQ(fs::status(notes).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto const read = git_write::read_merge_notes(id);
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
    EXPECT_EQ((*read)->point, "settling");
    EXPECT_EQ((*read)->from, written.from);
    EXPECT_EQ((*read)->removes, written.removes);
    // "placing -" says outright that no index is about to be placed. Notes without the line are
    // accepted as well, so placing_told is what keeps "none" apart from "not told".
    EXPECT_TRUE((*read)->placing_told);
    EXPECT_EQ((*read)->placing_name, "");
    std::string const whole = read_text(notes);
    ASSERT_NE(whole.find("\nfrom " + written.from + "\nremove MERGE_HEAD MERGE_MSG\nplacing -\nend\n"),
              std::string::npos)
        << whole;
    auto const replaced = [&](std::string const& from, std::string const& to) { return replaced_in(whole, from, to); };
    struct Case {
        char const* name;
        std::string text;
        // Whether the text should read as notes. Left out, the row expects an error, so an
        // accepted form has to say true.
        bool whole = false;
    } const cases[] = {
        {"nothing to remove", replaced("remove MERGE_HEAD MERGE_MSG", "remove"), true},
        {"without its tree", replaced("from " + written.from + "\n", "")},
        {"a tree of another length", replaced(written.from, std::string(50, 'e'))},
        {"a file removed twice", replaced("remove MERGE_HEAD MERGE_MSG", "remove MERGE_HEAD MERGE_HEAD")},
        {"a file it never notes", replaced("remove MERGE_HEAD MERGE_MSG", "remove MERGE_HEAD ORIG_HEAD")},
        {"two spaces", replaced("remove MERGE_HEAD MERGE_MSG", "remove MERGE_HEAD  MERGE_MSG")},
        {"a hook's point with the settling lines", replaced("point settling", "point commit-msg")},
        // An older recovery's notes, which do not tell how far the index is placed.
        {"without the placing of the index", replaced("placing -\n", ""), true},
        {"an index about to be placed", replaced("placing -", "placing .index.1-2.ab.rvtmp " + std::string(40, 'd') + " -"),
         true},
        {"an index about to be placed over another",
         replaced("placing -", "placing .index.1-2.ab.rvtmp " + std::string(40, 'd') + " " + std::string(40, 'c')), true},
        {"an index to be placed from another folder",
         replaced("placing -", "placing ../index " + std::string(40, 'd') + " -")},
        {"an index to be placed without its checksum", replaced("placing -", "placing .index.1-2.ab.rvtmp -")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_own(notes, c.text);
        auto const again = git_write::read_merge_notes(id);
        // One comparison covers both outcomes, since an error and an empty result each make the
        // left side false.
        EXPECT_EQ(again && *again, c.whole) << (again ? "" : again.error());
    }
    // The index about to be placed, written and read back.
    written.placing_name = ".index.1-2.ab.rvtmp";
    written.placing_digest = std::string(40, 'd');
    // The line now ends in "-" after the name and the 40 d's, the form with no earlier index to
    // replace; the row "over another" has 40 c's there. The reader must hand the dash back as it
    // stands.
    written.replaced_digest = "-";
    ASSERT_TRUE(git_write::write_merge_notes(id, written));
    auto const placing = git_write::read_merge_notes(id);
    ASSERT_TRUE(placing && *placing);
    EXPECT_EQ((*placing)->placing_name, written.placing_name);
    EXPECT_EQ((*placing)->placing_digest, written.placing_digest);
    EXPECT_EQ((*placing)->replaced_digest, "-");
}

// What stands where notes should be but was not made there by the
// application is never read as notes, written through, replaced or swept,
// and the error names it.
TEST_F(MergeNotesFileTest, WhatIsNotTheApplicationsOwnIsNeitherReadNorWrittenNorRemoved) {
    fs::path const folder = notes.parent_path();
    fs::path const elsewhere = dir / "elsewhere";
    std::string const valid = [&] {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
        // return the text.
        EXPECT_TRUE(git_write::write_merge_notes(id, note("commit-msg", file(std::string(40, 'c'), 1), {})));
        return read_text(notes);
    }();
    struct Case {
        char const* name;
        // Runs after the loop has made a fresh folder. It returns nothing so that the pipe's row
        // can use ASSERT_EQ, which on failure leaves only this function.
        std::function<void()> make;
        fs::path named;  // the path the error names
        std::string why;
        // Empty for the pipe: reading it to compare would block with no writer at the other end.
        std::vector<fs::path> kept;  // what stays exactly as it was
    };
    std::vector<Case> const cases = {
        {"the notes a link",
         [&] {
             // Valid text with the right mode, so the link itself is all there is to object to.
             write_own(elsewhere / "notes", valid);
             fs::create_symlink(elsewhere / "notes", notes);
         },
         notes, "is a symbolic link", {elsewhere / "notes"}},
        {"the notes open to others",
         [&] {
             write_text(notes, valid);
             fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         notes, "was not made by the application", {notes}},
        {"the notes a pipe", [&] { ASSERT_EQ(::mkfifo(notes.c_str(), 0600), 0); }, notes, "is not a regular file",
         {}},
        {"the folder a link",
         [&] {
             // The loop has just made this folder, and a link cannot be created where something
             // stands.
             fs::remove_all(folder);
             write_own(elsewhere / notes.filename(), valid);
             // Gives the linked folder the mode the application's own would have, so that it can
             // be refused only for being reached through a link.
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, folder);
         },
         folder, "is a symbolic link", {elsewhere / notes.filename()}},
        {"the folder open to others",
         [&] {
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
             write_own(notes, valid);
         },
         folder, "was not made by the application", {notes}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all does not follow links: where the last case left a link at folder, the link
        // goes and its target is cleared by the next call.
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        ASSERT_TRUE(git_write::make_merge_notes_file(id));
        c.make();
        std::map<fs::path, std::string> before;
        for (auto const& f : c.kept) before[f] = read_text(f);
        // Path and reason are looked for as one string, so an error that names the notes when the
        // folder is at fault does not pass.
        std::string const said = c.named.string() + " " + c.why;

        auto const read = git_write::read_merge_notes(id);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(said), std::string::npos) << read.error();
        // These notes differ from valid in point and index digest, so a write that went through
        // the link would show in the comparison with before.
        auto const written = git_write::write_merge_notes(id, note("settling", file(std::string(40, 'd'), 1), {}));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().find(said), std::string::npos) << written.error();
        // No record is left for the id, so a sweep would take notes of its.
        git_write::sweep_orphan_merge_notes();
        { git_write::MergeNotesFile const ended(notes); }
        for (auto const& [f, text] : before) {
            EXPECT_EQ(read_text(f), text) << f;
        }
        // symlink_status looks at the link itself, so a link at notes counts as still there
        // whatever has become of its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(notes))) << "what stood at the notes was removed";
        // Making the path checks the folder, so it is refused only in the rows where the folder is
        // at fault.
        if (c.named == folder) {
            auto const made = git_write::make_merge_notes_file(id);
            ASSERT_FALSE(made);
            EXPECT_NE(made.error().find(said), std::string::npos) << made.error();
        }
    }
}

// Notes with another name too (a hard-link copy of the data folder) are the
// merge's notes: read as they are, and replaced whole, the other name
// keeping its file.
TEST_F(MergeNotesFileTest, NotesWithASecondNameAreReadAndReplacedWhole) {
    fs::path const elsewhere = dir / "elsewhere" / "notes";
    ASSERT_TRUE(git_write::write_merge_notes(id, note("commit-msg", file(std::string(40, 'c'), 1), {})));
    std::string const valid = read_text(notes);
    fs::create_directories(elsewhere.parent_path());
    fs::rename(notes, elsewhere);
    // Both names now lead to one file, so writing it in place would change what elsewhere reads.
    fs::create_hard_link(elsewhere, notes);
    auto const read = git_write::read_merge_notes(id);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->point, "commit-msg");
    ASSERT_TRUE(git_write::write_merge_notes(id, note("post-merge", file(std::string(40, 'd'), 1), {})));
    EXPECT_EQ((*git_write::read_merge_notes(id))->point, "post-merge");
    EXPECT_EQ(read_text(elsewhere), valid);
    // After the write the names lead to different files: the new notes took over the name and the
    // old file was left whole under the other.
    EXPECT_FALSE(fs::equivalent(notes, elsewhere));
}

TEST_F(MergeNotesFileTest, NotesGoOnlyOnceNoRecordOfTheirMergeIsLeft) {
    // This record stays open through the test. Its id is what makes the sweep keep one notes file,
    // while the fixture's id has no record.
    auto record = git::WriteIntent::begin(git_write::kCheckoutMergeIntent, dir.path(), Json::object());
    ASSERT_TRUE(record);
    fs::path const kept = git_write::merge_notes_file(record->id()).value();
    fs::path const orphan = notes;
    fs::path const hook_half = fs::path(orphan.native() + ".new");
    fs::path const unrelated = notes.parent_path() / "README";
    // None of these holds real notes, so the sweep goes by file name and record and not by
    // content: README stays, and the orphan goes with its ".new" half.
    for (auto const& f : {kept, orphan, hook_half, unrelated}) write_own(f, "x");
    git_write::sweep_orphan_merge_notes();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(hook_half));
    EXPECT_TRUE(fs::exists(unrelated));
    {
        // Leaving the scope removes the notes and their ".new" half although the record is still
        // there; the rule about records binds the sweep, not the end of the merge itself.
        git_write::MergeNotesFile const running(kept);
        write_own(kept.native() + ".new", "x");
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(kept.native() + ".new"));
    // A record that does not read as one keeps its merge's notes; a journal
    // that cannot be listed keeps every notes file.
    fs::path const journal = git::write_intent_dir().value();
    std::string const unread_id = "fedcba98-7654-4321-8765-43210fedcba9";
    fs::path const unread_notes = git_write::merge_notes_file(unread_id).value();
    write_text(journal / (unread_id + ".json"), "not a record");
    for (auto const& f : {unread_notes, orphan}) write_own(f, "x");
    fs::path const away = journal.native() + ".away";
    fs::rename(journal, away);
    // A plain file in the journal's place makes listing it fail. Taking that for an empty journal
    // would make an orphan of every merge and remove its notes.
    write_text(journal, "not a folder");
    git_write::sweep_orphan_merge_notes();
    EXPECT_TRUE(fs::exists(unread_notes));
    EXPECT_TRUE(fs::exists(orphan));
    fs::remove(journal);
    fs::rename(away, journal);
    // With the journal back, the same sweep takes the orphan and keeps the notes of the broken
    // record, which shows that the listing alone had held it back.
    git_write::sweep_orphan_merge_notes();
    EXPECT_TRUE(fs::exists(unread_notes));
    EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace
}  // namespace ravel::test
