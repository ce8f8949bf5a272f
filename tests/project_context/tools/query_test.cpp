/*
 * Checks the project-context query tool from its arguments to its answer. The first tests take its
 * parts alone: reading arguments, keeping paths inside the root, and joining or capping text and
 * symbols. The QueryWithStore tests then run handle_query_for against a real manager, a git
 * repository in a temporary directory and a substitute compiler. FixedCompiler gives a known
 * packet, while RecordingCompiler also keeps each request, so that a test can see what the query
 * and the session's turn events became. The manager must have the session's store before a query
 * is made.
 */
#include "project_context/tools/query.h"

#include <gtest/gtest.h>

#include "project_context/compiler/compiler_fixture.h"
#include "project_context/compiler/packet.h"

#include <filesystem>
#include <fstream>

#include <cstdlib>
#include <mutex>

#include "core/text.h"
#include "json/json.h"
#include "project_context/compiler.h"
#include "project_context/manager.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools {
namespace {

namespace fs = std::filesystem;

TEST(QueryTool, ArgumentsAreReadWhollyOrNotAtAll) {
    struct Row {
        char const* arguments;
        bool readable;
    };
    // An object is read by name and an array by position, up to seven values; an eighth refuses
    // the whole. Null stands for an absent task. 4294967296 is 2^32, one more than a 32-bit
    // maxChars can hold, and is refused instead of wrapping to 0.
    Row const rows[] = {
        {R"({})", true},
        {R"({"phase":"initial","task":null,"maxChars":0})", true},
        {R"(["plan","task","query",["a"],["S"],["b"],12])", true},
        {R"({"phase":"Plan","task":"x"})", false},  // names are exact: the task is lost too
        {R"({"task":"x","task":"y"})", false},
        {R"({"predictedPaths":"a"})", false},
        {R"({"predictedPaths":[1]})", false},
        {R"({"maxChars":-1})", false},
        {R"({"maxChars":4294967296})", false},
        {R"({"maxChars":1.5})", false},
        {R"(["plan","t","q",[],[],[],1,"eighth"])", false},
        {R"("a string")", false},
    };
    for (auto const& row : rows) {
        // KeepAll lets the repeated "task" through the parser, so it is read_query_input that has
        // to refuse it.
        auto parsed = parse_json(row.arguments, DuplicateKeys::KeepAll);
        ASSERT_TRUE(parsed) << row.arguments;
        EXPECT_EQ(read_query_input(*parsed).has_value(), row.readable) << row.arguments;
    }
}

TEST(QueryTool, PathsStayInsideTheRoot) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "root" / "src");
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "file") << "x";
    // The link lies inside the root but points outside it, so a check of the path's text alone
    // would accept "escape/file". The rows expect it to be refused by where it leads.
    fs::create_symlink(dir.path() / "outside", dir.path() / "root" / "escape");
    std::string const root = (dir.path() / "root").string();
    struct Row {
        char const* path;
        char const* kept;  // nullptr: refused
    };
    // A kept path comes back normalized, "./src//main.rs" as "src/main.rs", and need not exist
    // yet. Absolute, home and drive paths are refused, as are those that climb out of the root.
    Row const rows[] = {
        {"src", "src"},
        {"./src//main.rs", "src/main.rs"},
        {"not/there/yet.rs", "not/there/yet.rs"},
        {"/etc/passwd", nullptr},
        {"~/x", nullptr},
        {"C:/x", nullptr},
        {"src/../../x", nullptr},
        {"escape/file", nullptr},  // an existing file reached through a link out of the root
        {"escape", nullptr},
    };
    for (auto const& row : rows) {
        auto kept = safe_relative(row.path, root);
        if (!row.kept)
            EXPECT_FALSE(kept) << row.path;
        else
            EXPECT_EQ(kept, std::optional<std::string>(row.kept)) << row.path;
    }
    EXPECT_TRUE(safe_relative("anything/at/all", ""));
}

