// Starts of one data folder in pid namespaces side by side, as the runs of a
// container or the launches of a sandbox with a pid namespace of its own
// are: what one instance recorded cannot be judged by its pid from the
// next. While the instance lives, its terminal is kept, and the start says
// why and what the user may do; once it is killed with its namespace, the
// next start proves the terminal gone by the instance's family lock and
// drops its record without a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/unique_fd.h"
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
    EXPECT_NE(settled.find("[pid_tracker] Removed ownership record " + record + " of IntegratedTerminalGroup PID "),
              std::string::npos)
        << settled;
    EXPECT_NE(settled.find("without signalling: its instance's family lock proves it gone where its pid cannot (it "
                           "was made in a pid namespace this process does not see)"),
              std::string::npos)
        << settled;
    EXPECT_EQ(ledger_record_count(dir / "data"), 0u);
}

}  // namespace
}  // namespace ravel::test
