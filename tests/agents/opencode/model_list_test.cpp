/*
 * Checks how the text printed by `opencode models` becomes a model catalog and how that catalog is
 * cached. The parser tests work on strings alone; the run tests write a shell script into a
 * temporary folder, hand its path to list_models and look at the returned list or error, the cache
 * and the processes left behind. A successful run replaces the cached list, a failed one leaves it
 * alone.
 */
#include "agents/opencode/model_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::opencode {
namespace {

namespace fs = std::filesystem;

// An entry is kept when, after trimming, text stands on both sides of the first slash. The
// provider is the part before that slash, so "router/vendor/model-b" belongs to router, and
// configured tells whether the provider is in the given set. Repeated ids stay: "prov/model-a"
// comes out twice.
TEST(ModelListParse, LinesBecomeEntries) {
    std::set<std::string> const configured = {"prov"};
    std::vector<ModelCatalogEntry> const expected = {
        {"prov/model-a", "prov", true},
        {"prov/model-a", "prov", true},
        {"router/vendor/model-b", "router", false},
        {"p/with inner space", "p", false},
    };
    std::string const lines[] = {
        "prov/model-a",          "  prov/model-a  ",      "", "noslash", "/model", "prov/",
        "router/vendor/model-b", "\tp/with inner space ",
    };
    std::string lf, crlf;
    for (auto const& line : lines) {
        lf += line + "\n";
        // The carriage return has to go before the check for an empty model part, or "prov/" with
        // a trailing return would pass as an entry.
        crlf += line + "\r\n";
    }
    EXPECT_EQ(parse_model_lines(lf, configured), expected);
    EXPECT_EQ(parse_model_lines(crlf, configured), expected);
    // The last line needs no line feed.
    EXPECT_EQ(parse_model_lines("a/b", {}), (std::vector<ModelCatalogEntry>{{"a/b", "a", false}}));
}

TEST(ModelListParse, PickerAndReplyForms) {
    EXPECT_EQ(dump_json(catalog_as_cli_model_infos({})), "[]");
    std::vector<ModelCatalogEntry> const entries = {{"p/m", "p", true}};
    auto const infos = catalog_as_cli_model_infos(entries);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(dump_json(infos[0]), R"({"value":"p/m","displayName":"p/m","description":""})");
    EXPECT_EQ(dump_json(model_catalog_json(entries)), R"([{"id":"p/m","provider":"p","configured":true}])");
}

/// A shell script standing in for `opencode`; each run appends a line to
/// runs.log.
struct ModelListRunTest : ::testing::Test {
    ::ravel::test::TempDir dir;
    ModelListCache cache;

