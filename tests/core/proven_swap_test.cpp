// A replaced or removed entry is judged after it left its name: a file saved
// anew right before the swap goes back, one saved during it is kept, and a
// swap cut short is settled to the state before or after it.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/proven_swap.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using Outcome = SwapReport::Outcome;
using test::read_text;
using test::write_text;

// The files of a folder by name and content.
std::map<std::string, std::string> files_in(stdfs::path const& dir) {
    std::map<std::string, std::string> out;
    for (auto const& e : stdfs::directory_iterator(dir)) out[e.path().filename().string()] = read_text(e.path());
    return out;
}

bool holds(EntryPlace const& place, std::string const& text) {
    auto read = place.dir.read_file(place.name);
    return read && *read == text;
}

// The user's editor writing into the file that stands at a name, in place.
void save_in_place(stdfs::path const& file, std::string const& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(ProvenSwap, WhatLeavesTheNameIsJudgedAfterItLeft) {
    struct Case {
        char const* name;
        std::map<std::string, std::string> before;  // "target" and "repl" (the replacement)
        bool removal;
        bool target_present;
        // The user's save while the entry is judged (the judge's folder is the test's).
        std::function<void(stdfs::path const&)> meanwhile;
        Outcome outcome;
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
        stdfs::create_directories(dir / "work");
        auto work = DirHandle::open(dir / "work");
        ASSERT_TRUE(work);
        EntryPlace const target{*work, "target"};
        EntryPlace const private_place{*work, c.removal ? "aside" : "repl"};
        bool judged = false;
        EntryJudge const reviewed = [&](EntryPlace const& p) {
            if (c.meanwhile && !judged) c.meanwhile(dir / "work");
            judged = true;
            return holds(p, "reviewed");
        };
        EntryJudge const ours = [](EntryPlace const& p) { return holds(p, "ours"); };
        auto report = c.removal ? remove_if_reviewed(target, private_place, reviewed)
                                : replace_if_reviewed(target, private_place, c.target_present, reviewed, ours);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->outcome, c.outcome);
        if (c.outcome == Outcome::KeptAside) {
            EXPECT_EQ(report->kept_name, "target.kept");
        }
        EXPECT_EQ(files_in(dir / "work"), c.after);
    }
}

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
        auto report = settle_set_aside(
            EntryPlace{*work, "target"}, EntryPlace{*work, "aside"},
            [](EntryPlace const& p) { return holds(p, "reviewed"); }, [](EntryPlace const& p) { return holds(p, "ours"); });
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->outcome, c.outcome);
        EXPECT_EQ(files_in(dir / "work"), c.after);
    }
}

}  // namespace
}  // namespace ravel
