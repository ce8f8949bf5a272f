// A replaced or removed entry is judged after it left its name: a file saved
// anew right before the swap goes back, one saved during it is kept, and a
// swap cut short is settled to the state before or after it.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/proven_swap.h"
#include "support/poorer_fs_calls.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using Outcome = SwapReport::Outcome;
using test::read_text;
using test::write_text;

// The files of a folder by name and content.
std::map<std::string, std::string> files_in(stdfs::path const& dir) {
    // The map sorts by name, so the result doesn't depend on directory order. An entry left under
    // a private name such as "aside" or "repl" shows up as an extra key and breaks the comparison.
    std::map<std::string, std::string> out;
    for (auto const& e : stdfs::directory_iterator(dir)) out[e.path().filename().string()] = read_text(e.path());
    return out;
}

// A read that fails, as for a missing entry, counts as not holding the text. A judge built on this
// therefore answers false for an absent entry instead of raising an error.
bool holds(EntryPlace const& place, std::string const& text) {
    auto read = place.dir.read_file(place.name);
    return read && *read == text;
}

// The user's editor writing into the file that stands at a name, in place.
void save_in_place(stdfs::path const& file, std::string const& text) {
    // Without O_CREAT the open works only on a file that already stands at the name, and O_TRUNC
    // empties that same file. The save thus lands in whatever the swap has put there, not in a new
    // file beside it.
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // One write has to take the whole text; a short write fails the test. A failed ASSERT here
    // leaves just this helper, and the calling test goes on.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// File contents stand for who wrote them: "reviewed" is what the judge accepts, "ours" is the
// replacement, "saved" and "newest" are the user's. In the third row the swap leaves "ours" at
// target and "saved" at the private name. The judge's hook then overwrites target with "newest"
// and the judge turns "saved" down. Neither text may be lost, so "newest" stays and "saved" moves
// to target.kept.
TEST(ProvenSwap, WhatLeavesTheNameIsJudgedAfterItLeft) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> before;  // "target" and "repl" (the replacement)
        // Chooses remove_if_reviewed over replace_if_reviewed, and with it the private name
        // "aside" over "repl".
        bool removal;
        // What the review saw at the name, not what is there now; removals don't use it. If it
        // disagrees with the folder the swap is refused: false with "made" at target keeps "made",
        // and true with no target leaves the folder empty, the replacement dropped too.
        bool target_present;
        // The user's save while the entry is judged (the judge's folder is the test's).
        std::function<void(stdfs::path const&)> meanwhile;
        Outcome outcome;
        // The whole folder afterwards, not just the target, so a row also states that the private
        // name is gone.
        std::map<std::string, std::string> after;
    };
    std::vector<Case> const cases = {
        {"the reviewed file is replaced", {{"target", "reviewed"}, {"repl", "ours"}}, false, true, nullptr,
         Outcome::Done, {{"target", "ours"}}},
        {"a file saved before the swap stays", {{"target", "saved"}, {"repl", "ours"}}, false, true, nullptr,
         Outcome::Refused, {{"target", "saved"}}},
        {"a save into the replacement while it stood there stays, the older file beside it",
         {{"target", "saved"}, {"repl", "ours"}}, false, true,
         [](stdfs::path const& d) { save_in_place(d / "target", "newest"); }, Outcome::KeptAside,
         {{"target", "newest"}, {"target.kept", "saved"}}},
        {"a missing file is put in place", {{"repl", "ours"}}, false, false, nullptr, Outcome::Done, {{"target", "ours"}}},
        {"a file made where none was reviewed stays", {{"target", "made"}, {"repl", "ours"}}, false, false, nullptr,
         Outcome::Refused, {{"target", "made"}}},
        {"a reviewed file gone meanwhile is not made again", {{"repl", "ours"}}, false, true, nullptr, Outcome::Refused,
         {}},
        {"the reviewed file is removed", {{"target", "reviewed"}}, true, true, nullptr, Outcome::Done, {}},
        {"a file saved before the removal stays", {{"target", "saved"}}, true, true, nullptr, Outcome::Refused,
         {{"target", "saved"}}},
        {"a file saved at the name during the removal stays, the older one beside it", {{"target", "saved"}}, true,
         true, [](stdfs::path const& d) { write_text(d / "target", "newest"); }, Outcome::KeptAside,
         {{"target", "newest"}, {"target.kept", "saved"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (auto const& [name, text] : c.before) write_text(dir / "work" / name, text);
        // The files are written before this call, so write_text has to make the folder itself.
        // Here it is only made sure of, since DirHandle::open needs it to exist.
        stdfs::create_directories(dir / "work");
        auto work = DirHandle::open(dir / "work");
        ASSERT_TRUE(work);
        EntryPlace const target{*work, "target"};
        // Both places share one folder handle, so an entry moves by a change of name within one
        // directory. For a replacement the private name already holds the new content; for a
        // removal it is still free and receives the entry.
        EntryPlace const private_place{*work, c.removal ? "aside" : "repl"};
        // Limits the hook to the first judgement. If the entry were judged again, a second save
        // would change the folder once more and the row would no longer describe a single save.
        bool judged = false;
        // The hook runs before the read, so the save happens when the swap has already begun but
        // has no verdict yet. The judge reads the place it is handed, which need not be the
        // target's name.
        EntryJudge const reviewed = [&](EntryPlace const& p) {
            if (c.meanwhile && !judged) c.meanwhile(dir / "work");
            judged = true;
            return holds(p, "reviewed");
        };
        // Lets the swap tell its own replacement at the name from a file the user saved over it. A
        // removal puts nothing there, so it takes no such judge.
        EntryJudge const ours = [](EntryPlace const& p) { return holds(p, "ours"); };
        auto report = c.removal ? remove_if_reviewed(target, private_place, reviewed)
                                : replace_if_reviewed(target, private_place, c.target_present, reviewed, ours);
        // A refusal is still a report with an outcome; the error side is for a swap that could not
        // be carried out or settled.
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->outcome, c.outcome);
        if (c.outcome == Outcome::KeptAside) {
            EXPECT_EQ(report->kept_name, "target.kept");
        }
        EXPECT_EQ(files_in(dir / "work"), c.after);
    }
}

// On every file system git works on, whatever it lacks, only the reviewed
// entry is replaced or removed, and nothing private is left in the folder.
TEST(ProvenSwap, EveryFileSystemReplacesAndRemovesOnlyTheReviewedEntry) {
    // Here the save is a flag rather than a hook, because it is the same in each row that has one:
    // "newest" written at target. In the set-aside row "reviewed" has left the name and "ours" is
    // not yet in, so "newest" takes the empty name. The swap is then refused, and both "reviewed"
    // and "ours" leave the folder.
    struct Case {
        char const* name;
        std::map<std::string, std::string> before;
        bool removal;
        bool target_present;
        bool save_meanwhile;  // the user saves "newest" at the name while the entry is judged
        bool only_set_aside;  // the name is empty then only where the entry was set aside
        Outcome outcome;
        std::map<std::string, std::string> after;
    };
    std::vector<Case> const cases = {
        {"the reviewed file is replaced", {{"target", "reviewed"}, {"repl", "ours"}}, false, true, false, false,
         Outcome::Done, {{"target", "ours"}}},
        {"a file saved before the swap stays", {{"target", "saved"}, {"repl", "ours"}}, false, true, false, false,
         Outcome::Refused, {{"target", "saved"}}},
        {"a file saved at the empty name while the reviewed one waits aside stays",
         {{"target", "reviewed"}, {"repl", "ours"}}, false, true, true, true, Outcome::Refused,
         {{"target", "newest"}}},
        {"a missing file is put in place", {{"repl", "ours"}}, false, false, false, false, Outcome::Done,
         {{"target", "ours"}}},
        {"a file made where none was reviewed stays", {{"target", "made"}, {"repl", "ours"}}, false, false, false,
         false, Outcome::Refused, {{"target", "made"}}},
        {"the reviewed file is removed", {{"target", "reviewed"}}, true, true, false, false, Outcome::Done, {}},
        {"a file saved before the removal stays", {{"target", "saved"}}, true, true, false, false, Outcome::Refused,
         {{"target", "saved"}}},
        {"a file saved at the name during the removal stays, the older one beside it", {{"target", "saved"}}, true,
         true, true, false, Outcome::KeptAside, {{"target", "newest"}, {"target.kept", "saved"}}},
    };
    for (auto const& fs : test::every_fs_personality()) {
        // A personality that keeps the system's own renameat2 is taken to exchange two names in
        // one step. The name is then never empty during a replacement, so the rows that need it
        // empty are skipped below.
        bool const exchanges = fs.calls.renameat2 == system_fs_calls().renameat2;
        for (auto const& c : cases) {
            if (c.only_set_aside && exchanges) continue;
            SCOPED_TRACE(std::string(fs.name) + ": " + c.name);
            test::TempDir dir;
            stdfs::create_directories(dir / "work");
            for (auto const& [name, text] : c.before) write_text(dir / "work" / name, text);
            auto work = DirHandle::open(dir / "work");
            ASSERT_TRUE(work);
            EntryPlace const target{*work, "target"};
            EntryPlace const private_place{*work, c.removal ? "aside" : "repl"};
            bool saved = false;
            EntryJudge const reviewed = [&](EntryPlace const& p) {
                // The save comes before the verdict and once only. The flag is set on the first
                // judgement even in rows without a save.
                if (c.save_meanwhile && !saved) write_text(dir / "work" / "target", "newest");
                saved = true;
                return holds(p, "reviewed");
            };
            EntryJudge const ours = [](EntryPlace const& p) { return holds(p, "ours"); };
            // The calls are passed in, so the lack of a feature is played out on the real folder
            // of the test.
            auto report = c.removal ? remove_if_reviewed(target, private_place, reviewed, fs.calls)
                                    : replace_if_reviewed(target, private_place, c.target_present, reviewed, ours,
                                                          fs.calls);
            ASSERT_TRUE(report) << report.error().text();
            EXPECT_EQ(report->outcome, c.outcome);
            EXPECT_EQ(files_in(dir / "work"), c.after);
            // What was used instead is said where the file system lacked it.
            if (exchanges) {
                EXPECT_EQ(report->fallbacks, "");
            } else if (fs.calls.linkat == test::kNoRenameFlagsNoLinks.linkat && c.outcome != Outcome::Refused) {
                EXPECT_NE(report->fallbacks.find("nor hard links"), std::string::npos) << report->fallbacks;
            }
        }
    }
}

// The settling gets no record of how far the swap came; it has only the two places and the judges.
// With "ours" at target, an aside of "reviewed" means the swap was right, so aside is dropped and
// the outcome is Done. An aside of "saved" means the wrong file was taken out, so it goes back
// over "ours" and the outcome is Refused.
TEST(ProvenSwap, ASwapCutShortSettlesToBeforeOrAfter) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> left;  // what the swap left: "target" and "aside"
        Outcome outcome;
        std::map<std::string, std::string> after;
    };
    Case const cases[] = {
        {"cut short before the exchange", {{"target", "saved"}, {"aside", "ours"}}, Outcome::Refused,
         {{"target", "saved"}}},
        {"cut short after the exchange of the reviewed file", {{"target", "ours"}, {"aside", "reviewed"}},
         Outcome::Done, {{"target", "ours"}}},
        {"cut short after the exchange of another file", {{"target", "ours"}, {"aside", "saved"}}, Outcome::Refused,
         {{"target", "saved"}}},
        {"cut short after a removal set another file aside", {{"aside", "saved"}}, Outcome::Refused,
         {{"target", "saved"}}},
        {"another file set aside while the name was taken again", {{"target", "newest"}, {"aside", "saved"}},
         Outcome::KeptAside, {{"target", "newest"}, {"target.kept", "saved"}}},
        {"nothing left", {{"target", "saved"}}, Outcome::Refused, {{"target", "saved"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (auto const& [name, text] : c.left) write_text(dir / "work" / name, text);
        auto work = DirHandle::open(dir / "work");
        ASSERT_TRUE(work);
        // Both judges have the same type, so the compiler would not notice them exchanged. The one
        // for the reviewed entry comes first, then the one for the replacement.
        auto report = settle_set_aside(
            EntryPlace{*work, "target"}, EntryPlace{*work, "aside"},
            [](EntryPlace const& p) { return holds(p, "reviewed"); }, [](EntryPlace const& p) { return holds(p, "ours"); });
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->outcome, c.outcome);
        EXPECT_EQ(files_in(dir / "work"), c.after);
    }
}

// A replacement a crash cut short, on any file system: the name ends with the
// reviewed file or with the replacement, never with neither, and one file
// that a move by hard link left under two names keeps one.
TEST(ProvenSwap, AReplacementCutShortEndsWithTheReviewedFileOrTheReplacement) {
    // "repl.old" exists only where the reviewed file was moved aside before the replacement moved
    // in. If it holds "reviewed" and "repl" still waits, the replacement is finished; if "repl" is
    // gone, "reviewed" returns to target. If it holds "saved", that goes back even though "repl"
    // waits.
    struct Case {
        char const* name;
        std::map<std::string, std::string> left;  // "target", "repl" and the set-aside "repl.old"
        // The new name comes first, the existing one second, and the second has to be among the
        // files in left. {"target", "repl"} makes target a second name of the file "ours", as if
        // the move stopped before the old name was removed.
        std::pair<std::string, std::string> linked;  // a name made a hard link of another, if any
        std::map<std::string, std::string> after;
    };
    Case const cases[] = {
        {"set aside, the replacement waiting", {{"repl", "ours"}, {"repl.old", "reviewed"}}, {},
         {{"target", "ours"}}},
        {"set aside, the replacement moved in", {{"target", "ours"}, {"repl.old", "reviewed"}}, {},
         {{"target", "ours"}}},
        {"set aside, the replacement gone", {{"repl.old", "reviewed"}}, {}, {{"target", "reviewed"}}},
        {"set aside, a file saved at the name since", {{"target", "newest"}, {"repl", "ours"}, {"repl.old", "reviewed"}},
         {}, {{"target", "newest"}}},
        {"another file set aside", {{"repl", "ours"}, {"repl.old", "saved"}}, {}, {{"target", "saved"}}},
        {"inside the move of the replacement by a hard link", {{"repl", "ours"}, {"repl.old", "reviewed"}},
         {"target", "repl"}, {{"target", "ours"}}},
        {"inside setting the reviewed file aside by a hard link", {{"target", "reviewed"}, {"repl", "ours"}},
         {"repl.old", "target"}, {{"target", "reviewed"}}},
        {"after the exchange", {{"target", "ours"}, {"repl", "reviewed"}}, {}, {{"target", "ours"}}},
        {"before anything moved", {{"target", "saved"}, {"repl", "ours"}}, {}, {{"target", "saved"}}},
    };
    for (auto const& fs : test::every_fs_personality()) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(fs.name) + ": " + c.name);
            test::TempDir dir;
            stdfs::create_directories(dir / "work");
            for (auto const& [name, text] : c.left) write_text(dir / "work" / name, text);
            // Runs after the files are written, since a hard link needs a file to point at.
            // create_hard_link takes the existing file first, so the pair is passed in reverse.
            if (!c.linked.first.empty()) {
                stdfs::create_hard_link(dir / "work" / c.linked.second, dir / "work" / c.linked.first);
            }
            auto work = DirHandle::open(dir / "work");
            ASSERT_TRUE(work);
            // Just target and "repl" are handed over, so the settling has to find "repl.old" from
            // the replacement's name. The test compares the files left and not the outcome.
            auto report = settle_replacement(
                EntryPlace{*work, "target"}, EntryPlace{*work, "repl"},
                [](EntryPlace const& p) { return holds(p, "reviewed"); },
                [](EntryPlace const& p) { return holds(p, "ours"); }, fs.calls);
            ASSERT_TRUE(report) << report.error().text();
            EXPECT_EQ(files_in(dir / "work"), c.after);
        }
    }
}

// Another file a move by hard link left under its name and the private one
// goes back as one file, not as a copy kept beside itself.
TEST(ProvenSwap, AMoveByHardLinkCutShortLeavesOneName) {
    // Both names lead to one file holding "saved", which neither judge accepts. Going by content
    // alone, this looks like a file set aside while the name was taken again, which ends as
    // KeptAside with a target.kept. Only the files' identity shows that there is nothing to keep
    // twice, so the wanted end is Refused with one name.
    test::TempDir dir;
    write_text(dir / "work" / "target", "saved");
    stdfs::create_hard_link(dir / "work" / "target", dir / "work" / "aside");
    auto work = DirHandle::open(dir / "work");
    ASSERT_TRUE(work);
    auto report = settle_set_aside(
        EntryPlace{*work, "target"}, EntryPlace{*work, "aside"}, [](EntryPlace const& p) { return holds(p, "reviewed"); },
        [](EntryPlace const& p) { return holds(p, "ours"); });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->outcome, Outcome::Refused);
    EXPECT_EQ(files_in(dir / "work"), (std::map<std::string, std::string>{{"target", "saved"}}));
}

}  // namespace
}  // namespace ravel
