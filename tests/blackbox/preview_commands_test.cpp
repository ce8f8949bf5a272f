// The dev-server and preview-window commands through the headless
// application: a scripted dev server is started in its own terminal, found on
// its port and stopped; the preview window opens on it, takes the window
// commands and closes with its event.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "blackbox/fake_claude_project.h"
#include "support/harness.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The port is picked by binding to 0, so runs do not collide on a fixed number. The ready line is
// printed after HTTPServer has bound and is listening, so the address answers once it is
// announced, and it is flushed at once. The empty log_message keeps request lines out of the
// terminal.
constexpr char kServer[] = R"(import http.server, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
httpd = http.server.HTTPServer(("127.0.0.1", port), H)
print("ready started server on 127.0.0.1:%d" % port, flush=True)
httpd.serve_forever()
)";

struct PreviewBlackBox : FakeClaudeProjectTest {};

// One instance goes through the whole life of a server and its window. Each command is also tried
// in the state where it has nothing to act on, so the order of the calls is part of the test.
TEST_F(PreviewBlackBox, DevServerAndPreviewWindowThroughEveryCommand) {
    auto o = options();
    o.env["SHELL"] = "/bin/sh";
    Harness h(o);
    std::string const project = repo->path().string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the server is started.
    std::ofstream(repo->path() / "serve.py") << kServer;

    // With no server, the status is null and stopping still succeeds.
    EXPECT_TRUE(h.call("get_dev_server_status", {{"projectPath", project}})["ok"].is_null());
    EXPECT_TRUE(h.call("stop_dev_server", {{"projectPath", project}})["ok"].is_null());

    Json started = h.call("start_dev_server", {{"projectPath", project}, {"devCommand", "/usr/bin/python3 serve.py"}});
    ASSERT_TRUE(started.contains("ok")) << dump_json(started);
    std::string const terminal = started["ok"];
    // A longer wait, as Python has to start and print its line first.
    auto ready = h.wait_for([](Json const& line) { return line.value("event", "") == "dev-server-ready"; }, 30s);
    ASSERT_TRUE(ready) << h.stderr_text();
    EXPECT_EQ((*ready)["payload"]["terminalId"], terminal);
    std::string const url = (*ready)["payload"]["url"];
    Json status = h.call("get_dev_server_status", {{"projectPath", project}})["ok"];
    EXPECT_EQ(status["status"], "detected");
    EXPECT_EQ(status["url"], url);
    EXPECT_EQ(status["terminalId"], terminal);
    EXPECT_TRUE(status["syntheticSessionId"].get<std::string>().starts_with("devserver-"));
    // A second start, even without a command, returns the terminal of the running server instead
    // of opening another.
    EXPECT_EQ(h.call("start_dev_server", {{"projectPath", project}})["ok"], terminal);  // still running

    // Without a window, focusing answers false while refreshing is an error.
    EXPECT_EQ(h.call("focus_preview_window")["ok"], false);
    EXPECT_EQ(h.call("refresh_preview")["err"], "Preview window not open");
    EXPECT_TRUE(
        h.call("open_preview_window", {{"url", url}, {"projectName", "App"}, {"projectPath", project}})["ok"].is_null());
    EXPECT_EQ(h.call("focus_preview_window")["ok"], true);
    // A relative address is refused even though the window already shows a page it could be
    // resolved against.
    EXPECT_EQ(h.call("navigate_preview", {{"url", "about"}})["err"], "relative URL without a base");
    EXPECT_TRUE(h.call("navigate_preview", {{"url", url + "/about"}})["ok"].is_null());
    EXPECT_TRUE(h.call("refresh_preview")["ok"].is_null());
    EXPECT_EQ(dump_json(h.call("get_preview_console_logs")["ok"]), "[]");
    Json shot = h.call("capture_preview_screenshot");
    ASSERT_TRUE(shot.contains("ok")) << dump_json(shot);
    EXPECT_TRUE(fs::exists(shot["ok"].get<std::string>()));
    // The command returns the path of a file it wrote, so the test removes it itself.
    fs::remove(shot["ok"].get<std::string>());

    EXPECT_TRUE(h.call("close_preview_window")["ok"].is_null());
    auto closed = h.wait_for([](Json const& line) { return line.value("event", "") == "preview-window-closed"; });
    ASSERT_TRUE(closed);
    // The payload is the project path itself, not an object.
    EXPECT_EQ((*closed)["payload"], project);
    EXPECT_EQ(h.call("capture_preview_screenshot")["err"], "Preview window not open");

    EXPECT_TRUE(h.call("stop_dev_server", {{"projectPath", project}})["ok"].is_null());
    EXPECT_TRUE(h.call("get_dev_server_status", {{"projectPath", project}})["ok"].is_null());
    // The session id comes from the status saved before the stop, since the current one is null by
    // now. The empty list shows that the server's terminal is gone too.
    EXPECT_EQ(dump_json(h.call("list_terminals", {{"sessionId", status["syntheticSessionId"]}})["ok"]), "[]");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
