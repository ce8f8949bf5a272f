/*
 * Checks the menu bar as plain data and then the handler that receives menu ids. The first test
 * builds the bar and picks entries out by position, so a moved or inserted item shows up as a
 * failure. The second runs a headless shell whose output goes into a pipe, sends it several ids
 * and compares all the bytes that came out.
 */
#include "shell/app_menu.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/headless_shell.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

std::vector<std::string> labels(std::vector<MenuItem> const& items) {
    std::vector<std::string> out;
    for (auto const& i : items) out.push_back(i.label);
    return out;
}

TEST(AppMenu, TheStandardArrangementWithTheTwoOwnItems) {
    auto bar = build_app_menu();
    EXPECT_EQ(labels(bar), (std::vector<std::string>{"Ravelthorn", "File", "Edit", "View", "Window", "Help"}));

    auto const& app = bar[0].children;
    // The indexed checks below reach up to app[10], so a wrong size has to end the test here.
    ASSERT_EQ(app.size(), 11u);
    EXPECT_EQ(app[0].role, MenuRole::About);
    EXPECT_EQ(app[0].label, "About Ravelthorn");
    ASSERT_TRUE(app[0].about);
    EXPECT_EQ(app[0].about->version, "1.35.0");
    EXPECT_EQ(app[0].about->authors, std::vector<std::string>{"Ravelthorn"});
    EXPECT_EQ(app[0].about->comments,
              "A native desktop workspace for the Claude Code, OpenAI Codex, OpenCode, and Grok Build CLIs.");
    EXPECT_EQ(app[2].id, "check_for_updates");
    EXPECT_EQ(app[2].label, "Check for Updates...");
    EXPECT_TRUE(app[2].enabled);
    EXPECT_TRUE(app[2].accelerator.empty());
    EXPECT_EQ(app[10].role, MenuRole::Quit);

    std::vector<MenuRole> edit;
    for (auto const& i : bar[2].children) edit.push_back(i.role);
    EXPECT_EQ(edit, (std::vector<MenuRole>{MenuRole::Undo, MenuRole::Redo, MenuRole::None, MenuRole::Cut,
                                           MenuRole::Copy, MenuRole::Paste, MenuRole::SelectAll}));
    ASSERT_EQ(bar[5].children.size(), 1u);
    EXPECT_EQ(bar[5].children[0].id, "help_website");
    EXPECT_EQ(bar[5].children[0].label, "Ravelthorn Help");
}

TEST(AppMenu, OnlyTheUpdateItemEmits) {
    test::TempDir dir;
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    {
        HeadlessShell shell(in, pipe_fds[1], dir.path().string(), dir.path().string());
        // "Check_for_updates" differs from the last id only in its capital letter, and it must
        // emit nothing: ids match exactly.
        for (char const* id : {"help_website", "Check_for_updates", "", "unknown", "check_for_updates"})
            handle_menu_event(shell, id);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // The read returns 0 only when no write end is left open, so closing pipe_fds[1] has to come
    // first; otherwise this loop would block for good.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::close(in);
    EXPECT_EQ(out, "{\"event\":\"open-update-modal\",\"payload\":null}\n");
}

}  // namespace
}  // namespace ravel
