#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agents/codex/wire_log.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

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
    ::ravel::test::TempDir dir;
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
    ::ravel::test::TempDir dir;
    fs::path const logs = dir / "codex-wire-logs";
    fs::create_directories(logs);
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        fs::path p = logs / ("old-" + std::to_string(i) + ".jsonl");
        ::ravel::test::write_text(p, "{}\n");
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    ::ravel::test::write_text(logs / "notes.txt", "keep");
    // Links among the wire logs' names, dangling or to a log elsewhere, are
    // never counted nor removed: they stay as they are, and so does what they
    // name.
    ::ravel::test::write_text(dir / "elsewhere" / "kept.jsonl", "{}\n");
    for (int i = 0; i < 12; ++i)
        fs::create_symlink(dir / "elsewhere" / ("gone-" + std::to_string(i)), logs / ("dangling-" + std::to_string(i) + ".jsonl"));
    fs::create_symlink(dir / "elsewhere" / "kept.jsonl", logs / "linked.jsonl");
    fs::create_symlink(dir / "elsewhere" / "kept.jsonl", logs / "linked-notes.txt");
    ASSERT_TRUE(WireLog::open_in(dir.path(), "s", 1).enabled());
    EXPECT_FALSE(fs::exists(logs / "old-0.jsonl"));
    EXPECT_FALSE(fs::exists(logs / "old-1.jsonl"));
    EXPECT_TRUE(fs::exists(logs / "old-2.jsonl"));
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::is_symlink(logs / ("dangling-" + std::to_string(i) + ".jsonl")));
    EXPECT_TRUE(fs::is_symlink(logs / "linked.jsonl"));
    EXPECT_TRUE(fs::is_symlink(logs / "linked-notes.txt"));
    EXPECT_EQ(::ravel::test::read_text(dir / "elsewhere" / "kept.jsonl"), "{}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 13 + 13);

    // A second session in the same directory: still exactly ten older files kept.
    ASSERT_TRUE(WireLog::open_in(dir.path(), "t", 2).enabled());
    EXPECT_FALSE(fs::exists(logs / "old-2.jsonl"));

    fs::create_directories(dir / "blocked");
    ::ravel::test::write_text(dir / "blocked" / "codex-wire-logs", "a file in the way");
    EXPECT_FALSE(WireLog::open_in(dir / "blocked", "s", 1).enabled());
    WireLog disabled;
    disabled.record("send", "nothing happens");
}

// Only the sweep's own files are counted and removed: a folder of the
// user's (named as a wire log, with the user's files in it), a second name of
// a log, another user's log and a link among the wire logs' names stay as
// they are, each named in the log, and the logs are swept as if they were not
// there.
TEST(CodexWireLog, TheSweepLeavesWhatIsNoneOfItsOwnUncounted) {
    for (auto const kind : ::ravel::test::kStrangerKinds) {
        SCOPED_TRACE(::ravel::test::describe(kind));
        ::ravel::test::TempDir dir;
        fs::path const logs = dir / "codex-wire-logs";
        fs::create_directories(logs);
        auto now = fs::file_time_type::clock::now();
        for (int i = 0; i < 11; ++i) {
            fs::path p = logs / ("old-" + std::to_string(i) + ".jsonl");
            ::ravel::test::write_text(p, "{}\n");
            fs::last_write_time(p, now - std::chrono::hours(100 - i));
        }
        auto stranger = ::ravel::test::plant_stranger(kind, logs / "codex-wire-kept.jsonl", dir / "outside");
        if (!stranger) continue;  // not here
        ::ravel::test::WarningCapture warnings;
        ASSERT_TRUE(WireLog::open_in(dir.path(), "s", 1).enabled());
        EXPECT_TRUE(::ravel::test::stands_as_planted(*stranger));
        EXPECT_FALSE(fs::exists(logs / "old-0.jsonl"));
        for (int i = 1; i < 11; ++i) EXPECT_TRUE(fs::exists(logs / ("old-" + std::to_string(i) + ".jsonl"))) << i;
        std::string const said = warnings.text();
        std::string const named = (logs / "codex-wire-kept.jsonl").string();
        EXPECT_EQ(said.find(named), said.rfind(named)) << said;
        EXPECT_NE(said.find(named + " is left among the wire logs"), std::string::npos) << said;
    }
}

