#include "preflight/secrets.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "settings/settings_store.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::preflight {
namespace {

using test::TempDir;

// The application data directory of the test (secrets file, settings and
// the secret box's key).
struct SecretsTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path data = dir / "data" / "not-yet";
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", data.c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    void settings_key(std::string const& provider, std::string const& key) {
        AppSettings settings;
        settings.api_keys[provider] = key;
        ASSERT_TRUE(persist_wire_settings_at_path(settings_path(), settings));
    }
};

TEST_F(SecretsTest, StoredValuesAreSealedAndFoundOnlyUnderTheExactPair) {
    ASSERT_TRUE(write("/a/b", "stripe", "sk_live_123")) << "the first store creates the folder";
    ASSERT_TRUE(write("/a/b", "stripe", "sk_live_456"));
    ASSERT_TRUE(write("/a/b", "empty", ""));

    std::string const text = test::read_text(data / "preflight_secrets.json");
    EXPECT_EQ(text.find("sk_live"), std::string::npos) << text;
    EXPECT_NE(text.find("\"/a/b.stripe\""), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    auto file = load_from_path(data / "preflight_secrets.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->slots.size(), 2u);

    EXPECT_EQ(lookup_secret("/a/b", "stripe"), "sk_live_456");
    EXPECT_EQ(*is_present("/a/b", "stripe"), true);
    EXPECT_EQ(*is_present("/a/b/", "stripe"), false);
    EXPECT_FALSE(lookup_secret("/a/b/", "stripe"));
    EXPECT_EQ(lookup_secret("/a/b", "empty"), "") << "an empty stored value does not fall back";
}

TEST_F(SecretsTest, TheSettingsKeyServesOnlyTheFullLookup) {
    settings_key("openai", "sk-settings");
    EXPECT_EQ(lookup_secret("/p", "openai"), "sk-settings");
    EXPECT_FALSE(lookup_stored_secret("/p", "openai"));
    settings_key("openai", "");
    EXPECT_FALSE(lookup_secret("/p", "openai"));
}

TEST_F(SecretsTest, DamagedFilesAreNeverOverwritten) {
    ASSERT_TRUE(write("/p", "x", "v"));
    settings_key("x", "from-settings");
    auto const path = data / "preflight_secrets.json";

    test::write_text(path, R"({"slots": {"/p.x": "not base64!"}})");
    test::WarningCapture warnings;
    EXPECT_EQ(lookup_secret("/p", "x"), "from-settings");
    EXPECT_NE(warnings.text().find("preflight secret decrypt failed for /p.x: base64 decode failed"), std::string::npos)
        << warnings.text();

    test::write_text(path, "{not json");
    auto stored = write("/p", "x", "new");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("json error: ")) << stored.error().message();
    EXPECT_EQ(test::read_text(path), "{not json");
    EXPECT_EQ(lookup_secret("/p", "x"), "from-settings");
    EXPECT_FALSE(is_present("/p", "x"));
}

// The secrets are read only from the application's own file: whatever else
// stands at its name (a pipe no one writes to, a link to a file outside, a
// folder, another user's file) is an error at once, never read, written
// through or replaced. A file with another name too (a hard-link copy of the
// data folder) is read as it is and replaced whole, the other name keeping
// its file.
TEST_F(SecretsTest, AStrangerAtTheFilesNameIsNeverReadNorReplaced) {
    std::filesystem::create_directories(data);
    auto const path = data / "preflight_secrets.json";
    auto const outside = dir / "outside.json";
    std::string const lent = R"({"slots": {"/p.x": "lent"}})";
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        test::write_text(outside, lent);
        if (!c.plant(path, outside)) continue;
        auto const planted = std::filesystem::symlink_status(path).type();
        std::string const refused = "io error: " + path.string() + " " + c.why;
        if (test::is_second_name(c)) {
            EXPECT_EQ(is_present("/p", "x"), true);
            ASSERT_TRUE(write("/p", "x", "new"));
            EXPECT_EQ(is_present("/p", "x"), true);
            EXPECT_EQ(test::read_text(outside), lent);
            EXPECT_FALSE(std::filesystem::equivalent(path, outside));
            continue;
        }
        auto present = test::within_pipe_deadline(path, [] { return is_present("/p", "x"); });
        ASSERT_FALSE(present) << "read as the secrets";
        EXPECT_EQ(present.error().message(), refused);
        auto stored = test::within_pipe_deadline(path, [] { return write("/p", "x", "new"); });
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), refused);
        EXPECT_EQ(test::read_text(outside), lent);
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), planted) << "the stranger was replaced";
    }
}

}  // namespace
}  // namespace ravel::preflight
