// Decoding a 25-argument call: the declarative command form (25 arg<...> of
// mixed kinds) and the same 25 fields read as one RecordSpec record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "platform/headless_shell.h"
#include "runtime/task_pool.h"
#include "shell/command.h"
#include "shell/command_registry.h"

namespace ravel {

// The enumerators stand in the same order as the strings in names below: ClaudeCode, value 0,
// beside "claude_code", and Grok, value 3, beside "grok". An enumerator added, removed or moved
// here needs the same change there.
enum class BenchAgent { ClaudeCode, Codex, Opencode, Grok };

template <>
struct json::EnumSpec<BenchAgent> {
    static constexpr std::string_view name = "AgentId";
    static constexpr std::string_view names[] = {"claude_code", "codex", "opencode", "grok"};
};

// The 25 fields, as a record.
struct SessionRequest {
    std::string project_path;
    std::string session_id;
    std::string name;
    BenchAgent agent_id = BenchAgent::ClaudeCode;
    // The std::optional members are the same eight that RecordSpec lists with optional<>; the
    // other seventeen are plain values listed with required<>. A change of type here belongs in
    // the matching arg<> in Rig as well, or the two decoding paths no longer do the same work.
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::uint32_t max_turns = 0;
    std::uint64_t timeout_ms = 0;
    std::int32_t priority = 0;
    double temperature = 0;
    bool auto_continue = false;
    bool is_pinned = false;
    std::optional<std::uint8_t> icon_index;
    std::vector<std::string> tags;
    std::map<std::string, std::string> env;
    std::vector<std::string> allowed_tools;
    // Kept as a generic JSON value, so the nested object and array inside "metadata" need no
    // described type of their own.
    Json metadata;
    std::optional<std::string> base_branch;
    std::optional<std::string> worktree_path;
    std::string created_at;
    std::optional<std::int64_t> retries;
    std::optional<double> budget_usd;
    std::string isolation;
    std::vector<std::int64_t> line_numbers;
    std::optional<bool> dry_run;
};

template <>
struct json::RecordSpec<SessionRequest> {
    static constexpr std::string_view name = "SessionRequest";
    // The keys and their order repeat the args() list in Rig. That keeps the record benchmarks
    // comparable with the command benchmark: the same 25 names and value types, filled from the
    // same payload().
    static constexpr FieldSpec fields[] = {
        required<&SessionRequest::project_path>("projectPath"),
        required<&SessionRequest::session_id>("sessionId"),
        required<&SessionRequest::name>("name"),
        required<&SessionRequest::agent_id>("agentId"),
        optional<&SessionRequest::model>("model"),
        optional<&SessionRequest::effort>("effort"),
        required<&SessionRequest::max_turns>("maxTurns"),
        required<&SessionRequest::timeout_ms>("timeoutMs"),
        required<&SessionRequest::priority>("priority"),
        required<&SessionRequest::temperature>("temperature"),
        required<&SessionRequest::auto_continue>("autoContinue"),
        required<&SessionRequest::is_pinned>("isPinned"),
        optional<&SessionRequest::icon_index>("iconIndex"),
        required<&SessionRequest::tags>("tags"),
        required<&SessionRequest::env>("env"),
        required<&SessionRequest::allowed_tools>("allowedTools"),
        required<&SessionRequest::metadata>("metadata"),
        optional<&SessionRequest::base_branch>("baseBranch"),
        optional<&SessionRequest::worktree_path>("worktreePath"),
        required<&SessionRequest::created_at>("createdAt"),
        optional<&SessionRequest::retries>("retries"),
        optional<&SessionRequest::budget_usd>("budgetUsd"),
        required<&SessionRequest::isolation>("isolation"),
        required<&SessionRequest::line_numbers>("lineNumbers"),
        optional<&SessionRequest::dry_run>("dryRun"),
    };
};

namespace {

// A realistic call: every argument present (two optionals null), two extra
// members the command does not name.
Json payload() {
    // The json delimiter on the raw string is needed: the "Bash(git status:*)" entry contains a
    // closing parenthesis followed by a quote, which would end a plain raw string early. Each call
    // parses the text again, so the benchmarks call this before their timed loops.
    return Json::parse(R"json({
        "projectPath": "/home/dev/projects/ravel-web",
        "sessionId": "6f1c2b9e-8d7a-4c3b-9f21-0e5d4a3b2c1d",
        "name": "Refactor the settings loader",
        "agentId": "claude_code",
        "model": "claude-sonnet-4-5",
        "effort": null,
        "maxTurns": 40,
        "timeoutMs": 600000,
        "priority": -2,
        "temperature": 0.7,
        "autoContinue": true,
        "isPinned": false,
        "iconIndex": 7,
        "tags": ["backend", "settings", "refactor", "urgent"],
        "env": {"RUST_LOG": "info", "NODE_ENV": "development", "CI": "false"},
        "allowedTools": ["Read", "Edit", "Bash(git status:*)", "Grep", "Glob"],
        "metadata": {"source": "board", "taskId": 1842, "labels": ["p1", "ui"], "estimate": {"hours": 3.5}},
        "baseBranch": "main",
        "worktreePath": null,
        "createdAt": "2025-06-01T12:34:56.789Z",
        "retries": 3,
        "budgetUsd": 12.5,
        "isolation": "worktree",
        "lineNumbers": [12, 48, 97, 130, 2048],
        "dryRun": false,
        "clientVersion": "1.35.0",
        "trace": {"span": "a1b2c3"}
    })json");
}

// Takes the finished JSON text of a reply and drops it on return, so a timed call includes
// producing the answer but no transport.
class NullSink final : public ReplySink {
public:
    void deliver(bool ok, std::string json_text) override {
        // Marks the flag and the text as used, so that the compiler cannot discard the work that
        // produced them.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(json_text.data());
    }
};

// Member order matters: dispatcher is declared last and therefore destroyed first, while the
// registry, shell and pool it was built from still exist.
struct Rig {
    HeadlessShell shell{-1, -1, "/", "/"};
    TaskPool pool{TaskPool::Options{.name = "bench"}};
    CommandRegistry registry;
    // Held by pointer because it is created at the end of the constructor body, once both commands
    // are in the registry.
    std::unique_ptr<Dispatcher> dispatcher;

