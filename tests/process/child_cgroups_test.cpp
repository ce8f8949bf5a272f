#include "process/child_cgroups.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "process/family_lock.h"
#include "process/ledger_fixture.h"
#include "process/ownership_ledger.h"
#include "support/cgroup_folders.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::CgroupVerdict;

// The cgroup /proc shows pid in ("0::/a/b" read as "a/b"); empty where none.
std::string proc_cgroup_of(pid_t pid) {
    std::string const text = read_text(fmt::format("/proc/{}/cgroup", pid));
    auto const at = text.find("0::/");
    if (at == std::string::npos) return {};
    return text.substr(at + 4, text.find('\n', at) - at - 4);
}

std::uint64_t id_at(fs::path const& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// A ledger whose instance (this process) holds a family lock and makes its
// cgroups; skipped where no cgroup can be made here.
struct ChildCgroupsTest : LedgerTest {
    std::optional<pt::CgroupFolder> folder;
    fs::path where;  // the folder as this process reaches it

    void SetUp() override {
        LedgerTest::SetUp();
        auto activated = pt::activate_family_lock(context());
        ASSERT_TRUE(activated) << activated.error().message();
        if (!activated->active) GTEST_SKIP() << activated->why_not;
        if (!activated->cgroups_why_not.empty()) GTEST_SKIP() << activated->cgroups_why_not;
        folder = pt::this_instance_cgroups();
        ASSERT_TRUE(folder);
        // The family file names it, for the starts that judge its records.
        std::string const instance = context().owner.instance_id;
        auto named =
            pt::family_cgroups(paths, instance, {id_at(paths.families_dir / pt::family_file_name(instance))});
        ASSERT_TRUE(named) << named.error();
        EXPECT_EQ(*named, *folder);
        auto reached = named_cgroup_folder(folder->text());
        ASSERT_TRUE(reached);
        where = *reached;
    }
};

// What a recorded child starts stays in its cgroup whatever it closes: the
// cgroup holds a process until the last of them ends, and its record, once
// removed, takes the cgroup with it.
TEST_F(ChildCgroupsTest, AChildAndWhatItStartsWithoutTheLockStayInItsCgroupUntilTheLastEnds) {
    // bash, which takes a descriptor number above 9 in a redirection. It
    // lets go of the lock once recorded holding it.
    SpawnOptions o{.argv = {"bash", "-c",
                            fmt::format("read -r _; sleep 100 {}<&- & echo $!; exec {}<&-; exec sleep 100",
                                        pt::kFamilyLockChildFd, pt::kFamilyLockChildFd)},
                   .in = Stdio::Pipe,
                   .out = Stdio::Pipe,
                   .err = Stdio::Null};
    pt::hand_family_lock(o);
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    auto reg = pt::register_process(static_cast<std::uint32_t>(child->pid()), pt::OwnedProcessKind::BuildProcess);
    ASSERT_TRUE(reg) << reg.error().message();
    ASSERT_EQ(::write(child->stdin_pipe().get(), "go\n", 3), 3);
    auto const line = read_line(child->stdout_pipe().get(), 10s);
    ASSERT_TRUE(line);
    pid_t const grandchild = std::stoi(*line);
    auto const& record = reg->record();
    ASSERT_TRUE(record.cgroup);
    ASSERT_TRUE(record.family_lock);
    // Asked once: the record names it from now on.
    EXPECT_FALSE(pt::own_cgroup_of(child->pid(), record.child.birth_identity));
    std::string const leaf = folder->path + "/" + record.cgroup->name;
    EXPECT_EQ(proc_cgroup_of(child->pid()), leaf);
    EXPECT_EQ(proc_cgroup_of(grandchild), leaf);
    EXPECT_EQ(id_at(where / record.cgroup->name), record.cgroup->id);

    auto const judged = pt::judge_cgroup(*folder, *record.cgroup);
    EXPECT_EQ(judged.kind, CgroupVerdict::Kind::MayRun);
    EXPECT_EQ(judged.why, "the cgroup it was started in, " + (where / record.cgroup->name).string() +
                              ", still holds a process");
    child->signal(SIGKILL);
    (void)child->wait();
    EXPECT_EQ(pt::judge_cgroup(*folder, *record.cgroup).kind, CgroupVerdict::Kind::MayRun)
        << "the grandchild runs on";
    ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return pt::judge_cgroup(*folder, *record.cgroup).kind == CgroupVerdict::Kind::Gone; },
                           10s));

    ASSERT_TRUE(pt::remove_record_exact(paths, record));
    EXPECT_FALSE(fs::exists(where / record.cgroup->name));
    EXPECT_TRUE(fs::exists(where)) << "the folder of a live instance stays";
    EXPECT_EQ(pt::judge_cgroup(*folder, *record.cgroup).kind, CgroupVerdict::Kind::Gone);
}

