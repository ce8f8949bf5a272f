#include "preview/dev_server/dev_servers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "preview/dev_server/port_detector.h"
#include "runtime/task_pool.h"
#include "support/fake_shell.h"
#include "support/switchable_ledger.h"
#include "support/sync.h"
#include "terminal/terminal_pool.h"
#include "worktree/worktree_fixture.h"

// Dev servers in real terminals (with /bin/sh as the login shell): a scripted
// server that announces its port the way Vite does and answers HTTP.

namespace ravel::preview {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr char kServer[] = R"(import http.server, socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404); self.end_headers()
    def log_message(self, *a): pass
httpd = http.server.HTTPServer(("127.0.0.1", port), H)
print("  Local:   http://localhost:%d/" % port, flush=True)
httpd.serve_forever()
)";

struct DevServers : test::StateFixture {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "dev-server-test", .core_threads = 4}};
    std::shared_ptr<test::SwitchableLedger> ledger = std::make_shared<test::SwitchableLedger>();
    TerminalPool terminals{pool, ledger};
    PreviewState preview;
    std::optional<std::string> saved_shell;

    void SetUp() override {
        StateFixture::SetUp();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (char const* v = std::getenv("SHELL")) saved_shell = v;
        ::setenv("SHELL", "/bin/sh", 1);
        test::write_text(project() / "serve.py", kServer);
    }
    void TearDown() override {
        ledger->proofs_fail = false;
        (void)terminals.close_all_terminals();
        pool.shutdown();
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (saved_shell) ::setenv("SHELL", saved_shell->c_str(), 1);
        StateFixture::TearDown();
    }

    std::expected<std::string, std::string> start(std::optional<std::string> command,
                                                  DetectionSettings detection = {}) {
        detection.probe_delays = {20ms, 50ms, 100ms};
        return start_dev_server({shell, pool, *state, terminals, preview, std::move(detection)}, path(), command,
                                std::nullopt);
    }
    std::string path() const { return project().string(); }
    std::optional<DevServerInfo> status() { return get_dev_server_status(preview, path()); }
};

TEST_F(DevServers, AStartedServerIsDetectedReusedAndStopped) {
    auto id = start("/usr/bin/python3 serve.py");
    ASSERT_TRUE(id) << id.error();
    std::string const session = dev_server_session_id(path());
    EXPECT_EQ(status()->synthetic_session_id, session);
    EXPECT_EQ(terminals.list_for_session(session), std::vector<std::string>{*id});

    ASSERT_TRUE(shell.wait_for_events("dev-server-ready", 1, 20s));
    auto ready = shell.events("dev-server-ready")[0].payload;
    EXPECT_EQ(ready["terminalId"], *id);
    EXPECT_EQ(status()->status, DevServerStatus::Detected);
    EXPECT_EQ(Json(*status()->port), ready["port"]);
    EXPECT_TRUE(probe_port(*status()->port));

    // A running server is answered as it is.
    auto again = start("/usr/bin/python3 serve.py");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(terminals.list_for_session(session).size(), 1u);

    ASSERT_TRUE(stop_dev_server(terminals, preview, path()));
    EXPECT_FALSE(status());
    EXPECT_TRUE(terminals.list_for_session(session).empty());
    EXPECT_TRUE(stop_dev_server(terminals, preview, path()));  // nothing left to stop
}

TEST_F(DevServers, AFailedServerIsClosedAndReplacedUnderTheSameSession) {
    DetectionSettings nothing_answers;
    nothing_answers.soft_deadline = 300ms;
    nothing_answers.probe = [](std::uint16_t) { return false; };
    auto first = start("sleep 30", nothing_answers);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(eventually([&] { return status() && status()->status == DevServerStatus::Failed; }));
    ASSERT_TRUE(shell.wait_for_events("dev-server-error", 1));

    auto second = start("sleep 30", nothing_answers);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    EXPECT_EQ(status()->terminal_id, *second);
    EXPECT_EQ(status()->status, DevServerStatus::Scanning);
    EXPECT_EQ(terminals.list_for_session(dev_server_session_id(path())), std::vector<std::string>{*second});
}

TEST_F(DevServers, AStopThatCannotBeProvenKeepsTheRecordForARetry) {
    DetectionSettings quiet;
    quiet.probe = [](std::uint16_t) { return false; };
    auto id = start("sleep 30", quiet);
    ASSERT_TRUE(id) << id.error();
    ledger->proofs_fail = true;
    auto stopped = stop_dev_server(terminals, preview, path());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().starts_with("Dev server shutdown could not be confirmed; retry state was retained: "))
        << stopped.error();
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->terminal_id, *id);

    // A start meanwhile cannot clean the stale record up either (a failed
    // record is stale), and says so.
    (*preview.dev_servers->lock())[path()].status = DevServerStatus::Failed;
    auto restarted = start("sleep 30", quiet);
    ASSERT_FALSE(restarted);
    EXPECT_TRUE(restarted.error().starts_with(
        "The previous dev server could not be stopped safely; its retryable state was retained: "));

    ledger->proofs_fail = false;
    EXPECT_TRUE(stop_dev_server(terminals, preview, path()));
    EXPECT_FALSE(status());
}

}  // namespace
}  // namespace ravel::preview
