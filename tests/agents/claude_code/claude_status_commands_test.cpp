// The two status commands through the headless application.
#include <gtest/gtest.h>

#include "support/fake_npm_registry.h"
#include "fake_cli/fake_cli_support.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(ClaudeStatusCommands, CheckAndOverrideThroughTheApplication) {
    TempDir dir;
    FakeNpmRegistry registry;
    install_fake_claude(dir / "home/.local/bin");
    auto chosen = install_fake_claude(dir / "chosen");
    // The settings file has to exist before the harness starts, because it points the
    // application's npm lookup at the local fake registry. The version expected below, 2.1.348, is
    // that registry's answer.
    write_text(dir / "data/settings.json", dump_json(Json{{"npmRegistryUrl", registry.base()}}));
    // An exit status of 1 together with loggedIn false is an ordinary logged-out answer. The
    // status check must therefore report authenticated as false inside an ok result, not as an
    // error.
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"FAKE_CLAUDE_RECORD", (dir / "records").string()},
                       {"FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn":false})"},
                       {"FAKE_CLAUDE_AUTH_EXIT", "1"}}});

    Json status = h.call("check_claude_status");
    ASSERT_TRUE(status.contains("ok")) << dump_json(status);
    Json const& s = status["ok"];
    std::vector<std::string> keys;
    for (auto const& [k, v] : s.items()) keys.push_back(k);
    // Comparing a vector of keys fixes both the set of fields and the order in which they are
    // serialized, so adding, renaming or moving a field in the reply fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "parsed_version", "latest_version",
                                              "min_supported_version", "support", "authenticated", "binary_path"}));
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["binary_path"], (dir / "home/.local/bin/claude").string());
    EXPECT_EQ(s["latest_version"], "2.1.348");
    EXPECT_EQ(s["support"], (Json{{"kind", "supported"}}));
    EXPECT_EQ(s["authenticated"], false);
    EXPECT_EQ(registry.hits(), 1);

    std::string const missing = (dir / "missing").string();
    EXPECT_EQ(h.call("set_claude_binary_override", {{"path", missing}})["err"],
              "No valid Claude binary found at: " + missing);
    // A call without the argument is refused with a message that names both the argument and the
    // command. The test searches for that part only, so the rest of the wording may change.
    Json no_path = h.call("set_claude_binary_override", Json::object());
    ASSERT_TRUE(no_path.contains("err"));
    EXPECT_NE(no_path["err"].get<std::string>().find("invalid args `path` for command `set_claude_binary_override`"),
              std::string::npos);

    // The override command answers with a full status for the newly chosen binary. The two calls
    // after it check that the choice was also stored in the settings and that it takes precedence
    // over the copy still present under the home directory.
    Json chosen_status = h.call("set_claude_binary_override", {{"path", chosen.string()}});
    ASSERT_TRUE(chosen_status.contains("ok")) << dump_json(chosen_status);
    EXPECT_EQ(chosen_status["ok"]["binary_path"], chosen.string());
    EXPECT_EQ(h.call("get_settings")["ok"]["claudeBinaryOverride"], chosen.string());
    EXPECT_EQ(h.call("check_claude_status")["ok"]["binary_path"], chosen.string());
    EXPECT_EQ(registry.hits(), 1);  // the latest release stays cached
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST(ClaudeStatusCommands, AuthStatusIsABareBoolean) {
    TempDir dir;
    // Without a CLI the answer is false; the probe's failure is the error text.
    Harness none({.data_dir = dir / "none", .home = dir / "empty-home"});
    Json answer = none.call("check_claude_auth_status");
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    EXPECT_EQ(answer["ok"], Json(false));
    EXPECT_EQ(none.close_and_wait(), 0);

    // The install comes after the first harness has finished, and that harness used a different
    // home directory, so its answer could not depend on this binary.
    install_fake_claude(dir / "home/.local/bin");
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn":true})"}}});
    EXPECT_EQ(h.call("check_claude_auth_status")["ok"], Json(true));
    EXPECT_EQ(h.close_and_wait(), 0);

    // Output that cannot be parsed must surface as an error. Folding it into false would make it
    // look the same as a logged-out user.
    Harness broken({.data_dir = dir / "broken",
                    .home = dir / "home",
                    .env = {{"FAKE_CLAUDE_AUTH_STDOUT", "not json"}}});
    EXPECT_EQ(broken.call("check_claude_auth_status")["err"], "`claude auth status --json` returned invalid JSON");
    EXPECT_EQ(broken.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
