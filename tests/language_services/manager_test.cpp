#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_cli/fake_lsp_support.h"
#include "language_services/document_uris.h"
#include "language_services/language_service_manager.h"
#include "language_services/lsp_fixture.h"
#include "process/login_path.h"
#include "support/temp_dir.h"

// The manager with the scripted server on the login-shell PATH under the
// catalogue's names.

namespace ravel::language_services {
namespace {

using namespace std::chrono_literals;
using ravel::test::eventually;
namespace fs = std::filesystem;

// One folder on this process's login-shell PATH for the whole run (the PATH
// is computed once per process); each test writes its scripts into it.
fs::path fake_server_dir() {
    static fs::path const dir = [] {
        fs::path d = fs::temp_directory_path() / ("ravel-lsp-bin-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::string path = d.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        refresh_login_shell_path();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("ravel-lsp-bin-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        root = fs::canonical(dir.path());
        ws = root / "ws";
        fs::create_directories(ws / "src");
        std::ofstream(ws / "src" / "a.lua") << "x\n";
        std::ofstream(ws / "src" / "b.lua") << "y\n";
        std::error_code ec;
        fs::remove(fake_server_dir() / "lua-language-server.log", ec);
        fs::remove(fake_server_dir() / "lua-language-server.pids", ec);
        serve("");
    }
    void TearDown() override {
        manager.shutdown_all();
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

    // The lua family's server from now on, with a mode.
    void serve(std::string const& mode) {
        files = ravel::test::install_fake_lsp(fake_server_dir(), "lua-language-server", mode);
    }
    WorkspaceContext context(std::string const& session, fs::path const& workspace) {
        return WorkspaceContext{session, fs::canonical(workspace), fs::canonical(workspace).string()};
    }
    std::string uri(std::string const& rel) { return *path_to_file_uri(ws / rel); }
    std::vector<Json> received(std::string const& method) { return ravel::test::fake_lsp_messages(files, method); }
    std::vector<pid_t> pids() { return ravel::test::fake_lsp_pids(files); }
    std::size_t statuses_with(LanguageServiceState state) {
        std::size_t n = 0;
        for (auto const& s : log.statuses()) n += s.state == state;
        return n;
    }

    ravel::test::TempDir dir;
    fs::path root;
    fs::path ws;
    ravel::test::TestRuntime rt;
    ravel::test::EventLog log;
    ravel::test::FakeLspFiles files;
    LanguageServiceManager manager{rt.runtime};
};

TEST_F(Manager, SharesOneServerPerWorkspaceAndFamily) {
    fs::create_directory_symlink(ws, root / "link");
    // Two simultaneous first requests start one server.
    EnsureClient first, second;
    std::thread other([&] { second = manager.ensure_client(context("s2", root / "link"), "lua", log.events()); });
    first = manager.ensure_client(context("s1", ws), "lua", log.events());
    other.join();
    ASSERT_TRUE(first.client && second.client) << *first.status.message;
    EXPECT_TRUE(first.client->same_client(*second.client));
    EXPECT_EQ(pids().size(), 1u);
    EXPECT_EQ(statuses_with(LanguageServiceState::Starting), 1u);
    EXPECT_EQ(statuses_with(LanguageServiceState::Running), 1u);
    EXPECT_EQ(second.status.state, LanguageServiceState::Running);
    EXPECT_EQ(first.client->inner().sessions.with([](auto& s) { return s.size(); }), 2u);

    // Another language of the same family uses the same server.
    auto luau = manager.ensure_client(context("s3", ws), "lua", log.events());
    EXPECT_TRUE(luau.client->same_client(*first.client));
}

TEST_F(Manager, RunsAtMostFourServers) {
    std::vector<LanguageServerClient> running;
    for (int i = 0; i < 4; ++i) {
        fs::create_directories(root / ("w" + std::to_string(i)));
        auto ensured = manager.ensure_client(context("s", root / ("w" + std::to_string(i))), "lua", log.events());
        ASSERT_TRUE(ensured.client) << *ensured.status.message;
        running.push_back(*ensured.client);
    }
    fs::create_directories(root / "w4");
    auto refused = manager.ensure_client(context("s", root / "w4"), "lua", log.events());
    EXPECT_FALSE(refused.client);
    EXPECT_EQ(refused.status.message, "The four-process language-server limit is already in use");
    EXPECT_EQ(refused.status.server_id, "lua");
    EXPECT_EQ(log.statuses().back().message, refused.status.message);
    EXPECT_EQ(statuses_with(LanguageServiceState::Unavailable), 1u);

    // A server that died frees its slot.
    ::kill(static_cast<pid_t>(*running[0].pid()), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !running[0].is_open(); }));
    auto started = manager.ensure_client(context("s", root / "w4"), "lua", log.events());
    EXPECT_TRUE(started.client) << *started.status.message;
}

TEST_F(Manager, SaysWhyNoServerRuns) {
    auto ctx = context("s1", ws);
    auto none = manager.ensure_client(ctx, "no-such-language", log.events());
    EXPECT_EQ(none.status.message, "No language server is configured for this language");
    EXPECT_EQ(none.status.server_id, std::nullopt);
    EXPECT_EQ(none.status.workspace_path, ws.string());
    EXPECT_TRUE(log.statuses().empty());

    // "hcl" is served by terraform-ls, which is nowhere on the PATH.
    auto missing = manager.ensure_client(ctx, "hcl", log.events());
    EXPECT_EQ(missing.status.message, "No supported language-server executable was found on PATH");
    EXPECT_EQ(missing.status.server_id, "terraform");
    EXPECT_EQ(log.statuses().size(), 2u);  // starting, then unavailable
    EXPECT_EQ(manager.status(ctx, "hcl").message, "No supported language-server executable was found on PATH");

    serve("initialize-error");
    EXPECT_EQ(manager.status(ctx, "lua").message, "Installed; starts when semantic features are used");
    auto failed = manager.ensure_client(ctx, "lua", log.events());
    EXPECT_EQ(failed.status.state, LanguageServiceState::Failed);
    EXPECT_EQ(failed.status.message, "language server RPC error -32000: boom");
    // The next request starts from scratch.
    serve("");
    auto started = manager.ensure_client(ctx, "lua", log.events());
    ASSERT_TRUE(started.client);
    EXPECT_EQ(manager.status(ctx, "lua").state, LanguageServiceState::Running);

    manager.shutdown_all();
    for (std::string language : {"lua", "no-such-language"})
        EXPECT_EQ(manager.ensure_client(ctx, language, log.events()).status.message,
                  "Language services are shutting down");
}

TEST_F(Manager, TheLastDocumentCloseStopsTheServer) {
    serve("publish");
    auto s1 = context("s1", ws), s2 = context("s2", ws);
    EXPECT_EQ(manager.close_document(s1, "lua", uri("src/a.lua"))->state, LanguageServiceState::Stopped);
    EXPECT_EQ(manager.close_document(s1, "lua", uri("src/a.lua"))->message, std::nullopt);

    ASSERT_EQ(manager.open_document(log.events(), s1, "lua", uri("src/a.lua"), 1, "x")->state,
              LanguageServiceState::Running);
    ASSERT_TRUE(manager.open_document(log.events(), s2, "lua", uri("src/a.lua"), 1, "x"));
    ASSERT_TRUE(eventually([&] { return manager.diagnostics(s2, "lua", uri("src/a.lua")).has_value(); }));
    auto diagnostics = *manager.diagnostics(s2, "lua", uri("src/a.lua"));
    EXPECT_EQ(diagnostics.session_id, "s2");
    EXPECT_EQ(diagnostics.uri, "ravelthorn-file://s2/file/src/a.lua");
    EXPECT_EQ(diagnostics.relative_path, "src/a.lua");
    EXPECT_EQ(manager.diagnostics(s2, "lua", uri("src/b.lua")), std::nullopt);

    pid_t const pid = pids().back();
    auto first_close = manager.close_document(s1, "lua", uri("src/a.lua"));
    EXPECT_EQ(first_close->state, LanguageServiceState::Running);
    EXPECT_TRUE(received("textDocument/didClose").empty());
    auto last_close = manager.close_document(s2, "lua", uri("src/a.lua"));
    EXPECT_EQ(last_close->state, LanguageServiceState::Stopped);
    EXPECT_EQ(last_close->message, "Stopped after the final document closed");
    EXPECT_TRUE(ravel::test::process_gone(pid));
    EXPECT_EQ(received("textDocument/didClose").size(), 1u);  // logged before it answered "shutdown"
    EXPECT_EQ(manager.status(s1, "lua").state, LanguageServiceState::Stopped);
}

TEST_F(Manager, RequestsAnswerWithEditorUrisAndStopAnIdleServer) {
    auto s1 = context("s1", ws);
    ASSERT_TRUE(manager.open_document(log.events(), s1, "lua", uri("src/a.lua"), 1, "x"));
    Json params = Json::object();
    params["textDocument"] = Json{{"uri", uri("src/a.lua")}};
    auto answered = manager.request(log.events(), s1, "lua", "t1", "textDocument/hover", params, std::nullopt);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status.state, LanguageServiceState::Running);
    EXPECT_EQ(answered->result->at("params").at("textDocument").at("uri"), "ravelthorn-file://s1/file/src/a.lua");
    EXPECT_EQ(manager.active_request_count(), 0u);

