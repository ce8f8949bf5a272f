#include "agents/acp/wire_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "fake_cli/fake_cli_support.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::agents::acp {
namespace {

namespace fs = std::filesystem;

TEST(AcpWireLog, OpeningPrunesToTheLastNineAndNamesTheFileAfterTheLabel) {
    test::TempDir dir;
    fs::path const logs = dir / "opencode-wire-logs";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::all);  // left open by someone else: tightened on open
    for (int i = 0; i < 12; ++i) std::ofstream(logs / ("s" + std::to_string(10 + i) + "-1.ndjson")) << "{}\n";
    std::ofstream(logs / "notes.txt") << "kept";
    AcpWireLog log = AcpWireLog::open_in(dir.path(), "a/b c", 1234);
    ASSERT_TRUE(log.enabled());
    EXPECT_EQ(log.path()->filename(), "a_b_c-1234.ndjson");
    std::size_t ndjson = 0;
    for (auto const& e : fs::directory_iterator(logs)) ndjson += e.path().extension() == ".ndjson";
    EXPECT_EQ(ndjson, 10u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(logs / ("s" + std::to_string(10 + i) + "-1.ndjson")));
    EXPECT_TRUE(fs::exists(logs / "s13-1.ndjson"));
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(log.path()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the traffic is the user's alone
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    log.record("send", "{\"id\":0}\n");
    log.record("recv", "  {\"id\":0}  ");
    log.record("stderr", "using key sk-ant-api03-abcdefghijkl");
    auto text = read_file(*log.path());
    ASSERT_TRUE(text);
    std::vector<Json> records;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) records.push_back(parse_json(line).value());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].begin().key(), "ts_ms");
    EXPECT_EQ(records[0]["dir"], "send");
    EXPECT_EQ(records[0]["line"], "{\"id\":0}");
    EXPECT_EQ(records[1]["line"], "  {\"id\":0}");
    EXPECT_EQ(records[2]["line"], "using key [REDACTED]");  // secrets an agent echoes never reach the file
    EXPECT_EQ(wire_log_label("sé-1"), "s_-1");
}

// Only the sweep's own files are counted and removed: a folder of the
// user's, a second name of a file, another user's file and a link among the
// wire logs' names stay as they are, each named in the log, and the logs are
// swept as if they were not there.
TEST(AcpWireLog, TheSweepLeavesWhatIsNoneOfItsOwnUncounted) {
    for (auto const kind : test::kStrangerKinds) {
        SCOPED_TRACE(test::describe(kind));
        test::TempDir dir;
        fs::path const logs = dir / "opencode-wire-logs";
        fs::create_directories(logs);
        for (int i = 0; i < 10; ++i) test::write_text(logs / ("s" + std::to_string(10 + i) + "-1.ndjson"), "{}\n");
        // Named to sort first, where a sweep counting it would remove it.
        auto stranger = test::plant_stranger(kind, logs / "a-kept.ndjson", dir / "outside");
        if (!stranger) continue;  // not here
        test::WarningCapture warnings;
        AcpWireLog log = AcpWireLog::open_in(dir.path(), "s", 2);
        ASSERT_TRUE(log.enabled());
        EXPECT_TRUE(test::stands_as_planted(*stranger));
        EXPECT_FALSE(fs::exists(logs / "s10-1.ndjson"));
        for (int i = 1; i < 10; ++i) EXPECT_TRUE(fs::exists(logs / ("s" + std::to_string(10 + i) + "-1.ndjson"))) << i;
        std::string const said = warnings.text();
        std::string const named = (logs / "a-kept.ndjson").string();
        EXPECT_EQ(said.find(named), said.rfind(named)) << said;
        EXPECT_NE(said.find(named + " is left among the wire logs"), std::string::npos) << said;
    }
}

// The folder of wire logs swapped for a link to a folder of the user's while
// sessions open: the sweep goes through the folder it opened, so the user's
// files all stay.
TEST(AcpWireLog, TheSweepNeverFollowsTheFolderSwappedForALink) {
    test::TempDir dir;
    fs::path const users = dir / "users";
    for (int i = 0; i < 12; ++i) test::write_text(users / ("u" + std::to_string(10 + i) + ".ndjson"), "mine\n");
    fs::create_directories(dir / "data" / "opencode-wire-logs");
    {
        test::FolderSwapper swapper(dir / "data" / "opencode-wire-logs", users);
        for (int i = 0; i < 300; ++i) (void)AcpWireLog::open_in(dir / "data", "s", 1000 + i);
        EXPECT_GT(swapper.swaps(), 0u);
    }
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(test::read_text(users / ("u" + std::to_string(10 + i) + ".ndjson")), "mine\n") << i;
}

TEST(AcpWireLog, IsOnOnlyForExactlyOne) {
    struct Case {
        char const* value;
        bool on;
    };
    for (Case c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"11", false}, Case{"", false}}) {
        test::ScopedEnv env;
        env.set("ZQ_OPENCODE_WIRE_LOG", c.value);
        EXPECT_EQ(AcpWireLog::is_enabled_by_config(), c.on) << c.value;
    }
    test::ScopedEnv env;
    env.unset("ZQ_OPENCODE_WIRE_LOG");
    EXPECT_FALSE(AcpWireLog::is_enabled_by_config());
}

TEST(AcpWireLog, ManagedChildrenInheritOnlyTheAllowList) {
    struct Case {
        char const* name;
        bool allowed;
    };
    for (Case c : {Case{"HTTPS_PROXY", true}, Case{"https_proxy", true}, Case{"TmpDir", true}, Case{"LC_ALL", true},
                   Case{"NODE_EXTRA_CA_CERTS", true}, Case{"PATH", false}, Case{"HOME", false}, Case{"USER", false},
                   Case{"OPENAI_API_KEY", false}, Case{"HTTPS_PROXY2", false}})
        EXPECT_EQ(managed_parent_env_is_allowed(c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace ravel::agents::acp
