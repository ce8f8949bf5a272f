// The application's temporary names: they name their maker, a sweep removes
// only those whose maker is gone, and the copies made through them are whole
// or absent.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/process_marks.h"
#include "core/temporary_files.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using test::finished_pid;
using test::read_text;
using test::stranded_temporary_name;
using test::TempDir;
using test::write_text;

TEST(TemporaryNames, NameTheirMakerAndNothingElseReadsAsOne) {
    std::string const name = temporary_name_for("notes.txt");
    auto maker = temporary_maker(name);
    ASSERT_TRUE(maker) << name;
    EXPECT_EQ(maker->pid, ::getpid());
    EXPECT_FALSE(maker_gone(*maker));
    EXPECT_TRUE(name.starts_with(".notes.txt.")) << name;
    EXPECT_EQ(temporary_subject(name), "notes.txt");
    EXPECT_NE(temporary_name_for("notes.txt"), name);

    // A long name is shortened to whole characters within the system's limit.
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "é";
    std::string const shortened = temporary_name_for(long_name);
    EXPECT_LE(shortened.size(), 255u);
    EXPECT_TRUE(temporary_maker(shortened));
    EXPECT_TRUE(long_name.starts_with(temporary_subject(shortened).value_or("-")));

    // The maker names what its pid and start are counted in; an earlier
    // build's name names neither, and reads as a maker of no origin.
    EXPECT_EQ(maker->origin, own_pid_origin());
    std::string const origin = own_pid_origin().text();
    auto const earlier = temporary_maker(".notes.txt.12-34.abcdefgh.rvtmp");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(*earlier, (TemporaryMaker{12, 34, std::nullopt}));
    EXPECT_EQ(temporary_maker(".a-b.12-34-" + origin + ".abcdefgh.rvtmp"), (TemporaryMaker{12, 34, own_pid_origin()}));
    EXPECT_EQ(temporary_subject(".a-b.12-34-" + origin + ".abcdefgh.rvtmp"), "a-b");

    std::string const others[] = {".notes.txt.tmp",
                                  ".plan.md.abc123.tmp",
                                  "notes.txt",
                                  ".x.12-34.abcdefgh.tmp",
                                  ".x.12.abcdefgh.rvtmp",
                                  ".x.a-34.abcdefgh.rvtmp",
                                  ".12-34.abcdefgh.rvtmp",
                                  ".x.12-34.abc.rvtmp",
                                  ".x.12-34-abc.abcdefgh.rvtmp",
                                  ".x.12-34-" + origin + "0.abcdefgh.rvtmp",
                                  ".x.12-" + origin + ".abcdefgh.rvtmp",
                                  ".x.12-34--" + origin + ".abcdefgh.rvtmp"};
    for (std::string const& other : others)
        EXPECT_FALSE(temporary_maker(other) || temporary_subject(other)) << other;
}