    Rig() {
        using S = std::string;
        using OS = std::optional<std::string>;
        // The handler's parameters follow the args() list one by one, in order and in type. The
        // unnamed ones are not used by the body but must stay, since each receives one decoded
        // argument.
        add_command(
            registry, "bench_create_session_25", CommandMode::Sync,
            args(arg<S>("projectPath"), arg<S>("sessionId"), arg<S>("name"), arg<BenchAgent>("agentId"),
                 arg<OS>("model"), arg<OS>("effort"), arg<std::uint32_t>("maxTurns"),
                 arg<std::uint64_t>("timeoutMs"), arg<std::int32_t>("priority"), arg<double>("temperature"),
                 arg<bool>("autoContinue"), arg<bool>("isPinned"), arg<std::optional<std::uint8_t>>("iconIndex"),
                 arg<std::vector<S>>("tags"), arg<std::map<S, S>>("env"), arg<std::vector<S>>("allowedTools"),
                 arg<Json>("metadata"), arg<OS>("baseBranch"), arg<OS>("worktreePath"), arg<S>("createdAt"),
                 arg<std::optional<std::int64_t>>("retries"), arg<std::optional<double>>("budgetUsd"),
                 arg<S>("isolation"), arg<std::vector<std::int64_t>>("lineNumbers"),
                 arg<std::optional<bool>>("dryRun")),
            [](S const& project, S const& session, S const& name, BenchAgent, OS const&, OS const&, std::uint32_t,
               std::uint64_t, std::int32_t, double, bool, bool, std::optional<std::uint8_t>,
               std::vector<S> const& tags, std::map<S, S> const&, std::vector<S> const&, Json const&, OS const&,
               OS const&, S const&, std::optional<std::int64_t>, std::optional<double>, S const&,
               std::vector<std::int64_t> const& lines, std::optional<bool>) {
                // Uses a few of the decoded values at almost no cost. For payload() the sum is 28
                // + 36 + 28 characters plus 4 tags and 5 line numbers, which is 101.
                return static_cast<std::uint64_t>(project.size() + session.size() + name.size() + tags.size() +
                                                  lines.size());
            });
        // Returns the same type as the large command, so both benchmarks answer with a single
        // number and differ mainly in their arguments.
        add_command(registry, "bench_no_arguments", CommandMode::Sync, args(),
                    [] { return static_cast<std::uint64_t>(0); });
        dispatcher = std::make_unique<Dispatcher>(registry, shell, pool);
    }
};

// Decode 25 arguments, run the body, answer: one synchronous call, inline.
void BM_Command25Args_DecodeAndAnswer(benchmark::State& state) {
    Rig rig;
    // One Invocation serves the whole loop; the command name and the parsed payload are set once,
    // outside the timing, and only the reply is renewed.
    Invocation inv;
    inv.command = "bench_create_session_25";
    inv.payload = payload();
    for (auto _ : state) {
        // Every call gets its own reply handle and sink. Their allocation is timed, but the
        // baseline below does the same, so it drops out when the two results are subtracted.
        inv.reply = ReplyHandle(std::make_unique<NullSink>(), inv.command);
        rig.dispatcher->dispatch(inv);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command25Args_DecodeAndAnswer);

// The same path for a command without arguments: the fixed cost around decoding.
void BM_CommandNoArgs_Baseline(benchmark::State& state) {
    Rig rig;
    Invocation inv;
    inv.command = "bench_no_arguments";
    // Carries the full 25-argument payload although the command names none of it, so the cost of
    // passing the payload along is part of the baseline too.
    inv.payload = payload();
    for (auto _ : state) {
        inv.reply = ReplyHandle(std::make_unique<NullSink>(), inv.command);
        rig.dispatcher->dispatch(inv);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandNoArgs_Baseline);

// The 25 fields read as one described record.
void BM_Record25Fields_Read(benchmark::State& state) {
    Json const p = payload();
    for (auto _ : state) {
        auto r = json::read<SessionRequest>(p);
        if (!r) {
            // SkipWithError only marks the run as failed; a range-based loop must be left with
            // break, or the remaining iterations would still run.
            state.SkipWithError(r.error().c_str());
            break;
        }
        // Touching one field is enough to keep the record alive to the optimiser. The record is
        // destroyed at the end of each iteration, so freeing its strings and containers is timed
        // as well.
        benchmark::DoNotOptimize(r->session_id.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record25Fields_Read);

// And written back (the form every reply takes).
void BM_Record25Fields_Write(benchmark::State& state) {
    // The record is read once before the loop, which leaves only the writing to be timed.
    auto record = *json::read<SessionRequest>(payload());
    for (auto _ : state) {
        // Builds a new JSON value each time and frees it again within the iteration; turning that
        // value into text is not part of the measurement.
        Json out = json::write(record);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record25Fields_Write);

}  // namespace
}  // namespace ravel
