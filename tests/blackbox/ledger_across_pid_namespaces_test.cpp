// Starts of one data folder in pid namespaces side by side, as the runs of a
// container or the launches of a sandbox with a pid namespace of its own
// are: what one instance recorded cannot be judged by its pid from the
// next. While the instance lives, its terminal is kept, and the start says
// why and what the user may do; once it is killed with its namespace, the
// next start proves the instance gone by its family lock and the terminal by
// the cgroup it was started in, and drops its record without a signal. A
// terminal whose processes let go of the lock is kept as long as any of them
// runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/unique_fd.h"
#include "support/cgroup_folders.h"
#include "support/harness.h"
#include "support/ledger_records.h"
#include "support/pid_namespace.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/terminal_output.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a lock on the one family file of data can be taken now.
bool family_lock_free(fs::path const& data) {
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(data / "process-ownership" / "families", ec)) {
        UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    }
    return false;
}

// The family files of data, and how many of them a lock can be taken on now.
std::vector<fs::path> family_files(fs::path const& data) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(data / "process-ownership" / "families", ec)) out.push_back(e.path());
    return out;
}
std::size_t free_families(fs::path const& data) {
    std::size_t n = 0;
    for (auto const& file : family_files(data)) {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        n += fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    }
    return n;
}

// The first child of pid, as this process numbers it; 0 where it has none.
pid_t first_child_of(pid_t pid) {
    std::string const children = read_text(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) /
                                           "children");
    return children.empty() ? 0 : std::stoi(children);
}

// A start that ends at once; what it wrote to the log its home keeps.
std::string log_of_a_start(Harness::Options const& options) {
    fs::path const log = options.home / ".local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
    std::error_code ec;
    auto const before = fs::file_size(log, ec);
    Harness h(options);
    EXPECT_EQ(h.close_and_wait(), 0);
    std::string const text = read_text(log);
    return ec ? text : text.substr(std::min<std::size_t>(before, text.size()));
}

TEST(LedgerAcrossPidNamespaces, ATerminalOfAnInstanceOutOfSightIsKeptWhileItLivesAndDroppedByItsFamilyLock) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    TempDir dir;
    fs::create_directories(dir / "work");
    Harness::Options const options{.data_dir = dir / "data",
                                   .home = dir / "home",
                                   .env = {{"SHELL", "/bin/sh"}, {"RAVELTHORN_HOME", (dir / "rh").string()}},
                                   .launcher = *unshare};

    std::optional<Harness> first;
    first.emplace(options);
    Json created = first->call("create_terminal", {{"sessionId", "s1"}, {"cwd", (dir / "work").string()}});
    ASSERT_TRUE(created.contains("ok")) << dump_json(created);
    std::string const id = created["ok"]["id"];
    first->call("send_terminal_input", {{"terminalId", id}, {"data", "echo hello-$((6*7))\n"}});
    ASSERT_TRUE(terminal_output_contains(*first, id, "hello-42"));
    auto records = ledger_records(dir / "data");
    ASSERT_EQ(records.size(), 1u);
    std::string const record = records[0]["recordId"];
    EXPECT_TRUE(records[0].contains("familyLock")) << dump_json(records[0]);

    // A start beside it cannot see it: the terminal stays whole, its record
    // kept, and the line names the record and what may be done.
    std::string const kept = log_of_a_start(options);
    EXPECT_NE(kept.find("for record " + record +
                        "; retained without signalling: it was made in a pid namespace this process does not see, "
                        "and its instance's family lock is held, so a process of that instance may still run; end "
                        "that instance's sandbox or container (or what it left running), or remove " +
                        (dir / "data/process-ownership/v1" / (record + ".json")).string() +
                        " once you know its processes have ended"),
              std::string::npos)
        << kept;
    EXPECT_EQ(ledger_record_count(dir / "data"), 1u);
    first->call("send_terminal_input", {{"terminalId", id}, {"data", "echo again-$((6*7))\n"}});
    EXPECT_TRUE(terminal_output_contains(*first, id, "again-42"));

    // Killed, its whole namespace ends with it; the next start proves the
    // terminal gone by the family lock.
    EXPECT_NE(first->signal_and_wait(SIGKILL), 0);
    first.reset();
    ASSERT_TRUE(eventually([&] { return family_lock_free(dir / "data"); }, 20s)) << "its namespace did not end";
    std::string const settled = log_of_a_start(options);
    if (!records[0].contains("cgroup")) {
        // Where no cgroup can be made, the terminal's end is not proven: its
        // record stays, and says what the user may do.
        EXPECT_NE(settled.find("for record " + record + "; retained without signalling: it was made in a pid "
                               "namespace this process does not see, and it names no cgroup it was started in"),
                  std::string::npos)
            << settled;
        return;
    }
    EXPECT_NE(settled.find("[pid_tracker] Removed ownership record " + record + " of IntegratedTerminalGroup PID "),
              std::string::npos)
        << settled;
    EXPECT_NE(settled.find("without signalling: the cgroup it was started in proves it gone where its pid cannot (it "
                           "was made in a pid namespace this process does not see)"),
              std::string::npos)
        << settled;
    EXPECT_EQ(ledger_record_count(dir / "data"), 0u);
}

