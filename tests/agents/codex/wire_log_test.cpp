#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agents/codex/wire_log.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

namespace fs = std::filesystem;

std::vector<Json> records_of(fs::path const& path) {
    std::vector<Json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(*parse_json(line));
    return out;
}

TEST(CodexWireLog, RecordsLinesPrivatelyWithLongOnesShortened) {
    test::TempDir dir;
    WireLog log = WireLog::open_in(dir.path(), "abc/def gh\xC3\xA9", 42);
    ASSERT_TRUE(log.enabled());
    EXPECT_EQ(log.path()->filename(), "codex-wire-abc_def_gh_-42.jsonl");
    struct stat st {};
    ASSERT_EQ(::stat(log.path()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    log.record("send", "abc\n\n");
    log.record("recv", "abc\r\n");
    log.record("stderr", std::string(kWireRecordLimit, 'x'));
    // A cut inside a two-byte character keeps whole characters only.
    std::string wide = std::string(kWireRecordKeep - 1, 'a') + "\xC3\xA9" + std::string(200000, 'b');
    log.record("recv", wide);
    auto records = records_of(*log.path());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["line"], "abc");
    EXPECT_EQ(records[0]["dir"], "send");
    EXPECT_EQ(records[1]["line"], "abc\r");
    EXPECT_FALSE(records[2].contains("truncated"));
    EXPECT_EQ(records[3]["truncated"], true);
    EXPECT_EQ(records[3]["original_bytes"], wide.size());
    std::string const kept = records[3]["line"];
    EXPECT_LE(kept.size(), kWireRecordLimit);
    EXPECT_EQ(kept.find("\xC3\xA9"), std::string::npos);
    EXPECT_TRUE(kept.ends_with(std::string(kWireRecordKeep, 'b')));
}

TEST(CodexWireLog, KeepsTheTenNewestLogsAndNothingElseIsTouched) {
    test::TempDir dir;
    fs::path const logs = dir / "codex-wire-logs";
    fs::create_directories(logs);
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        fs::path p = logs / ("old-" + std::to_string(i) + ".jsonl");
        test::write_text(p, "{}\n");
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    test::write_text(logs / "notes.txt", "keep");
    ASSERT_TRUE(WireLog::open_in(dir.path(), "s", 1).enabled());
    EXPECT_FALSE(fs::exists(logs / "old-0.jsonl"));
    EXPECT_FALSE(fs::exists(logs / "old-1.jsonl"));
    EXPECT_TRUE(fs::exists(logs / "old-2.jsonl"));
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));

    fs::create_directories(dir / "blocked");
    test::write_text(dir / "blocked" / "codex-wire-logs", "a file in the way");
    EXPECT_FALSE(WireLog::open_in(dir / "blocked", "s", 1).enabled());
    WireLog disabled;
    disabled.record("send", "nothing happens");
}

}  // namespace
}  // namespace ravel::agents::codex
