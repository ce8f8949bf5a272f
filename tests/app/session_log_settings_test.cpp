/*
 * Checks how the session log settings are read from settings.json in a given folder. Absent values
 * fall back to defaults, while a file that is there but cannot be read or decoded gives no
 * settings at all.
 */
#include <gtest/gtest.h>

#include "app/session_log_settings.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

TEST(SessionLogSettings, ReadsTheTwoKeysOrGivesUp) {
    struct Case {
        char const* name;
        std::optional<std::string> file;  // absent: no settings.json
        std::optional<SessionLogSettings> want;
    };
    // A missing file or key means enabled with 30 days, but an empty file is malformed and gives
    // nothing. Zero days is a valid value, kept as 0. A bad value under another key, such as a
    // numeric theme, also voids the two keys read here.
    Case const cases[] = {
        {"no file", std::nullopt, SessionLogSettings{true, 30}},
        {"neither key", R"({"theme": "dark"})", SessionLogSettings{true, 30}},
        {"both keys", R"({"sessionLogsEnabled": false, "sessionLogsRetentionDays": 7})", SessionLogSettings{false, 7}},
        {"zero days", R"({"sessionLogsRetentionDays": 0})", SessionLogSettings{true, 0}},
        {"malformed", R"({"sessionLogsEnabled": )", std::nullopt},
        {"empty", "", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"wrong type", R"({"sessionLogsEnabled": "yes"})", std::nullopt},
        {"negative days", R"({"sessionLogsRetentionDays": -1})", std::nullopt},
        {"duplicate key", R"({"sessionLogsEnabled": true, "sessionLogsEnabled": false})", std::nullopt},
        {"another key undecodable", R"({"theme": 5, "sessionLogsRetentionDays": 7})", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one row's file from reaching the next.
        test::TempDir dir;
        if (c.file) test::write_text(dir / "settings.json", *c.file);
        EXPECT_EQ(read_session_log_settings(dir.path()), c.want);
    }
    test::TempDir dir;
    std::filesystem::create_directories(dir / "settings.json");  // a directory cannot be read
    EXPECT_EQ(read_session_log_settings(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace ravel
