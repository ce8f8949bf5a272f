// The language-service commands through the headless application: a live
// session's workspace served by the scripted language server installed on the
// login-shell PATH under a catalogue name; statuses, documents, diagnostics,
// requests with editor URIs, refusals, and the servers' end at session close
// and at exit.
#include <signal.h>

#include <gtest/gtest.h>

#include "blackbox/fake_claude_project.h"
#include "fake_cli/fake_lsp_support.h"
#include "support/harness.h"
#include "support/sync.h"

namespace ravel::test {
namespace {

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH is checked because
// kill also fails for a process that exists but may not be signalled (EPERM). An exited child that
// nobody has waited for still counts as existing, so true means it has been reaped as well.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct LanguageServicesBlackBox : FakeClaudeProjectTest {
    FakeLspFiles lsp;

    // The server is put in place here, before a test builds its Harness, so the application finds
    // it from its first lookup.
    void SetUp() override {
        FakeClaudeProjectTest::SetUp();
        lsp = install_fake_lsp(dir / "home/.local/bin", "lua-language-server", "publish");
    }

    // A refused call is reported with the harness's stderr and gives back an empty object. The
    // check is an EXPECT because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    Json start_session(Harness& h) {
        Json reply = h.call("create_session",
                            {{"projectPath", repo->path().string()}, {"isolation", "worktree"}, {"name", "Lua"}});
        EXPECT_TRUE(reply.contains("ok")) << dump_json(reply) << h.stderr_text();
        return reply.value("ok", Json::object());
    }
};