TEST(QueryTool, TaskTextSymbolsAndPathCaps) {
    QueryInput in;
    // Both parts are trimmed and joined by a newline. A task of nothing but spaces counts as
    // absent, so no empty first line is left in front of the query.
    in.task = "  fix the parser ";
    in.query = " where is it? ";
    EXPECT_EQ(in.task_text(), "fix the parser\nwhere is it?");
    in.task = " ";
    EXPECT_EQ(in.task_text(), "where is it?");
    // This gives sym0 to sym54 and then sym0 to sym4 again, each padded with spaces. The blank put
    // in front is dropped without using up a place, and the cap of 50 leaves sym0 to sym49,
    // trimmed and in order.
    for (int i = 0; i < 60; ++i) in.predicted_symbols.push_back(" sym" + std::to_string(i % 55) + " ");
    in.predicted_symbols.insert(in.predicted_symbols.begin(), "  ");
    auto symbols = in.safe_symbols();
    ASSERT_EQ(symbols.size(), 50u);
    EXPECT_EQ(symbols.front(), "sym0");
    EXPECT_EQ(symbols.back(), "sym49");

    std::vector<std::string> target = {"b", "c", "a"};
    // "a" moves from the end to the front instead of appearing twice, "d" is new, and "b" and "c"
    // keep their order behind them.
    prepend_unique(target, {"a", "d"});
    EXPECT_EQ(target, (std::vector<std::string>{"a", "d", "b", "c"}));
}

TEST(QueryTool, AnswersWithoutAManager) {
    TaskPool pool(TaskPool::Options{.name = "query"});
    // A null manager still gives the full shape of an answer, with empty and zero values, so a
    // caller need not handle a missing member.
    Json const out = handle_query_for(nullptr, QueryInput{}, bridge::CapabilityScope{}, pool);
    EXPECT_EQ(dump_json(out),
              R"({"status":"unavailable","phase":"lookup","packet":"","citations":[],"reason":"manager_unavailable","indexGeneration":0,"liveStateGeneration":0})");
    pool.shutdown();
}

}  // namespace
}  // namespace ravel::project_context::tools

namespace ravel::project_context::tools {
namespace {

using namespace std::chrono_literals;

// A compiler that always answers the same cited packet.
class FixedCompiler final : public ContextCompiler {
public:
    CompileResult compile(CompileRequest const&) override {
        // The two empty fields of the citation are its revision and its symbol, which the answer
        // must show as null.
        return CompiledPacket{"[c1] main.cpp starts the program", {Citation{"c1", "src/main.cpp", {}, 1, {}}}};
    }
};

// A compiler that keeps what it was asked and answers a real two-item
// packet, carrying the store generations the answer reports.
class RecordingCompiler final : public ContextCompiler {
public:
    CompileResult compile(CompileRequest const& request) override {
        {
            // The lock covers only the push, since compile may run on another thread than the test
            // that reads requests.
            std::lock_guard lock(mutex);
            requests.push_back(request.prompt);
        }
        std::vector<compiler::Candidate> candidates = {
            compiler::test::candidate(compiler::test::claim("a", ClaimType::Decision, "first decision", {"src/a.rs"})),
            compiler::test::candidate(
                compiler::test::claim("b", ClaimType::Environment, "an optional note", {"src/b.rs"})),
        };
        // The budget is far larger than the two short items, so both get into the packet. Anything
        // dropped later was dropped by the query's own fitting.
        compiler::CompileBudget roomy{100000, 100000, std::chrono::milliseconds(150)};
        auto packet = compiler::build_packet(ProjectDescriptor{}, LiveRepositoryState{}, candidates, roomy, "current");
        CompiledPacket compiled{packet.text, packet.citations, packet.status, packet.sections};
        // The two generations differ, so an answer that swapped them would fail.
        compiled.metrics.index_generation = 7;
        compiled.metrics.live_state_generation = 3;
        return compiled;
    }
    std::mutex mutex;
    std::vector<PromptCompileRequest> requests;
};

struct QueryWithStore : ::testing::Test {
    test::TempDir dir;
    std::optional<std::string> old_data_dir;
    std::mutex settings_mutex;
    ProjectContextConfig stored = [] {
        ProjectContextConfig config;
        config.enabled = true;
        return config;
    }();
    std::shared_ptr<ProjectContextManager> manager;
    TaskPool pool{TaskPool::Options{.name = "query"}};
    bridge::CapabilityScope scope;

