/*
 * Runs the language server client against a real child process, the scripted fake server, and
 * follows that process from start to end. The fixture points the app's data directory at a
 * temporary one, installs the fake in a chosen mode and spawns the client on it. The tests then
 * compare what the server received, what the ledger holds, whether the process still exists and
 * which statuses the sessions were sent, for an orderly stop, failed starts, a crash and an
 * oversized frame.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/text.h"
#include "fake_cli/fake_lsp_support.h"
#include "language_services/client.h"
#include "language_services/document_uris.h"
#include "language_services/lsp_fixture.h"
#include "process/login_path.h"
#include "support/ledger_records.h"
#include "support/temp_dir.h"

// The client with a real server process: the scripted language server,
// contained in its own group and recorded in a ledger of the test's own.

namespace ravel::language_services {
namespace {

using namespace std::chrono_literals;
using ravel::test::eventually;
namespace fs = std::filesystem;

using ravel::test::ledger_records;

// Each test keeps its client in a local variable, so the client is destroyed before the runtime
// and the event log it was given.
class ClientProcess : public ::testing::Test {
protected:
    // The variable must be set before a client is spawned, since the tests look for the ledger's
    // records under this directory.
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // The space and the two UTF-8 bytes of ü make the workspace URI need percent-encoding,
        // which the first test checks.
        ws = fs::canonical(dir.path()) / "my ws \xc3\xbc";
        fs::create_directories(ws);
    }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    // The fake is installed before the spawn, and files is kept so that received() can look up
    // what this server was sent. The client starts with session s1 attached, which the counts of
    // statuses rely on.
    ClientResult<LanguageServerClient> start(std::string const& mode, std::string const& name = "lua-language-server") {
        files = ravel::test::install_fake_lsp(dir / "bin", name, mode);
        return LanguageServerClient::spawn(rt.runtime, "lua", ws, ServerCandidate{dir / "bin" / name, {}},
                                           log.events(), "s1", "lua");
    }
    std::vector<Json> received(std::string const& method) { return ravel::test::fake_lsp_messages(files, method); }

    ravel::test::TempDir dir;
    fs::path ws;
    ravel::test::TestRuntime rt;
    ravel::test::EventLog log;
    ravel::test::FakeLspFiles files;
};

TEST_F(ClientProcess, StartsContainedAndRecordedThenStopsInOrder) {
    auto client = start("");
    ASSERT_TRUE(client) << client.error().message();
    pid_t const pid = static_cast<pid_t>(*client->pid());
    // A group id equal to the process id means the server leads a group of its own.
    EXPECT_EQ(::getpgid(pid), pid);

    auto records = ledger_records(dir / "data");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "language_server_group");
    EXPECT_EQ(records[0]["workspacePath"], ws.string());
    EXPECT_TRUE(records[0]["sessionId"].is_null());

    std::string const root_uri = *path_to_file_uri(ws) + "/";
    EXPECT_TRUE(root_uri.ends_with("/my%20ws%20%C3%BC/")) << root_uri;
    auto initialize = received("initialize");
    ASSERT_EQ(initialize.size(), 1u);
    EXPECT_EQ(initialize[0]["id"], 1);
    // The process id and the two URIs depend on the run, so they are left blank here and filled in
    // below.
    Json expected = Json::parse(R"({
        "processId": 0,
        "clientInfo": {"name": "Ravelthorn", "version": "1.35.0"},
        "rootUri": "",
        "workspaceFolders": [{"uri": "", "name": "my ws \u00fc"}],
        "capabilities": {
            "workspace": {"configuration": true, "workspaceFolders": true, "applyEdit": false},
            "textDocument": {
                "publishDiagnostics": {"relatedInformation": true, "versionSupport": true},
                "completion": {"completionItem": {"snippetSupport": true}},
                "hover": {"contentFormat": ["markdown", "plaintext"]},
                "definition": {"linkSupport": true},
                "documentSymbol": {"hierarchicalDocumentSymbolSupport": true}
            },
            "window": {"workDoneProgress": true}
        },
        "initializationOptions": null
    })");
    expected["processId"] = static_cast<std::int64_t>(::getpid());
    expected["rootUri"] = root_uri;
    expected["workspaceFolders"][0]["uri"] = root_uri;
    // Both sides are compared as text, so the order of the keys counts too.
    EXPECT_EQ(dump_json(initialize[0]["params"]), dump_json(expected));
    // A notification has no answer, so the server may note it a little after start() has returned;
    // "initialize" was answered and needs no such wait.
    ASSERT_TRUE(eventually([&] { return received("initialized").size() == 1; }));
    EXPECT_EQ(dump_json(received("initialized")[0]), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");

    // Its PATH is the login-shell PATH.
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
    std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    // Entries in environ end in a zero byte, and matching it too keeps a longer PATH that merely
    // begins alike from passing.
    EXPECT_NE(environment.find(std::string("PATH=") + login_shell_path() + '\0'), std::string::npos);

    EXPECT_TRUE(client->shutdown());
    EXPECT_EQ(received("shutdown").size(), 1u);
    // The stop proved the group gone; the exit monitor that holds the child
    // may reap it a moment later.
    EXPECT_TRUE(eventually([&] { return ravel::test::process_gone(pid); }, 30s));
    EXPECT_TRUE(ledger_records(dir / "data").empty());
    // A stop that was asked for is not reported to the sessions as a failure.
    EXPECT_TRUE(log.statuses().empty());
}

TEST_F(ClientProcess, AFailedStartLeavesNoProcessAndNoRecord) {
    ravel::test::TempDir other;
    auto missing = LanguageServerClient::spawn(rt.runtime, "lua", ws, ServerCandidate{other / "absent", {}},
                                               log.events(), "s1", "lua");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "language server process could not start: No such file or directory (os error 2)");

    struct Case {
        std::string mode;
        std::string error;
    } const cases[] = {
        {"initialize-error", "language server RPC error -32000: boom"},
        {"hang-initialize", "language server request timed out"},
    };
    // The fixture's pool, timers and reaper are shared, with a bound of 300ms so that the server
    // that hangs in "initialize" is given up quickly.
    auto runtime = std::make_shared<ClientRuntime const>(ClientRuntime{rt.pool, rt.timers, rt.runtime->reaper, 300ms});
    for (auto const& c : cases) {
        files = ravel::test::install_fake_lsp(dir / "bin", "lua-language-server", c.mode);
        auto started = LanguageServerClient::spawn(runtime, "lua", ws,
                                                   ServerCandidate{dir / "bin" / "lua-language-server", {}},
                                                   log.events(), "s1", "lua");
        ASSERT_FALSE(started) << c.mode;
        EXPECT_EQ(started.error().message(), c.error);
        auto pids = ravel::test::fake_lsp_pids(files);
        // A recorded pid proves that the fake did run, so the next check shows it was ended and
        // not that it was never started. Neither check waits: the cleanup must be done when spawn
        // returns its error.
        ASSERT_FALSE(pids.empty());
        EXPECT_TRUE(ravel::test::process_gone(pids.back())) << c.mode;
        EXPECT_TRUE(ledger_records(dir / "data").empty()) << c.mode;
    }
    EXPECT_EQ(missing.error().kind(), ClientError::Kind::Spawn);
}

TEST_F(ClientProcess, AServerThatDiesIsReapedAndItsSessionsAreTold) {
    auto client = start("stderr-exit");
    ASSERT_TRUE(client) << client.error().message();
    client->add_session("s2", "lua");
    pid_t const pid = static_cast<pid_t>(*client->pid());
    // One status for s1, attached by start(), and one for s2.
    ASSERT_TRUE(eventually([&] { return log.statuses().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return ledger_records(dir / "data").empty(); }));
    EXPECT_TRUE(ravel::test::process_gone(pid));
    std::this_thread::sleep_for(300ms);  // the monitor's and the reader's notices both passed
    // The list is read again after the pause, so a second notice for the same death would raise
    // the count above two.
    auto statuses = log.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    for (auto const& s : statuses) {
        EXPECT_EQ(s.state, LanguageServiceState::Failed);
        EXPECT_TRUE(s.message && s.message->ends_with(": fatal: boom")) << *s.message;
    }
    EXPECT_FALSE(client->is_open());
}

TEST_F(ClientProcess, AnOversizedFrameClosesTheClient) {
    auto client = start("oversized");
    ASSERT_TRUE(client) << client.error().message();
    pid_t const pid = static_cast<pid_t>(*client->pid());
    ASSERT_TRUE(eventually([&] { return log.statuses().size() == 1; }));
    // With one session there is one status, and its message carries no stderr line after it,
    // unlike the one in the crash test.
    EXPECT_EQ(log.statuses()[0].message, "language server output closed");
    // No stop is asked for here: the client itself must end the process and drop its record.
    EXPECT_TRUE(eventually([&] { return ravel::test::process_gone(pid) && ledger_records(dir / "data").empty(); }));
}

}  // namespace
}  // namespace ravel::language_services