// A child forked after the parent named a temporary names itself, so what
// it leaves when killed is swept once it is gone.
TEST(TemporaryNames, AForkedChildNamesItself) {
    (void)temporary_name_for("first.txt");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        std::string const name = temporary_name_for("child.txt");
        (void)!::write(pipe_fds[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[300];
    ssize_t const n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    auto maker = temporary_maker(std::string_view(buffer, static_cast<std::size_t>(n)));
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker->pid, child);
    EXPECT_TRUE(maker_gone(*maker));
}

TEST(TemporaryNames, SweepRemovesOnlyTheStrandedOnes) {
    TempDir dir;
    pid_t const gone = finished_pid();
    std::string const stranded_file = stranded_temporary_name("a.txt", gone);
    // Spelled out: a random part in capitals reads as one too.
    std::string const stranded_folder =
        ".backup." + std::to_string(gone) + "-1-" + own_pid_origin().text() + ".ABCDEFGH.rvtmp";
    std::string const live = temporary_name_for("b.txt");
    write_text(dir / stranded_file, "half");
    write_text(dir / stranded_folder / "inner" / "file", "half");
    write_text(dir / live, "being written");
    write_text(dir / ".a.txt.tmp", "not ours");
    write_text(dir / "a.txt", "document");

    auto handle = DirHandle::open(dir.path());
    ASSERT_TRUE(handle);
    auto removed = sweep_stranded_temporaries(*handle);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(stdfs::exists(dir / stranded_file));
    EXPECT_FALSE(stdfs::exists(dir / stranded_folder));
    EXPECT_TRUE(stdfs::exists(dir / live));
    EXPECT_TRUE(stdfs::exists(dir / ".a.txt.tmp"));
    EXPECT_EQ(read_text(dir / "a.txt"), "document");
}

// What a sweep cannot prove the maker of gone stays, whoever made it: a
// name of the earlier form (no boot or pid namespace), one of another boot
// of a machine it does not name, one of a pid namespace out of sight. The
// log says so once for the sweep, with why and how many.
TEST(TemporaryNames, SweepKeepsWhatItCannotProveAndSaysWhyOnce) {
    TempDir dir;
    pid_t const gone = finished_pid();
    PidOrigin other_boot = own_pid_origin();
    other_boot.boot = other_boot.boot == "0badf00d" ? "0badf00e" : "0badf00d";
    other_boot.machine.clear();
    std::string const kept[] = {
        test::earlier_form_temporary_name("a.txt", gone),
        test::earlier_form_temporary_name("b.txt", gone),
        ".c.txt." + std::to_string(gone) + "-1-" + other_boot.text() + ".abcdefgh.rvtmp",
    };
    for (auto const& name : kept) write_text(dir / name, "half");
    write_text(dir / stranded_temporary_name("d.txt", gone), "half");

    test::WarningCapture lines(test::WarningCapture::From::Information);
    auto handle = DirHandle::open(dir.path());
    ASSERT_TRUE(handle);
    auto removed = sweep_stranded_temporaries(*handle);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 1u);
    for (auto const& name : kept) EXPECT_EQ(read_text(dir / name), "half") << name;
    std::string const text = lines.text();
    std::string const said = "3 temporaries in " + dir.path().string() +
                             " are left as they are: their makers cannot be proven gone here: ";
    auto const at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(said, at + 1), std::string::npos) << "said once: " << text;
    EXPECT_NE(text.find("(an earlier build's name) (2)"), std::string::npos) << text;
    EXPECT_NE(text.find("it was made in another boot, of another machine or of one it does not name (1)"),
              std::string::npos)
        << text;
}

// What stands at a stranded temporary's name and is none of the
// application's own (a link, a second name of a file outside, another user's
// file) is neither removed nor counted, and is named in the log.
TEST(TemporaryNames, SweepLeavesWhatIsNoneOfItsOwn) {
    for (auto const kind : {test::StrangerKind::SecondName, test::StrangerKind::OtherUsersFile,
                            test::StrangerKind::Link}) {
        SCOPED_TRACE(test::describe(kind));
        TempDir dir;
        std::string const name = stranded_temporary_name("a.txt");
        auto stranger = test::plant_stranger(kind, dir / "folder" / name, dir / "outside");
        if (!stranger) continue;  // not here
        test::WarningCapture warnings;
        auto handle = DirHandle::open(dir / "folder");
        ASSERT_TRUE(handle);
        auto removed = sweep_stranded_temporaries(*handle);
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_EQ(*removed, 0u);
        EXPECT_TRUE(test::stands_as_planted(*stranger));
        EXPECT_NE(warnings.text().find((dir / "folder" / name).string() + " is left as it is"), std::string::npos)
            << warnings.text();
    }
}

TEST(AtomicCopies, ReplaceWholeAndPlaceOnlyWhereNothingStands) {
    TempDir dir;
    write_text(dir / "src.txt", std::string(200000, 's'));
    write_text(dir / "dst.txt", "old");
    ::chmod((dir / "src.txt").c_str(), 0600);
    auto handle = DirHandle::open(dir.path());
    ASSERT_TRUE(handle);

    ASSERT_TRUE(handle->copy_file("src.txt", *handle, "dst.txt"));
    EXPECT_EQ(read_text(dir / "dst.txt"), std::string(200000, 's'));
    EXPECT_EQ(stdfs::status(dir / "dst.txt").permissions() & stdfs::perms::all, stdfs::perms::owner_read |
                                                                                   stdfs::perms::owner_write);

    write_text(dir / "taken.txt", "someone else's");
    auto refused = handle->place_copy("src.txt", *handle, "taken.txt");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(EEXIST));
    EXPECT_EQ(read_text(dir / "taken.txt"), "someone else's");
    ASSERT_TRUE(handle->place_copy("src.txt", *handle, "new.txt"));
    EXPECT_EQ(read_text(dir / "new.txt"), std::string(200000, 's'));

    // Nothing but the documents is left behind.
    std::size_t entries = 0;
    for (auto const& e : stdfs::directory_iterator(dir.path())) entries += !temporary_maker(e.path().filename().native());
    EXPECT_EQ(entries, static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir.path()),
                                                              stdfs::directory_iterator())));
}

}  // namespace
}  // namespace ravel
