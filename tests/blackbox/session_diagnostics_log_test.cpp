// A stuck session's diagnostics through the headless application: the log's
// tail is read only from the application's own log. The log moved aside
// while the application runs and something else put at its name (a pipe no
// one writes to, a link to a file outside or a second name of one, a folder,
// another user's file):
// the command answers at once with the warning and no lines, and nothing the
// stranger names is read into it.
#include <fcntl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "blackbox/fake_claude_project.h"
#include "core/app_info.h"
#include "core/unique_fd.h"
#include "support/harness.h"
#include "support/file_strangers.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

TEST_F(FakeClaudeProjectTest, SessionDiagnosticsReadNoLogThatIsNotTheApplicationsOwn) {
    fs::path const logs = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs";
    fs::path const log = logs / "ravelthorn.log";
    fs::path const outside = dir / "outside.log";
    write_text(outside, "password=hunter2\nthe user's own line\n");

    Harness h(options());
    Json const started = h.call("create_session", {{"projectPath", repo->path().string()}, {"isolation", "shared"}});
    ASSERT_TRUE(started.contains("ok")) << dump_json(started) << h.stderr_text();
    std::string const id = started["ok"]["id"];
    // The log the application writes to is moved aside, as a user may move it.
    fs::rename(log, logs / "ravelthorn.log.kept");
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log);
        if (!c.plant(log, outside)) continue;
        Json diagnostics;
        try {
            diagnostics = h.call("collect_session_diagnostics", {{"sessionId", id}}, std::chrono::seconds(20));
        } catch (std::exception const& e) {
            ADD_FAILURE() << "the diagnostics wait at the log's name: " << e.what();
            // A writer that comes and goes lets a read waiting at the pipe end.
            UniqueFd writer(::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            continue;
        }
        ASSERT_TRUE(diagnostics.contains("ok")) << dump_json(diagnostics);
        if (is_second_name(c)) {  // a hard-link copy of the folder: read as it is
            EXPECT_EQ(diagnostics["ok"]["collectionWarnings"], Json::array()) << dump_json(diagnostics);
            continue;
        }
        EXPECT_EQ(diagnostics["ok"]["logTail"], Json::array()) << dump_json(diagnostics);
        EXPECT_EQ(diagnostics["ok"]["collectionWarnings"],
                  Json::array({"The app log could not be read (IO error: " + log.string() + " " + c.why + ")."}));
    }
    fs::remove_all(log);
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
}

}  // namespace
}  // namespace ravel::test
