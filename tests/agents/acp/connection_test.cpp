/*
 * Checks that AcpConnection::spawn refuses a child that lacks a stdin or stdout pipe, and that the
 * refusal also cleans up. Each case starts a real process, attaches its tree, registers it with
 * the reaper and then hands everything over, so the failed start is left with a live child to end.
 */
#include "agents/acp/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "agents/ledger_registrar.h"
#include "fake_cli/fake_cli_support.h"
#include "process/contained_spawn.h"
#include "runtime/task_pool.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AcpConnection, AChildWithoutAPipeIsReapedAndRefused) {
    test::TempDir dir;
    test::ScopedEnv env;
    // Ownership records go below the temporary directory, where the end of the loop looks for
    // them.
    env.set("RAVELTHORN_APP_DATA_DIR", dir.path().string());
    TaskPool pool;
    struct Case {
        Stdio in;
        Stdio out;
        char const* error;
    };
    // Each case takes away just one pipe, so the error must name the right one.
    for (Case c : {Case{Stdio::Null, Stdio::Pipe, "child stdin not piped"},
                   Case{Stdio::Pipe, Stdio::Null, "child stdout not piped"}}) {
        SpawnOptions command;
        // The sleep far outlasts the test, so a missing process afterwards means it was ended and
        // did not simply finish.
        command.argv = {"/bin/sleep", "30"};
        command.in = c.in;
        command.out = c.out;
        command.err = Stdio::Null;
        auto child = spawn(command);
        ASSERT_TRUE(child);
        // Saved now because the child is moved into the inputs before the final check needs its
        // pid.
        pid_t const pid = child->pid();
        ChildReaper reaper(std::make_shared<LedgerRegistrar>(), ReapLimits{});
        // Attaching and registering both use the child, so they must come before it is moved away.
        auto tree = attach_owned_process_tree(*child);
        ASSERT_TRUE(tree);
        auto registration = reaper.register_spawned_session_child(*child, pid_tracker::OwnedProcessKind::OpenCodeSession,
                                                                  "s", dir.path(), "test");
        ASSERT_TRUE(registration) << registration.error();
        AcpConnectionInputs inputs;
        inputs.pool = &pool;
        inputs.child = std::move(*child);
        inputs.registration = *registration;
        inputs.tree = std::make_shared<OwnedContainedTree const>(std::move(*tree));
        inputs.reaper = reaper;
        inputs.session_id = "s";
        auto connection = AcpConnection::spawn(std::move(inputs));
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), c.error);
        // The child is gone (reaped, not a zombie) and its record settled
        // by the time the start reports its failure.
        EXPECT_NE(::kill(pid, 0), 0) << c.error;
        auto records = dir / "process-ownership" / "v1";
        // Iterating a missing directory would throw, and no directory means no record is left.
        // Where it exists, a remaining .json file counts as an unsettled record.
        if (fs::exists(records)) {
            for (auto const& e : fs::directory_iterator(records)) {
                EXPECT_NE(e.path().extension(), ".json") << c.error;
            }
        }
    }
}

}  // namespace
}  // namespace ravel::agents::acp