// A cgroup that is gone, or replaced, proves its processes gone; what this
// process cannot look at, or its instance never makes, proves nothing.
TEST_F(ChildCgroupsTest, ACgroupIsJudgedOnlyWhereItCanProveSomething) {
    using K = CgroupVerdict::Kind;
    fs::create_directory(where / "41");
    std::uint64_t const replaced = id_at(where / "41");
    fs::remove(where / "41");
    fs::create_directory(where / "41");
    struct Row {
        char const* name;
        pt::CgroupFolder folder;
        pt::CgroupRef cgroup;
        K want;
        std::string why;  // a part of the reason
    } const rows[] = {
        {"another cgroup at its name", *folder, {"41", replaced}, K::Gone, ""},
        {"no cgroup at its name", *folder, {"42", id_at(where)}, K::Gone, ""},
        {"its folder gone",
         {folder->root, folder->id, fs::path(folder->path).parent_path().append("ravelthorn-" + uuid_v4()).string()},
         {"1", 7},
         K::Gone,
         ""},
        {"another folder at its folder's name", {folder->root, folder->id + 1, folder->path}, {"41", replaced},
         K::Gone, ""},
        {"named from a root no mount here has", {folder->root + 1000000, folder->id, folder->path}, {"41", 1}, K::None,
         "cannot be looked at here"},
        {"a name its instance never makes", *folder, {"..", 1}, K::None, "its instance never makes"},
        {"empty", *folder, {"41", id_at(where / "41")}, K::Gone, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const verdict = pt::judge_cgroup(row.folder, row.cgroup);
        EXPECT_EQ(verdict.kind, row.want) << verdict.why;
        EXPECT_NE(verdict.why.find(row.why), std::string::npos) << verdict.why;
    }
    fs::remove(where / "41");
}

// A start whose cgroups stand beside gone instances' (a container's next run
// in the same cgroup): run in a fresh process by the test below, it makes its
// own folder.
TEST(ChildCgroupsAtAStart, MakesItsFolder) {
    if (!std::getenv("RAVEL_CGROUPS_START")) GTEST_SKIP() << "started only by the test below";
    auto const activated = pt::activate_child_cgroups(uuid_v4());
    EXPECT_TRUE(activated.active) << activated.why_not;
}

// The empty cgroups of gone instances beside this one go at the next start;
// a folder whose instance lives (its flock held), and a cgroup that holds a
// process, stay.
TEST_F(ChildCgroupsTest, AStartSweepsTheEmptyCgroupsOfGoneInstancesBesideIt) {
    // This process, and the start it runs, move to a cgroup of the test's
    // own first: the instances of other tests beside it would otherwise sweep
    // the folders below while they are still being made.
    fs::path const outer = where.parent_path();
    fs::path const home = outer / ("ravel-test-" + uuid_v4());
    ASSERT_TRUE(fs::create_directory(home));
    write_text(home / "cgroup.procs", std::to_string(::getpid()));
    struct Back {
        fs::path outer, home;
        ~Back() {
            write_text(outer / "cgroup.procs", std::to_string(::getpid()));
            // What is left below (the start's own folder): the deepest first.
            std::vector<fs::path> below;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_directory()) below.push_back(it->path());
            for (auto at = below.rbegin(); at != below.rend(); ++at) fs::remove(*at, ec);
            fs::remove(home, ec);
        }
    } back{outer, home};
    fs::path const gone = home / ("ravelthorn-" + uuid_v4());
    fs::path const live = home / ("ravelthorn-" + uuid_v4());
    fs::path const holding = home / ("ravelthorn-" + uuid_v4());
    for (fs::path const& folder : {gone, live, holding}) fs::create_directories(folder / "1");
    fs::create_directories(gone / "gits");
    Child holder = start_shell(fmt::format("exec 9<'{}'; flock -x 9; echo held; exec sleep 100", live.string()),
                               true, Stdio::Pipe);
    ASSERT_EQ(read_line(holder.stdout_pipe().get(), 10s), "held");
    Child runner = start_shell("exec sleep 100");
    write_text(holding / "1" / "cgroup.procs", std::to_string(runner.pid()));
    struct Stop {
        Child& child;
        ~Stop() {
            child.signal(SIGKILL);
            (void)child.wait();
        }
    } stop_holder{holder}, stop_runner{runner};

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("RAVEL_CGROUPS_START=1");
    auto ran = run_with_deadline(
        SpawnOptions{.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ChildCgroupsAtAStart.*"},
                     .env = std::move(env)},
        60s);
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(ran->status.success()) << ran->stdout_text;
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(live / "1"));
    EXPECT_TRUE(fs::exists(holding / "1"));
    runner.signal(SIGKILL);
    (void)runner.wait();
    for (fs::path const& folder : {live, holding}) {
        fs::remove(folder / "1");
        fs::remove(folder);
    }
}

TEST(CgroupFolderText, ReadsBackWhatItWritesAndNothingElse) {
    pt::CgroupFolder const folder{1, 1013, "user.slice/a b.scope/ravelthorn-" + uuid_v4()};
    EXPECT_EQ(pt::CgroupFolder::parse(folder.text()), folder);
    std::string const id = uuid_v4();
    for (std::string const& line : std::vector<std::string>{"cgroup 1 2", "cgroup x 2 ravelthorn-" + id,
                                                          "cgroup 1 2 somewhere/else", "cgroup 1 2 /ravelthorn-" + id,
                                                          "family 1 2 ravelthorn-" + id})
        EXPECT_FALSE(pt::CgroupFolder::parse(line)) << line;
}

}  // namespace
}  // namespace ravel::test
