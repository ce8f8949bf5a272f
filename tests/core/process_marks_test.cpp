// The judgement of a process's end by its mark: a process is taken for gone
// only where a proof holds wherever it ran, so one of another pid namespace
// or boot that this process cannot see is unproven, never gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process_marks.h"
#include "core/temporary_files.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using Kind = ProcessVerdict::Kind;
using namespace std::chrono_literals;

std::string kind_name(Kind kind) {
    switch (kind) {
    case Kind::Running: return "running";
    case Kind::Gone: return "gone";
    case Kind::Replaced: return "replaced";
    case Kind::Unproven: return "unproven";
    }
    return "?";
}

// A part of an origin that is none of this process's.
std::string other_part(std::string const& part) { return part == "0badf00d" ? "0badf00e" : "0badf00d"; }

TEST(ProcessMarks, OriginTextsReadBackAsWritten) {
    PidOrigin const own = own_pid_origin();
    EXPECT_EQ(own.boot.size(), 8u) << "this process reads its boot";
    EXPECT_EQ(own.pid_space.size(), 8u) << "this process reads its pid namespace";
    EXPECT_EQ(own.time_space.size(), 8u) << "this process reads its time namespace";
    EXPECT_EQ(PidOrigin::parse(own.text()), own);
    EXPECT_EQ(PidOrigin::parse("00000000" "1234abcd" "00000000" "00000000"), (PidOrigin{"", "1234abcd", "", ""}));
    std::string const bad_texts[] = {"", "1234abcd", std::string(31, 'a'), std::string(33, 'a'),
                                     std::string(32, 'A'), "1234abcd1234abcd1234abcd1234abcg"};
    for (std::string const& bad : bad_texts)
        EXPECT_FALSE(PidOrigin::parse(bad)) << bad;
}

// Each mark against what it names here: its end proven, or why not.
TEST(ProcessMarks, AMarkIsJudgedOnlyWhereAProofHolds) {
    PidOrigin const own = own_pid_origin();
    ProcessMark const self = own_process_mark();
    pid_t const finished = test::finished_pid();
    // A child that has ended but was not waited for.
    pid_t const zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(test::eventually([&] {
        auto st = read_proc_stat(zombie);
        return st && st->zombie();
    }));
    auto const zombie_ticks = read_proc_stat(zombie)->start_ticks;
    ProcessView view;
    ASSERT_TRUE(view.listing()) << "this process's /proc numbers its pids";
    bool const whole_kernel = view.listing()->whole_kernel;

    auto with = [](PidOrigin origin, auto change) {
        change(origin);
        return origin;
    };
    struct Row {
        char const* what;
        ProcessMark mark;
        Kind expected;
    };
    Row const rows[] = {
        {"this process", self, Kind::Running},
        {"a pid that ran and is gone", {finished, self.start_ticks, own}, Kind::Gone},
        {"a pid that runs another process", {self.pid, self.start_ticks + 1, own}, Kind::Replaced},
        {"a child that ended and was not waited for", {zombie, zombie_ticks, own}, Kind::Gone},
        {"a mark that names no boot (an earlier build's name)", {finished, 1, PidOrigin{}}, Kind::Unproven},
        {"an earlier boot of this machine", {self.pid, self.start_ticks, with(own, [](PidOrigin& o) {
                                                  o.boot = other_part(o.boot);
                                              })},
         own.machine.empty() ? Kind::Unproven : Kind::Gone},
        {"another boot of another machine", {finished, 1, with(own, [](PidOrigin& o) {
                                                 o.boot = other_part(o.boot);
                                                 o.machine = other_part(o.machine);
                                             })},
         Kind::Unproven},
        {"another boot of a machine it does not name", {finished, 1, with(own, [](PidOrigin& o) {
                                                            o.boot = other_part(o.boot);
                                                            o.machine.clear();
                                                        })},
         Kind::Unproven},
        // No process runs in a pid namespace of that digest: seen from the
        // kernel's first pid namespace, none ever will.
        {"a pid namespace no process is seen in", {finished, 1, with(own, [](PidOrigin& o) {
                                                       o.pid_space = other_part(o.pid_space);
                                                   })},
         whole_kernel ? Kind::Gone : Kind::Unproven},
        // This process's pid, its start counted in another time namespace.
        {"another time namespace", {self.pid, self.start_ticks + 1, with(own, [](PidOrigin& o) {
                                        o.time_space = other_part(o.time_space);
                                    })},
         Kind::Unproven},
        // The earlier form of a birth identity names the boot but no
        // namespace: this process's pid may be the one it names.
        {"this boot in namespaces it does not name, the pid running another process",
         {self.pid, self.start_ticks + 1, PidOrigin{"", own.boot, "", ""}},
         whole_kernel ? Kind::Replaced : Kind::Unproven},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const verdict = judge_process(row.mark, &view);
        EXPECT_EQ(kind_name(verdict.kind), kind_name(row.expected)) << verdict.why;
        EXPECT_EQ(verdict.why.empty(), row.expected != Kind::Unproven) << verdict.why;
        // The same without a view made for a batch.
        EXPECT_EQ(kind_name(judge_process(row.mark).kind), kind_name(row.expected));
    }
    ::waitpid(zombie, nullptr, 0);
}

