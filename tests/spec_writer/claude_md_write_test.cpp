// CLAUDE.md gains the verification section whole or not at all: a process
// killed between writing the new text and moving it into place leaves the old
// file, a full disk leaves it as it was and says so, and the next call
// finishes the job and clears what the killed one left.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/temporary_files.h"
#include "spec_writer/verification_workflow.h"
#include "support/command_lines.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ravel::spec_writer {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::string_view kKilledWriterFlag = "--claude-md-killed-writer";

// The application that dies: this test executable started with the flag and
// a project path. It adds the section and is killed once the new text stands
// whole beside CLAUDE.md, right before the rename.
bool const kKilledWriterEntry = [] {
    auto const args = test::own_arguments();
    if (args.size() != 3 || args[1] != kKilledWriterFlag) return true;
    (void)add_verification_workflow(args[2], [] { ::raise(SIGKILL); });
    std::_Exit(3);  // the hook never came
}();

// Runs the killed writer on project; its pid, once it died of SIGKILL.
pid_t run_killed_writer(fs::path const& project) {
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    std::string const flag(kKilledWriterFlag);
    std::string const where = project.string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()), const_cast<char*>(where.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 0;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 0;
    return pid;
}

TEST(ClaudeMdWrite, AKilledWriteLeavesTheOldFileAndTheNextCallFinishesIt) {
    TempDir dir;
    std::string const old_text = "Rules\n" + std::string(300000, 'r') + "\n";
    write_text(dir / "CLAUDE.md", old_text);
    ::chmod((dir / "CLAUDE.md").c_str(), 0640);
    std::string const new_text = old_text + std::string(verification_section());

    pid_t const killed = run_killed_writer(dir.path());
    ASSERT_NE(killed, 0) << "the writer did not die at the rename";
    EXPECT_EQ(read_text(dir / "CLAUDE.md"), old_text);
    // What the killed writer left: its whole temporary, naming it.
    auto left = names_in(dir.path());
    ASSERT_EQ(left.size(), 2u);
    auto maker = temporary_maker(left[0]);
    ASSERT_TRUE(maker) << left[0];
    EXPECT_EQ(maker->pid, killed);
    EXPECT_EQ(read_text(dir / left[0]), new_text);

    // The next call: the section is added once, the leftover goes.
    EXPECT_EQ(*add_verification_workflow(dir.path().string()), "added");
    EXPECT_EQ(read_text(dir / "CLAUDE.md"), new_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"CLAUDE.md"});
    struct stat st {};
    ::stat((dir / "CLAUDE.md").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permissions";
    EXPECT_EQ(*add_verification_workflow(dir.path().string()), "already_exists");
}

TEST(ClaudeMdWrite, AFullDiskLeavesTheFileAsItWasAndSaysSo) {
    TempDir dir;
    test::SmallVolume const small(dir / "vol", 64 * 1024);
    if (!small.mounted()) GTEST_SKIP() << small.why_unmounted();
    fs::path const& volume = small.path();
    std::string const old_text = "Rules\n" + std::string(40 * 1024, 'r') + "\n";
    write_text(volume / "CLAUDE.md", old_text);

    auto full = add_verification_workflow(volume.string());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Failed to write CLAUDE.md: No space left on device (os error 28)");
    EXPECT_EQ(read_text(volume / "CLAUDE.md"), old_text);
    EXPECT_EQ(names_in(volume), std::vector<std::string>{"CLAUDE.md"});
}

// CLAUDE.md as a link: one to another file of the project has that file
// replaced and stays a link; one that leads out of the project is not
// written through.
TEST(ClaudeMdWrite, ALinkIsFollowedOnlyInsideTheProject) {
    struct Case {
        char const* what;
        char const* target;  // relative to the project
        bool added;
    };
    Case const cases[] = {
        {"a file of the project", "AGENTS.md", true},
        {"a file outside", "../outside.md", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path const project = dir / "p";
        fs::create_directories(project);
        write_text(project / c.target, "Shared rules\n");
        fs::create_symlink(c.target, project / "CLAUDE.md");
        auto outcome = add_verification_workflow(project.string());
        EXPECT_TRUE(fs::is_symlink(project / "CLAUDE.md"));
        if (c.added) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, "added");
            EXPECT_EQ(read_text(project / c.target), "Shared rules\n" + std::string(verification_section()));
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), fmt::format("Failed to write CLAUDE.md: \"{}\" is a symbolic link that leads "
                                                   "outside the project",
                                                   (project / "CLAUDE.md").string()));
            EXPECT_EQ(read_text(project / c.target), "Shared rules\n");
        }
    }
}

}  // namespace
}  // namespace ravel::spec_writer
