#include "agents/acp/wire_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "fake_cli/fake_cli_support.h"
#include "support/temp_dir.h"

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