// Started by the test below, in a pid namespace of its own: writes the name
// of a temporary of its own and its judgement of the maker of the name it
// was handed, then waits for its input to end.
TEST(ProcessMarks, MarkedInAPidNamespaceOfItsOwn) {
    char const* out = std::getenv("RAVEL_MARKS_OUT");
    char const* judged = std::getenv("RAVEL_MARKS_JUDGE");
    if (!out || !judged) GTEST_SKIP() << "started only by the pid namespace test";
    auto const maker = temporary_maker(judged);
    ASSERT_TRUE(maker);
    auto const verdict = judge_process(maker->mark());
    test::write_text(fs::path(out).concat(".part"), temporary_name_for("inner") + "\n" + kind_name(verdict.kind));
    fs::rename(fs::path(out).concat(".part"), out);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// A process in a pid namespace below this one's and this process judge each
// other's marks: from above it is seen running, and gone once it ended
// where every process of the kernel is in view; from below this process is
// out of sight, and unproven, though its pid names no process there.
TEST(ProcessMarks, AProcessOfAnotherPidNamespace) {
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare cannot make a pid namespace here (it needs CAP_SYS_ADMIN)";
    test::TempDir dir;
    fs::path const out = dir / "inner";
    std::string const own_name = temporary_name_for("outer");
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    std::string const exe = fs::read_symlink("/proc/self/exe").string();
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::setenv("RAVEL_MARKS_OUT", out.c_str(), 1);
        ::setenv("RAVEL_MARKS_JUDGE", own_name.c_str(), 1);
        ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", exe.c_str(),
                 "--gtest_filter=ProcessMarks.MarkedInAPidNamespaceOfItsOwn", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }, 30s));
    std::string const text = test::read_text(out);
    auto const newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    auto const inner = temporary_maker(text.substr(0, newline));
    ASSERT_TRUE(inner) << text;
    EXPECT_EQ(inner->pid, 1);
    EXPECT_NE(inner->origin, temporary_maker(own_name)->origin);
    EXPECT_EQ(text.substr(newline + 1), "unproven") << "this process judged from the namespace below";

    auto const seen = judge_process(inner->mark());
    EXPECT_EQ(kind_name(seen.kind), "running") << seen.why;

    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ProcessView after;
    ASSERT_TRUE(after.listing());
    auto const ended = judge_process(inner->mark(), &after);
    if (after.listing()->whole_kernel) {
        EXPECT_EQ(kind_name(ended.kind), "gone") << ended.why;
        EXPECT_TRUE(ended.namespace_gone);
    } else {
        EXPECT_EQ(kind_name(ended.kind), "unproven");
        EXPECT_NE(ended.why.find("does not see"), std::string::npos) << ended.why;
    }
}

}  // namespace
}  // namespace ravel