    // The folder is called name, so one test can hold several scripts that are all files called
    // opencode. The log line comes before body, so a run is counted even when body exits early.
    std::string fake_cli(std::string const& body, std::string const& name = "opencode") {
        fs::path const path = dir / name / "opencode";
        fs::create_directories(path.parent_path());
        ::ravel::test::write_text(path,
                                  "#!/bin/sh\necho \"$@\" >> '" + (dir / "runs.log").string() + "'\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::string runs() const { return ::ravel::test::read_text(dir / "runs.log"); }
};

TEST_F(ModelListRunTest, CacheServesUntilARefresh) {
    auto const cli = fake_cli("printf 'a/one\\nb/two\\n'");
    auto first = list_models(cache, cli, false, {"a"}, {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (std::vector<ModelCatalogEntry>{{"a/one", "a", true}, {"b/two", "b", false}}));
    EXPECT_EQ(runs(), "models\n");

    // Without refresh: the first list, configured flags as they were.
    auto cached = list_models(cache, cli, false, {"b"}, {});
    ASSERT_TRUE(cached);
    // This call passes {"b"}, yet a/one stays the configured entry: the flags are set when the
    // list is made, and a cache hit does not work them out again.
    EXPECT_EQ(*cached, *first);
    EXPECT_EQ(runs(), "models\n");
    EXPECT_EQ(cached_models(cache), *first);

    auto refreshed = list_models(cache, cli, true, {"b"}, {});
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE((*refreshed)[1].configured);
    EXPECT_EQ(runs(), "models\nmodels\n");
}

TEST_F(ModelListRunTest, FailuresLeaveTheCacheAsItWas) {
    EXPECT_TRUE(cached_models(cache).empty());
    cache.put({{"kept/model", "kept", false}});
    struct Case {
        char const* what;
        std::string executable;
        std::string error;
    } const cases[] = {
        {"exit status", fake_cli("echo x/y; exit 1", "exits"), "opencode models exited with exit status: 1"},
        {"killed", fake_cli("kill -9 $$", "killed"), "opencode models exited with signal: 9 (SIGKILL)"},
        {"no executable", (dir / "missing" / "opencode").string(),
         "spawn opencode models: No such file or directory (os error 2)"},
    };
    for (auto const& c : cases) {
        // Refresh is true so that the seeded cache cannot answer for the executable. The first
        // case prints a valid x/y line before its exit 1, and that line must not reach the cache.
        auto result = list_models(cache, c.executable, true, {}, {});
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_EQ(cached_models(cache), (std::vector<ModelCatalogEntry>{{"kept/model", "kept", false}})) << c.what;
    }
}

TEST_F(ModelListRunTest, EmptyOutputIsAListToo) {
    cache.put({{"old/model", "old", false}});
    auto result = list_models(cache, fake_cli("exit 0"), true, {}, {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(cached_models(cache).empty());
    // cached_models also returns an empty list when nothing was ever stored, so this is the check
    // that tells a stored empty list from a cleared cache.
    EXPECT_TRUE(cache.get().has_value());
}

TEST_F(ModelListRunTest, EnvironmentIsAddedNotReplaced) {
    ::setenv("RAVEL_MODEL_LIST_KEPT", "kept", 1);
    ::setenv("RAVEL_MODEL_LIST_SWAPPED", "old", 1);
    // The slash makes the output a line the parser accepts: kept is inherited, new replaces the
    // inherited old, and k1 comes from the passed pairs.
    auto const cli = fake_cli("echo \"$RAVEL_MODEL_LIST_KEPT/$RAVEL_MODEL_LIST_SWAPPED-$EXTRA_KEY\"");
    auto result = list_models(cache, cli, true, {}, {{"RAVEL_MODEL_LIST_SWAPPED", "new"}, {"EXTRA_KEY", "k1"}});
    ::unsetenv("RAVEL_MODEL_LIST_KEPT");
    ::unsetenv("RAVEL_MODEL_LIST_SWAPPED");
    // The variables are unset before this line because a failing ASSERT leaves the test at once
    // and would keep them set for later tests.
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].id, "kept/new-k1");
}

TEST_F(ModelListRunTest, ARunThatNeverEndsIsEndedWithItsGroup) {
    // The CLI and a helper of its group both keep running and hold the output.
    auto const cli = fake_cli("sleep 30 &\necho $! > '" + (dir / "helper.pid").string() + "'\necho $$ > '" +
                              (dir / "cli.pid").string() + "'\necho p/m\nsleep 30");
    cache.put({{"kept/model", "kept", false}});
    auto const started = std::chrono::steady_clock::now();
    auto result = list_models(cache, cli, true, {}, {}, std::chrono::milliseconds(1500));
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "opencode models timed out after 1500ms");
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(cached_models(cache).size(), 1u);
    for (auto const* file : {"cli.pid", "helper.pid"}) {
        pid_t const pid = std::stoi(::ravel::test::read_text(dir / file));
        EXPECT_TRUE(::ravel::test::eventually_gone(pid)) << file;
    }
}

TEST_F(ModelListRunTest, AHelperHoldingTheOutputDoesNotHoldTheList) {
    // The CLI exits at once; a helper of its group keeps the output open.
    auto const cli = fake_cli("sleep 30 &\necho $! > '" + (dir / "helper.pid").string() + "'\necho p/m");
    auto const started = std::chrono::steady_clock::now();
    auto result = list_models(cache, cli, true, {}, {});
    // The helper inherited the output, so reading to end of file would take its full 30 seconds.
    // The list has to come back once the CLI itself has exited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 1u);
    pid_t const helper = std::stoi(::ravel::test::read_text(dir / "helper.pid"));
    EXPECT_TRUE(::ravel::test::eventually_gone(helper));
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