    // The last request of a server without documents stops it.
    ASSERT_TRUE(manager.close_document(s1, "lua", uri("src/a.lua")));
    std::size_t const events_before = log.statuses().size();
    pid_t const before = pids().back();
    auto last = manager.request(log.events(), s1, "lua", "t2", "workspace/symbol", Json{{"query", "x"}}, std::nullopt);
    ASSERT_TRUE(last) << last.error();
    EXPECT_NE(pids().back(), before);
    EXPECT_EQ(last->status.state, LanguageServiceState::Stopped);
    EXPECT_EQ(last->status.message, "Stopped because no documents or requests remain");
    EXPECT_EQ(log.statuses().back().message, "Stopped because no documents or requests remain");
    EXPECT_EQ(log.statuses().size(), events_before + 3);  // starting, running, stopped
    EXPECT_TRUE(ravel::test::process_gone(pids().back()));
}

TEST_F(Manager, CancelsByTokenAndReleasesTheWorkspaceLockWhileWaiting) {
    serve("never-answer");
    auto s1 = context("s1", ws);
    ASSERT_TRUE(manager.open_document(log.events(), s1, "lua", uri("src/a.lua"), 1, "x"));
    auto lifecycle = std::make_shared<HandoffMutex>();
    std::expected<SemanticResponse, std::string> first, replaced;
    std::thread waiting([&] {
        worktree::WorktreeLifecycleGuard guard{{}, lifecycle, lifecycle->lock()};
        first = manager.request(log.events(), s1, "lua", " t ", "textDocument/hover", nullptr, std::move(guard));
    });
    ASSERT_TRUE(eventually([&] { return manager.active_request_count() == 1; }));
    // The wait holds no worktree lock.
    EXPECT_TRUE(eventually([&] { return lifecycle->try_lock().owns_lock(); }));

    // A newer request under the same token replaces (cancels) the first.
    std::thread newer([&] {
        replaced = manager.request(log.events(), s1, "lua", " t ", "textDocument/hover", nullptr, std::nullopt);
    });
    waiting.join();
    EXPECT_EQ(first.error(), "Language service request cancelled");
    ASSERT_TRUE(eventually([&] { return manager.active_request_count() == 1; }));
    EXPECT_EQ(*manager.cancel("s1", "t"), false);  // the token is used untrimmed
    EXPECT_EQ(*manager.cancel("s1", " t "), true);
    newer.join();
    EXPECT_EQ(replaced.error(), "Language service request cancelled");
    EXPECT_EQ(*manager.cancel("s1", " t "), false);
    EXPECT_EQ(manager.cancel("s1", "  ").error(), "Language service cancellation request is invalid");
    EXPECT_TRUE(eventually([&] { return received("$/cancelRequest").size() >= 2; }));
}

TEST_F(Manager, ASessionShutdownClosesOnlyWhatItAloneHeld) {
    auto s1 = context("s1", ws), s2 = context("s2", ws);
    ASSERT_TRUE(manager.open_document(log.events(), s1, "lua", uri("src/a.lua"), 1, "x"));
    ASSERT_TRUE(manager.open_document(log.events(), s1, "lua", uri("src/b.lua"), 1, "y"));
    ASSERT_TRUE(manager.open_document(log.events(), s2, "lua", uri("src/b.lua"), 1, "y"));
    pid_t const pid = pids().back();

    manager.shutdown_session("s1");
    ASSERT_TRUE(eventually([&] { return received("textDocument/didClose").size() == 1; }));
    auto closed = received("textDocument/didClose");
    EXPECT_EQ(closed[0]["params"]["textDocument"]["uri"], uri("src/a.lua"));
    EXPECT_FALSE(ravel::test::process_gone(pid));
    EXPECT_EQ(manager.status(s2, "lua").state, LanguageServiceState::Running);

    manager.shutdown_session("s2");
    EXPECT_TRUE(ravel::test::process_gone(pid));
    EXPECT_EQ(manager.status(s2, "lua").state, LanguageServiceState::Stopped);
}

TEST_F(Manager, AWorkspaceShutdownStopsItsServersAndProvesThemGone) {
    auto s1 = context("s1", ws);
    ASSERT_TRUE(manager.open_document(log.events(), s1, "lua", uri("src/a.lua"), 1, "x"));
    fs::create_directories(root / "elsewhere");
    ASSERT_TRUE(manager.ensure_client(context("s2", root / "elsewhere"), "lua", log.events()).client);
    pid_t const inside = pids()[0], outside = pids()[1];

    ASSERT_TRUE(manager.shutdown_workspace(rt.pool, ws));
    EXPECT_TRUE(ravel::test::process_gone(inside));
    EXPECT_FALSE(ravel::test::process_gone(outside));
    EXPECT_EQ(manager.status(s1, "lua").state, LanguageServiceState::Stopped);

    auto unresolved = manager.shutdown_workspace(rt.pool, "relative/checkout");
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().starts_with("Cannot resolve language-service checkout: ")) << unresolved.error();

    manager.shutdown_all();
    EXPECT_TRUE(ravel::test::process_gone(outside));
}

}  // namespace
}  // namespace ravel::language_services
