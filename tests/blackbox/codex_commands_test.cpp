#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct CodexCommandsTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path codex_home = dir / "codex-home";
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"CODEX_HOME", codex_home.string()}}};
    }
};

TEST_F(CodexCommandsTest, ConfigTomlIsCreatedOnceAndSessionsAreLookedUp) {
    Harness h(options());
    auto opened = h.call("codex_open_config_toml");
    EXPECT_TRUE(opened.contains("ok")) << dump_json(opened);
    EXPECT_EQ(read_text(codex_home / "config.toml"), "# Codex configuration\n");
    write_text(codex_home / "config.toml", "model = \"o\"\n");
    EXPECT_TRUE(h.call("codex_open_config_toml").contains("ok"));
    EXPECT_EQ(read_text(codex_home / "config.toml"), "model = \"o\"\n");

    for (char const* cmd : {"codex_logout", "codex_account", "codex_reload_mcp", "codex_list_mcp_status", "codex_login"}) {
        SCOPED_TRACE(cmd);
        auto answer = h.call(cmd, Json{{"sessionId", "no-such-session"}});
        EXPECT_EQ(answer["err"], "Session not found: no-such-session");
    }
    auto write = h.call("codex_write_config_value",
                        Json{{"sessionId", "s"}, {"keyPath", "model"}, {"value", "x"}, {"mergeStrategy", "replace"}});
    EXPECT_EQ(write["err"], "Session not found: s");
    auto missing = h.call("codex_read_config", Json{{"sessionId", "s"}});
    EXPECT_TRUE(missing["err"].get<std::string>().starts_with("invalid args `includeLayers` for command `codex_read_config`"))
        << dump_json(missing);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
