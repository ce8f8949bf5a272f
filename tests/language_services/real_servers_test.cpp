/*
 * Drives two real language servers end to end in a temporary workspace, each on a source with a
 * deliberate mistake. The clangd test goes through LanguageServiceManager, while the JSON test
 * spawns a LanguageServerClient itself. Both wait on the EventLog for diagnostics, since these
 * arrive apart from the answer to the open, then send requests and stop the server. Published URIs
 * are expected as ravelthorn-file, not as the file URIs that were sent.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "language_services/catalog.h"
#include "language_services/document_uris.h"
#include "language_services/language_service_manager.h"
#include "language_services/lsp_fixture.h"
#include "process/login_path.h"
#include "support/real_claude_cli.h"
#include "support/temp_dir.h"

// Real language servers (skipped when absent): Debian's clangd on the
// login-shell PATH, and the JSON server of vscode-langservers-extracted as the
// install step (scripts/realcli-install.sh) pins it.

namespace ravel::language_services {
namespace {

using namespace std::chrono_literals;
using ravel::test::eventually;
namespace fs = std::filesystem;

TEST(RealServers, ClangdDiagnosesHoversAndStops) {
    ServerFamily const* clang = family_for_language("cpp");
    ASSERT_NE(clang, nullptr);
    if (!discover(*clang, "/")) GTEST_SKIP() << "clangd is not on the login-shell PATH";

    // Declared ahead of the runtime and the manager, so it is destroyed after both.
    ravel::test::TempDir dir;
    ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    // Symlinks are resolved here, so a server that resolves them itself still names the same path.
    fs::path const ws = fs::canonical(dir.path()) / "project";
    fs::create_directories(ws);
    // add(1) lacks its second argument, which gives an error to publish, while the name add can
    // still be hovered and looked up.
    std::string const text = "int add(int a, int b) { return a + b; }\nint main() { return add(1); }\n";
    std::ofstream(ws / "main.cpp") << text;

    ravel::test::TestRuntime rt;
    ravel::test::EventLog log;
    {
        // The inner block ends the manager before the data folder's variable is unset, and while
        // the runtime and the log still exist.
        LanguageServiceManager manager(rt.runtime);
        WorkspaceContext const context{"s1", ws, ws.string()};
        std::string const uri = *path_to_file_uri(ws / "main.cpp");
        auto opened = manager.open_document(log.events(), context, "cpp", uri, 1, text);
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_EQ(opened->state, LanguageServiceState::Running) << opened->message.value_or("");

        // The call with a missing argument is diagnosed.
        ASSERT_TRUE(eventually([&] { return !log.diagnostics().empty() && !log.diagnostics().back().diagnostics.empty(); },
                               30s));
        // Copied out, so both checks look at one publication even if another arrives between them.
        auto const published = log.diagnostics().back();
        EXPECT_EQ(published.uri, "ravelthorn-file://s1/file/main.cpp");
        EXPECT_EQ(published.server_id, "clang");

        Json params = Json::object();
        params["textDocument"] = Json{{"uri", uri}};
        params["position"] = Json{{"line", 1}, {"character", 21}};
        auto hover = manager.request(log.events(), context, "cpp", "h", "textDocument/hover", params, std::nullopt);
        ASSERT_TRUE(hover) << hover.error();
        EXPECT_NE(dump_json(*hover->result).find("add"), std::string::npos) << dump_json(*hover->result);

        params["position"] = Json{{"line", 1}, {"character", 21}};
        auto definition =
            manager.request(log.events(), context, "cpp", "d", "textDocument/definition", params, std::nullopt);
        ASSERT_TRUE(definition) << definition.error();
        // URIs nested in a result must be translated too, not only those of published diagnostics.
        EXPECT_NE(dump_json(*definition->result).find("ravelthorn-file://s1/file/main.cpp"), std::string::npos)
            << dump_json(*definition->result);

        // main.cpp is the only open document, so closing it also stops the server, as the message
        // shows.
        auto closed = manager.close_document(context, "cpp", uri);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->message, "Stopped after the final document closed");
        // Must succeed even though the server has already stopped.
        ASSERT_TRUE(manager.shutdown_workspace(rt.pool, ws));
    }
    ::unsetenv("RAVELTHORN_APP_DATA_DIR");
}

TEST(RealServers, TheJsonServerDiagnosesAndListsSymbols) {
    // The pinned version is part of the cache folder's name, so an install of another version is
    // not picked up.
    std::string const version =
        ravel::test::pinned_realcli_version("tests/realcli/langservers/package.json", "vscode-langservers-extracted");
    auto install = ravel::test::read_real_cli_install(ravel::test::real_cli_cache_root() / ("langservers-" + version),
                                                      "vscode-json-language-server", version,
                                                      "vscode-json-language-server");
    // A failure is checked before the missing binary: it fails the test, where a mere absence only
    // skips it.
    if (!install.failure.empty()) FAIL() << install.failure;
    if (!install.binary) GTEST_SKIP() << install.skip_reason;

    ravel::test::TempDir dir;
    ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    fs::path const ws = fs::canonical(dir.path());
    // The list is never closed and ends in a comma, so the text is invalid JSON, yet the name
    // property before it is intact.
    std::string const text = "{\n  \"name\": \"demo\",\n  \"list\": [1, 2,\n}\n";
    std::ofstream(ws / "data.json") << text;
    std::string const uri = *path_to_file_uri(ws / "data.json");

    ravel::test::TestRuntime rt;
    ravel::test::EventLog log;
    auto client = LanguageServerClient::spawn(rt.runtime, "json", ws, ServerCandidate{*install.binary, {"--stdio"}},
                                              log.events(), "s1", "json");
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->open_document("s1", uri, "json", 1, text));
    ASSERT_TRUE(eventually([&] { return !log.diagnostics().empty() && !log.diagnostics().back().diagnostics.empty(); },
                           30s));
    EXPECT_EQ(log.diagnostics().back().uri, "ravelthorn-file://s1/file/data.json");

    // The outline must still hold the name property although the document does not parse cleanly.
    auto symbols = client->request_with_timeout(
        "textDocument/documentSymbol", Json{{"textDocument", Json{{"uri", uri}}}}, kEditorRequestTimeLimit);
    ASSERT_TRUE(symbols) << symbols.error().message();
    EXPECT_NE(dump_json(*symbols).find("name"), std::string::npos) << dump_json(*symbols);
    // Taken before the shutdown, because the check that the process is gone needs it afterwards.
    pid_t const pid = static_cast<pid_t>(*client->pid());
    EXPECT_TRUE(client->shutdown());
    EXPECT_TRUE(ravel::test::process_gone(pid));
    ::unsetenv("RAVELTHORN_APP_DATA_DIR");
}

}  // namespace
}  // namespace ravel::language_services