// Each terminal in an instance of its own, under an init that stays when the
// instance is killed (as tini or a shell wrapper does in a container). Each
// shell ignores the hangup its terminal gets as the instance dies, as a
// process that outlives its terminal does; all but the last let go of the
// family lock once their records name it. A start beside them keeps every
// record while a process of it runs and says what the user may do; once
// their namespaces have ended, the next start drops them all.
TEST(LedgerAcrossPidNamespaces, ATerminalIsKeptWhileAProcessOfItRunsWhateverItDidWithTheFamilyLock) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    TempDir dir;
    fs::create_directories(dir / "work");
    fs::path const data = dir / "data";
    Harness::Options options{.data_dir = data,
                             .home = dir / "home",
                             .env = {{"SHELL", "/bin/bash"}, {"RAVELTHORN_HOME", (dir / "rh").string()}},
                             .launcher = *unshare};
    Harness::Options lingering = options;
    lingering.launcher.insert(lingering.launcher.end(), {"--", "/bin/sh", "-c", "\"$@\"; exec sleep 600", "sh"});

    struct Row {
        char const* name;
        std::string script;  // run by bash as the terminal's shell ($0: a file it may mark)
    } const rows[] = {
        {"it closes the lock's descriptor", "exec 127>&-; echo let-go; exec sleep 600"},
        {"it takes the lock's number for a file of its own", "exec 127</dev/null; echo let-go; exec sleep 600"},
        {"it leaves a process of its group started without the lock, and ends once its instance has",
         "sleep 600 127>&- & echo let-go; while kill -0 $PPID 2>/dev/null; do sleep 0.1; done; : > \"$0\""},
        {"a plain shell, which keeps the lock", "echo let-go; exec sleep 600"},
    };
    struct Started {
        std::optional<Harness> instance;
        std::string terminal;
        std::string record;
        fs::path marker;
        fs::path cgroup;  ///< where the cgroup of its terminal stands, where there is one
    };
    std::vector<Started> started(std::size(rows));
    for (std::size_t i = 0; i < started.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto& s = started[i];
        s.marker = dir / ("ended-" + std::to_string(i));
        s.instance.emplace(lingering);
        // The records name the lock before the shells let go of it.
        std::string const script = "trap '' HUP; read -r _; " + rows[i].script;
        Json created = s.instance->call("create_terminal", {{"sessionId", "s" + std::to_string(i)},
                                                            {"cwd", (dir / "work").string()},
                                                            {"args", {"-c", script, s.marker.string()}}});
        ASSERT_TRUE(created.contains("ok")) << dump_json(created);
        s.terminal = created["ok"]["id"];
    }
    auto records = ledger_records(data);
    ASSERT_EQ(records.size(), started.size());
    bool const in_cgroups = records[0].contains("cgroup");
    for (auto const& record : records) {
        EXPECT_TRUE(record.contains("familyLock")) << dump_json(record);
        EXPECT_EQ(record.contains("cgroup"), in_cgroups) << dump_json(record);
        for (std::size_t i = 0; i < started.size(); ++i) {
            if (record["sessionId"] != "s" + std::to_string(i)) continue;
            started[i].record = record["recordId"];
            // Where the cgroup of its terminal stands.
            fs::path const family = data / "process-ownership/families" /
                                    (record["owner"]["instanceId"].get<std::string>() + ".family");
            if (auto folder = named_cgroup_folder(read_text(family)); folder && in_cgroups)
                started[i].cgroup = *folder / record["cgroup"]["name"].get<std::string>();
        }
    }

    // Each shell lets go of the lock; then each instance alone is killed.
    for (auto& s : started) {
        s.instance->call("send_terminal_input", {{"terminalId", s.terminal}, {"data", "go\n"}});
        ASSERT_TRUE(terminal_output_contains(*s.instance, s.terminal, "let-go"));
    }
    for (auto& s : started) {
        pid_t const app = first_child_of(first_child_of(s.instance->pid()));
        ASSERT_GT(app, 0);
        ASSERT_EQ(::kill(app, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(app)); }, 20s));
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(started[2].marker); }, 20s)) << "the shell did not end";
    ASSERT_TRUE(eventually([&] { return free_families(data) == 3; }, 20s)) << "only the last shell holds its lock";

    // A start beside them proves none gone, and says for each what the user
    // may do.
    std::string const kept = log_of_a_start(options);
    EXPECT_EQ(ledger_record_count(data), started.size()) << kept;
    std::string const unseen = "; retained without signalling: it was made in a pid namespace this process does not "
                               "see, and ";
    for (std::size_t i = 0; i < started.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto const& s = started[i];
        std::string const file = (data / "process-ownership/v1" / (s.record + ".json")).string();
        std::string said;
        if (i + 1 == started.size())
            said = "for record " + s.record + unseen +
                   "its instance's family lock is held, so a process of that instance may still run; end that "
                   "instance's sandbox or container (or what it left running), or remove " +
                   file + " once you know its processes have ended";
        else if (in_cgroups)
            said = "of record " + s.record + unseen + "the cgroup it was started in, " + s.cgroup.string() +
                   ", still holds a process; end what runs in that cgroup (its cgroup.procs lists it), or remove " +
                   file + " once you know its processes have ended";
        else
            said = "of record " + s.record + unseen + "it names no cgroup it was started in; remove " + file +
                   " once you know its process has ended";
        EXPECT_NE(kept.find(said), std::string::npos) << said << "\n" << kept;
    }

    // The user ends what runs: each namespace ends, and with it everything
    // the terminals started.
    for (auto& s : started) {
        EXPECT_NE(s.instance->signal_and_wait(SIGKILL), 0);
        s.instance.reset();
    }
    ASSERT_TRUE(eventually([&] { return free_families(data) == family_files(data).size(); }, 20s));
    std::string const settled = log_of_a_start(options);
    if (!in_cgroups) {
        // Nothing proves what the shells started gone: each record stays.
        EXPECT_EQ(ledger_record_count(data), started.size()) << settled;
        return;
    }
    EXPECT_EQ(ledger_record_count(data), 0u) << settled;
    for (auto const& s : started)
        EXPECT_NE(settled.find("[pid_tracker] Removed ownership record " + s.record +
                               " of IntegratedTerminalGroup PID "),
                  std::string::npos)
            << settled;
    // The gone instances' family files and cgroups go with their records.
    EXPECT_EQ(family_files(data).size(), 1u);
    for (auto const& s : started) EXPECT_FALSE(fs::exists(s.cgroup.parent_path())) << s.cgroup;
}

}  // namespace
}  // namespace ravel::test