    void SetUp() override {
        // old_data_dir stays empty when the variable was not set, which tells TearDown to unset it
        // instead of restoring it. The variable is changed before the manager is built.
        if (char const* old = ::getenv("RAVELTHORN_APP_DATA_DIR")) old_data_dir = old;
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        manager = std::make_shared<ProjectContextManager>([this]() -> std::optional<ProjectContextConfig> {
            // The manager calls this loader when it needs the settings, so stored is read under
            // the same mutex that a test holds while changing it.
            std::lock_guard lock(settings_mutex);
            return stored;
        });
        test::GitRepo repo(dir / "repo");
        repo.write("src/main.cpp", "int main() {}\n");
        repo.commit_all("first");
        std::string const project = (dir / "repo").string();
        auto activation = manager->activate_session("s1", project, std::nullopt);
        ASSERT_TRUE(activation);
        auto const& d = activation->descriptor;
        // The store may not be there yet when activate_session returns. The queries need it, so
        // SetUp waits for it to appear.
        ASSERT_TRUE(test::eventually([&] { return manager->registry().store(d.project_key, d.workspace_key) != nullptr; }));
        manager->set_compiler(std::make_shared<FixedCompiler>());
        // The keys come from the activation's descriptor, so the queries look up the very store
        // that was waited for above.
        scope = bridge::CapabilityScope{"s1", d.project_key, d.workspace_key, project, project, "claude_code"};
    }
    void TearDown() override {
        // The manager stops before the pool, and the environment is put back only when both are
        // done.
        manager->shut_down();
        pool.shutdown();
        if (old_data_dir)
            ::setenv("RAVELTHORN_APP_DATA_DIR", old_data_dir->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

    // The compile may miss its 150 ms on a loaded machine: a few tries.
    Json query(QueryInput const& input) {
        Json out;
        for (int attempt = 0; attempt < 5; ++attempt) {
            out = handle_query_for(manager, input, scope, pool);
            // Only the two answers that mean lost time are tried again. Another reason is returned
            // at once, and after five tries the last answer goes back, for the caller's assertion
            // to report.
            if (out["reason"] != "timeout" && out["reason"] != "deadline") break;
        }
        return out;
    }
};

TEST_F(QueryWithStore, ACompiledPacketIsFittedRecordedAndCited) {
    QueryInput input;
    input.task = "where does the program start";
    // The first path needs normalizing and the second lies outside the project. A path that is
    // refused must not make the query fail.
    input.predicted_paths = {"./src//main.cpp", "/etc/passwd"};
    Json const out = query(input);
    ASSERT_EQ(out["status"], "compiled") << dump_json(out);
    EXPECT_EQ(out["reason"], "");
    EXPECT_EQ(out["packet"], "[c1] main.cpp starts the program");
    EXPECT_EQ(dump_json(out["citations"]),
              R"([{"id":"c1","path":"src/main.cpp","revision":null,"line":1,"symbol":null}])");
    ASSERT_TRUE(out.contains("packetId"));
    // The packetId in the answer is the key under which the session's citations were recorded.
    auto issued = manager->issued_packet_citations("s1", out["packetId"].get<std::string>());
    ASSERT_TRUE(issued);
    EXPECT_EQ(*issued, (std::vector<std::string>{"c1"}));

    // A budget the packet does not fit leaves nothing to give, and nothing recorded.
    input.max_chars = 0;
    Json const small = query(input);
    EXPECT_EQ(small["status"], "abstained");
    EXPECT_EQ(small["reason"], "value_below_cost");
    EXPECT_FALSE(small.contains("packetId"));

    QueryInput empty;
    Json const nothing = query(empty);
    EXPECT_EQ(nothing["status"], "abstained");
    EXPECT_EQ(nothing["reason"], "empty_task");
    EXPECT_EQ(nothing["phase"], "lookup");

    {
        // The braces free settings_mutex before the manager loads the settings again, because its
        // loader locks the same mutex. Without the invalidate call that follows, a cached copy
        // could still say enabled.
        std::lock_guard lock(settings_mutex);
        stored.enabled = false;
    }
    manager->invalidate_config_cache();
    EXPECT_EQ(query(input)["status"], "disabled");
}

TEST_F(QueryWithStore, TheCompileGetsTheQueryAndTheTurnAndItsPacketIsFitted) {
    auto recording = std::make_shared<RecordingCompiler>();
    manager->set_compiler(recording);
    // These events belong to the session's turn and are not part of the query input. The test
    // expects to find them in the compile request: the citation among its ids and the edit among
    // its paths.
    manager->note_session_turn_event("s1", "citation", {"c-old"}, std::nullopt);
    manager->note_session_turn_event("s1", "edit", {"src/edited.cpp"}, std::nullopt);

    QueryInput input;
    input.phase = QueryPhase::Impact;
    input.task = "what breaks when the cache changes";
    input.predicted_paths = {"src/cache.cpp"};
    input.predicted_symbols = {"Cache"};
    // The first path repeats the edit noted above and the last leaves the project. The touched
    // paths must therefore come out as edited and changed, once each.
    input.changed_paths = {"src/edited.cpp", "src/changed.cpp", "../outside.cpp"};
    Json const full = query(input);
    ASSERT_EQ(full["status"], "compiled") << dump_json(full);
    EXPECT_EQ(full["indexGeneration"], 7);
    EXPECT_EQ(full["liveStateGeneration"], 3);
    ASSERT_EQ(full["citations"].size(), 2U);
    {
        std::lock_guard lock(recording->mutex);
        ASSERT_FALSE(recording->requests.empty());
        // query() may have tried several times, so the last request is the one to look at.
        auto const& asked = recording->requests.back();
        ASSERT_TRUE(asked.task);
        EXPECT_EQ(asked.task->phase, QueryPhase::Impact);
        EXPECT_EQ(asked.task->text, "what breaks when the cache changes");
        // At least three, and not exactly, so that more paths may follow. Only the front is
        // pinned: the predicted path first, then the edited one.
        ASSERT_GE(asked.task->paths.size(), 3U);
        EXPECT_EQ(asked.task->paths[0], "src/cache.cpp");
        EXPECT_EQ(asked.task->paths[1], "src/edited.cpp");
        EXPECT_EQ(asked.task->symbols.front(), "Cache");
        EXPECT_NE(std::find(asked.task->citation_ids.begin(), asked.task->citation_ids.end(), "c-old"),
                  asked.task->citation_ids.end());
        EXPECT_EQ(asked.touched_paths, (std::vector<std::string>{"src/edited.cpp", "src/changed.cpp"}));
    }

    // A budget one character short of the packet drops its last item and
    // that item's citation, in the answer and in what is recorded as issued.
    input.max_chars = static_cast<std::uint32_t>(utf8_char_count(full["packet"].get<std::string>()) - 1);
    Json const fitted = query(input);
    ASSERT_EQ(fitted["status"], "compiled") << dump_json(fitted);
    ASSERT_EQ(fitted["citations"].size(), 1U);
    EXPECT_EQ(fitted["citations"][0]["id"], full["citations"][0]["id"]);
    EXPECT_LE(utf8_char_count(fitted["packet"].get<std::string>()), *input.max_chars);
    auto issued = manager->issued_packet_citations("s1", fitted["packetId"].get<std::string>());
    ASSERT_TRUE(issued);
    // The recorded ids must match the fitted packet and not the one the compiler made, so the
    // dropped item's citation does not count as issued.
    EXPECT_EQ(*issued, (std::vector<std::string>{full["citations"][0]["id"].get<std::string>()}));
}

}  // namespace
}  // namespace ravel::project_context::tools