TEST_F(LanguageServicesBlackBox, ServesAnEditorThroughEveryCommand) {
    Harness h(options());
    Json const session = start_session(h);
    std::string const id = session["id"];
    std::filesystem::path const checkout = session["worktree_path"].get<std::string>();
    write_text(checkout / "src" / "main.lua", "print(1)\n");
    // The statuses below are compared as whole text, so the path must be spelled as the
    // application reports it, with links resolved. canonical needs the folder to exist, which it
    // does once the session has its worktree.
    std::string const workspace = std::filesystem::canonical(checkout).string();

    Json status = h.call("language_service_status", {{"sessionId", id}, {"languageId", "lua"}});
    // Comparing the dumped text pins the set of keys and their order as well as the values. An
    // installed server that has not been started yet is reported as "stopped".
    EXPECT_EQ(dump_json(status["ok"]), R"({"sessionId":")" + id + R"(","languageId":"lua","serverId":"lua","workspacePath":")" +
                                           workspace + R"(","state":"stopped","message":"Installed; starts when semantic features are used"})");
    // A language without a server is an ordinary answer under "ok", with state "unavailable" and
    // no serverId key, not an error.
    Json none = h.call("language_service_status", {{"sessionId", id}, {"languageId", "cobol"}});
    EXPECT_EQ(dump_json(none["ok"]), R"({"sessionId":")" + id + R"(","languageId":"cobol","workspacePath":")" + workspace +
                                         R"(","state":"unavailable","message":"No language server is configured for this language"})");

    // This record is reused: the change below raises its version to 2, and the last open of the
    // test sends it again in that form.
    Json document = {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"}, {"version", 1}, {"text", "print(1)\n"}};
    Json opened = h.call("language_service_open_document", {{"request", document}});
    ASSERT_TRUE(opened.contains("ok")) << dump_json(opened);
    EXPECT_EQ(opened["ok"]["state"], "running");
    auto statuses = h.events("language-service-status");
    // Exactly two events, in this order; the size is asserted first because the lines below index
    // into the list.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["payload"]["state"], "starting");
    EXPECT_EQ(statuses[1]["payload"]["state"], "running");

    // The server publishes diagnostics for what it was sent.
    auto published = h.wait_for([](Json const& line) { return line.value("event", "") == "language-service-diagnostics"; });
    ASSERT_TRUE(published);
    EXPECT_EQ((*published)["payload"]["uri"], "ravelthorn-file://" + id + "/file/src/main.lua");
    // Asked only after the event above has arrived, since the server publishes in its own time. A
    // file that was never opened, such as src/other.lua below, answers null instead of an empty
    // list.
    Json diagnostics = h.call("language_service_diagnostics",
                              {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"}});
    ASSERT_TRUE(diagnostics.contains("ok")) << dump_json(diagnostics);
    EXPECT_EQ(diagnostics["ok"]["diagnostics"].size(), 1u);
    EXPECT_EQ(diagnostics["ok"]["relativePath"], "src/main.lua");
    EXPECT_TRUE(h.call("language_service_diagnostics",
                       {{"sessionId", id}, {"relativePath", "src/other.lua"}, {"languageId", "lua"}})["ok"]
                    .is_null());

    document["version"] = 2;
    document["text"] = "print(2)\n";
    EXPECT_EQ(h.call("language_service_change_document", {{"request", document}})["ok"]["state"], "running");

    // The params carry only a position. The textDocument in the result must therefore have been
    // added from relativePath, and its URI comes back in the editor's form, not as a file path in
    // the checkout. The position passes through unchanged.
    Json hover = h.call("language_service_request",
                        {{"request",
                          {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"},
                           {"requestToken", "hover-1"}, {"method", "textDocument/hover"},
                           {"params", {{"position", {{"line", 0}, {"character", 1}}}}}}}});
    ASSERT_TRUE(hover.contains("ok")) << dump_json(hover);
    EXPECT_EQ(hover["ok"]["status"]["state"], "running");
    EXPECT_EQ(hover["ok"]["result"]["params"]["textDocument"]["uri"], "ravelthorn-file://" + id + "/file/src/main.lua");
    EXPECT_EQ(hover["ok"]["result"]["params"]["position"]["character"], 1);
    // The hover has already been answered, so its token names no running request; cancelling it
    // answers false, not an error.
    EXPECT_EQ(h.call("language_service_cancel", {{"request", {{"sessionId", id}, {"requestToken", "hover-1"}}}})["ok"],
              false);

    // Refusals: the reader's, the checks', the allow-list's, confinement.
    struct Refusal {
        std::string cmd;
        Json args;
        std::string error;
    } const refusals[] = {
        {"language_service_open_document",
         {{"request", {{"sessionId", id}, {"relativePath", "a.lua"}, {"languageId", "lua"}, {"version", 1}}}},
         "invalid args `request` for command `language_service_open_document`: missing field `text`"},
        {"language_service_status", {{"sessionId", id}, {"languageId", "lu a"}}, "Language id is invalid"},
        {"language_service_status", {{"sessionId", "  "}, {"languageId", "lua"}}, "Session id is required"},
        {"language_service_status", {{"sessionId", "nobody"}, {"languageId", "lua"}}, "Session not found"},
        {"language_service_request",
         {{"request", {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"}, {"requestToken", "t"},
                       {"method", "textDocument/didOpen"}}}},
         "Language service method is not allowed: textDocument/didOpen"},
        {"language_service_request",
         {{"request", {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"}, {"requestToken", " "},
                       {"method", "textDocument/hover"}}}},
         "Language service request token is invalid"},
        {"language_service_request",
         {{"request", {{"sessionId", id}, {"relativePath", "src/main.lua"}, {"languageId", "lua"}, {"requestToken", "t"},
                       {"method", "textDocument/definition"}, {"params", {{"textDocument", {{"uri", "file:///etc/hosts"}}}}}}}},
         "Language service URI points outside the session workspace"},
        {"language_service_close_document",
         {{"request", {{"sessionId", id}, {"relativePath", "../x.lua"}, {"languageId", "lua"}}}},
         "Document path escapes the session workspace"},
        {"language_service_cancel", {{"request", {{"sessionId", ""}, {"requestToken", "t"}}}},
         "Language service cancellation request is invalid"},
        {"language_service_shutdown_session", {{"sessionId", " "}}, "Session id is required"},
    };
    // An accepted call has no "err", so it yields null and fails the comparison under its
    // command's name; the remaining rows still run.
    for (auto const& r : refusals) EXPECT_EQ(h.call(r.cmd, r.args).value("err", Json()), r.error) << r.cmd;

    // The array form of a request record.
    Json closed = h.call("language_service_close_document", {{"request", Json::array({id, "src/main.lua", "lua"})}});
    // The array gives the fields by position: session id, relative path, language id. This was the
    // only open document, so closing it also stops the server.
    ASSERT_TRUE(closed.contains("ok")) << dump_json(closed);
    EXPECT_EQ(closed["ok"]["state"], "stopped");
    EXPECT_EQ(closed["ok"]["message"], "Stopped after the final document closed");
    auto pids = fake_lsp_pids(lsp);
    // One pid shows that the open, the change and the requests were all served by the same
    // process.
    ASSERT_EQ(pids.size(), 1u);
    // Reaped by the application's child reaper, which may run just after the answer.
    EXPECT_TRUE(eventually([&] { return pid_gone(pids[0]); }));
    // With no server left to stop, the shutdown still succeeds and answers null.
    EXPECT_TRUE(h.call("language_service_shutdown_session", {{"sessionId", id}})["ok"].is_null());

    // A server running at exit is stopped with the application.
    ASSERT_EQ(h.call("language_service_open_document", {{"request", document}})["ok"]["state"], "running");
    pids = fake_lsp_pids(lsp);
    // The list keeps servers that have ended, so the new one is the second entry.
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(h.close_and_wait(), 0);
    // Checked at once, without waiting: the server must be gone by the time the application has
    // exited.
    EXPECT_TRUE(pid_gone(pids[1]));
}

// The document is left open and the harness keeps running during the check, so neither a final
// close nor the exit can be what ended the server.
TEST_F(LanguageServicesBlackBox, ClosingTheSessionStopsItsServers) {
    Harness h(options());
    Json const session = start_session(h);
    std::string const id = session["id"];
    std::filesystem::path const checkout = session["worktree_path"].get<std::string>();
    write_text(checkout / "a.lua", "x\n");
    Json document = {{"sessionId", id}, {"relativePath", "a.lua"}, {"languageId", "lua"}, {"version", 1}, {"text", "x\n"}};
    ASSERT_EQ(h.call("language_service_open_document", {{"request", document}})["ok"]["state"], "running");
    auto pids = fake_lsp_pids(lsp);
    // The pid is taken while the server runs, so its later absence means that it ended, not that
    // it never started.
    ASSERT_EQ(pids.size(), 1u);
    Json closed = h.call("close_session", {{"sessionId", id}});
    ASSERT_TRUE(closed.contains("ok")) << dump_json(closed);
    EXPECT_TRUE(eventually([&] { return pid_gone(pids[0]); }));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