// The folder of wire logs swapped for a link to a folder of the user's while
// sessions open: the sweep goes through the folder it opened, so the user's
// files all stay.
TEST(CodexWireLog, TheSweepNeverFollowsTheFolderSwappedForALink) {
    ::ravel::test::TempDir dir;
    fs::path const users = dir / "users";
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        fs::path p = users / ("u" + std::to_string(i) + ".jsonl");
        ::ravel::test::write_text(p, "mine\n");
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    fs::create_directories(dir / "data" / "codex-wire-logs");
    {
        ::ravel::test::FolderSwapper swapper(dir / "data" / "codex-wire-logs", users);
        for (int i = 0; i < 300; ++i) (void)WireLog::open_in(dir / "data", "s", 1000 + i);
        EXPECT_GT(swapper.swaps(), 0u);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(::ravel::test::read_text(users / ("u" + std::to_string(i) + ".jsonl")), "mine\n") << i;
}

// Whole conversations land in these files: only the user may read them, and
// credentials the CLI echoes are masked before they are written.
TEST(CodexWireLog, StaysPrivateWhateverTheUmaskAndMasksSecrets) {
    ::ravel::test::TempDir dir;
    fs::create_directories(dir / "codex-wire-logs");
    fs::permissions(dir / "codex-wire-logs", fs::perms::all);
    // A file of the same name left readable by an earlier run is tightened and appended to.
    fs::path const earlier = dir / "codex-wire-logs" / "codex-wire-s-7.jsonl";
    ::ravel::test::write_text(earlier, "{\"earlier\":true}\n");
    fs::permissions(earlier, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
    mode_t const previous = ::umask(0);
    WireLog log = WireLog::open_in(dir.path(), "s", 7);
    ::umask(previous);
    ASSERT_TRUE(log.enabled());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "codex-wire-logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log.path()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    log.record("send", R"({"method":"account/login/start","params":{"apiKey":"sk-proj_ABCdef123456"}})");
    log.record("stderr", "Authorization: Bearer abcdefgh.ijk");
    std::ifstream in(*log.path());
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ABCdef123456"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefgh.ijk"), std::string::npos) << text;
    auto records = records_of(*log.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (Json{{"earlier", true}}));
    EXPECT_NE(records[2]["line"].get<std::string>().find("Bearer"), std::string::npos);
}

// A link, dangling or not, standing at a coming wire log's name is never
// written through nor has its mode changed: it stays as it is, and the
// session runs without a wire log. A second name of a file elsewhere (a
// hard-link copy of the data folder) is never written through either: the
// log is taken into a file of its own first. A folder of wire logs that is a
// link is not used at all.
TEST(CodexWireLog, NeverWritesThroughALinkOrASecondNameOfAFileElsewhere) {
    struct Case {
        char const* name;
        void (*plant)(fs::path const& at, fs::path const& outside);
    } const cases[] = {
        {"a second name of a file outside",
         [](fs::path const& at, fs::path const& outside) { fs::create_hard_link(outside / "users.txt", at); }},
        {"a link to a file outside",
         [](fs::path const& at, fs::path const& outside) { fs::create_symlink(outside / "users.txt", at); }},
        {"a dangling link",
         [](fs::path const& at, fs::path const& outside) { fs::create_symlink(outside / "made.jsonl", at); }},
    };
    auto expect_outside_as_it_was = [](fs::path const& outside) {
        EXPECT_EQ(::ravel::test::read_text(outside / "users.txt"), "the user's own text\n");
        struct stat st {};
        ASSERT_EQ(::stat((outside / "users.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_FALSE(fs::exists(outside / "made.jsonl"));
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::ravel::test::TempDir dir;
        fs::path const outside = dir / "outside";
        ::ravel::test::write_text(outside / "users.txt", "the user's own text\n");
        ::chmod((outside / "users.txt").c_str(), 0644);
        fs::create_directories(dir / "data" / "codex-wire-logs");
        c.plant(dir / "data" / "codex-wire-logs" / "codex-wire-s-7.jsonl", outside);
        fs::path const at = dir / "data" / "codex-wire-logs" / "codex-wire-s-7.jsonl";
        struct stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        WireLog log = WireLog::open_in(dir / "data", "s", 7);
        bool const second_name = std::string_view(c.name) == "a second name of a file outside";
        EXPECT_EQ(log.enabled(), second_name);
        log.record("send", "a line");
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        if (second_name) {
            EXPECT_NE(st.st_ino, planted.st_ino);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            auto const text = ::ravel::test::read_text(at);
            EXPECT_TRUE(text.starts_with("the user's own text\n")) << text;
            EXPECT_NE(text.find("a line"), std::string::npos) << text;
            expect_outside_as_it_was(outside);
            continue;
        }
        EXPECT_EQ(st.st_ino, planted.st_ino);
        EXPECT_EQ(st.st_mode, planted.st_mode);
        expect_outside_as_it_was(outside);
    }

    ::ravel::test::TempDir dir;
    fs::path const outside = dir / "outside";
    ::ravel::test::write_text(outside / "users.txt", "the user's own text\n");
    ::chmod((outside / "users.txt").c_str(), 0644);
    ::chmod(outside.c_str(), 0755);
    fs::create_directories(dir / "data");
    fs::create_directory_symlink(outside, dir / "data" / "codex-wire-logs");
    EXPECT_FALSE(WireLog::open_in(dir / "data", "s", 7).enabled());
    expect_outside_as_it_was(outside);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// On by default; the variable turns it on only with exactly "1".
TEST(CodexWireLog, EnabledByDefaultOrByTheVariableSetToOne) {
    ::ravel::test::TempDir dir;
    ::ravel::test::ScopedEnv vars;
    vars.set("RAVELTHORN_APP_DATA_DIR", dir.path().string()).unset("ZQ_CODEX_WIRE_LOG");
    EXPECT_TRUE(WireLog::is_enabled_by_config());
    ::ravel::test::write_text(dir / "settings.json", R"({"codexDebugLoggingEnabled": false})");
    EXPECT_FALSE(WireLog::is_enabled_by_config());
    struct Case {
        std::string_view value;
        bool enabled;
    } const cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"11", false}, {"", false}};
    for (auto const& c : cases) {
        vars.set("ZQ_CODEX_WIRE_LOG", std::string(c.value));
        EXPECT_EQ(WireLog::is_enabled_by_config(), c.enabled) << c.value;
    }
}

}  // namespace
}  // namespace ravel::agents::codex
