/*
 * Acts as the app-server side of a Codex session for tests, by giving a ScenarioEngine extra steps
 * and a hook for incoming lines. The hook leaves a request queued for an expect step or answers it
 * by the rule set for its method, with canned results where the rule gives none. Delayed answers
 * run on threads of their own, so the rule map sits behind a mutex and the id counters are atomic.
 * Version and login probes are answered first, without building the dialect.
 */
#include "fake_cli/codex_dialect.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "fake_cli/scenario_engine.h"

namespace ravel::fake_cli {

namespace {

constexpr char kDefaultCodexVersion[] = "codex-cli 0.169.0";
constexpr char kDefaultTurnText[] = "Hello from fake codex.";

Json canned_models() {
    return Json{{"data", Json::array({Json{{"id", "fake-mini"},
                                           {"model", "fake-mini"},
                                           {"displayName", "Fake Mini"},
                                           {"description", "A small fake model"},
                                           {"isDefault", false}},
                                      Json{{"id", "fake-large"},
                                           {"model", "fake-large"},
                                           {"displayName", "Fake Large"},
                                           {"description", "The default fake model"},
                                           {"isDefault", true},
                                           {"supportedReasoningEfforts",
                                            Json::array({Json{{"reasoningEffort", "low"}},
                                                         Json{{"reasoningEffort", "high"}}})},
                                           {"defaultReasoningEffort", "low"}}})}};
}

/// How one method is answered.
struct AutoRule {
    // Never and Off both send nothing. Never consumes the request and records it, while Off leaves
    // it queued for an expect step.
    enum class Mode { Answer, Never, Off };
    Mode mode = Mode::Answer;
    // When unset, answer() falls back to its built-in reply for the method. If both result and
    // error are set, the error wins.
    std::optional<Json> result;
    std::optional<Json> error;
    int delay_ms = 0;
};

/// The Codex app-server side of one fake session.
class CodexDialect {
public:
    // The callbacks capture this, so the dialect must live as long as the engine may call them.
    // The default turn text is set first so that a "set" step can replace it.
    explicit CodexDialect(ScenarioEngine& engine) : engine_(engine) {
        engine.set_var("turn_text", kDefaultTurnText);
        engine.add_setup_step("auto", [this](ScenarioEngine&, Json const& s) { set_rule(s.begin().value()); });
        engine.add_setup_step("set", [this](ScenarioEngine&, Json const& s) {
            // Strings are stored bare and other values as JSON text, so {"n": 5} makes ${n} the
            // text 5.
            for (auto const& [k, v] : s.begin().value().items())
                engine_.set_var(k, v.is_string() ? v.get<std::string>() : dump_json(v));
        });
        engine.add_step("expect", [this](ScenarioEngine&, Json const& s) { expect(s); });
        engine.add_step("server_request", [this](ScenarioEngine&, Json const& s) { server_request(s); });
        engine.set_incoming_hook([this](ScenarioEngine&, Json const& line) { return incoming(line); });
    }

private:
    // Replaces the whole rule of the method and merges nothing: a "delay_ms" step followed by a
    // "result" step for the same method loses the delay. An unknown mode counts as "answer".
    void set_rule(Json const& spec) {
        AutoRule rule;
        std::string mode = spec.value("mode", std::string("answer"));
        rule.mode = mode == "never" ? AutoRule::Mode::Never : mode == "off" ? AutoRule::Mode::Off : AutoRule::Mode::Answer;
        if (auto r = spec.find("result"); r != spec.end()) rule.result = *r;
        if (auto e = spec.find("error"); e != spec.end()) rule.error = *e;
        rule.delay_ms = spec.value("delay_ms", 0);
        std::lock_guard lock(mutex_);
        rules_[spec.value("method", std::string())] = std::move(rule);
    }

    // Returns a copy, so the lock is not held while an answer is delayed or sent, and a later
    // change cannot alter an answer under way. A method without a rule gets the default one:
    // answer at once.
    AutoRule rule_for(std::string const& method) {
        std::lock_guard lock(mutex_);
        auto it = rules_.find(method);
        return it == rules_.end() ? AutoRule{} : it->second;
    }

    // Returns true when the line is dealt with and false when it must stay available to the steps.
    // Notifications have no id and answers to server_request have no method, so both take the
    // false path.
    bool incoming(Json const& line) {
        if (!line.is_object() || !line.contains("method") || !line.contains("id")) return false;
        std::string const method = line.value("method", "");
        // Checked before the rule, so an expect step gets its request even when the method is set
        // to "never".
        if (engine_.request_awaited(method)) return false;  // a later expect step answers it
        AutoRule rule = rule_for(method);
        if (rule.mode == AutoRule::Mode::Off) return false;
        if (rule.mode == AutoRule::Mode::Never) {
            engine_.record_event({{"unanswered", line}});
            return true;
        }
        if (rule.delay_ms > 0) {
            // Waits on a separate thread so that later requests are not held up: with a delay on
            // request 1 only, request 2 can be answered first. The line and rule are copied
            // because the caller's references end with this call.
            std::thread([this, line, rule] {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
                answer(line, rule);
            }).detach();
            return true;
        }
        answer(line, rule);
        return true;
    }

    void reply(Json const& id, Json const& result) {
        engine_.emit_line(dump_json(Json{{"id", id}, {"result", result}}));
    }
    void reply_error(Json const& id, Json const& error) {
        engine_.emit_line(dump_json(Json{{"id", id}, {"error", error}}));
    }

    // Order matters: scripted error, scripted result, then the built-in reply. A scripted result
    // for turn/start therefore skips serve_turn(), so no notifications follow and ${turn_id} stays
    // as it was. Variables are substituted at answer time, not when the rule is set.
    void answer(Json const& line, AutoRule const& rule) {
        Json const id = line["id"];
        std::string const method = line.value("method", "");
        Json const params = line.value("params", Json::object());
        if (rule.error) return reply_error(id, engine_.substitute(*rule.error));
        if (rule.result) return reply(id, engine_.substitute(*rule.result));
        if (method == "initialize") return reply(id, Json{{"userAgent", "fake-codex"}});
        if (method == "model/list") return reply(id, canned_models());
        if (method == "config/read") {
            Json config = Json{{"model_context_window", 272000}};
            // An empty variable counts as unset and leaves the member out of the config.
            if (std::string tier = engine_.var("service_tier"); !tier.empty()) config["service_tier"] = tier;
            return reply(id, Json{{"config", std::move(config)}});
        }
        if (method == "thread/start") {
            // Counts up before use, so the first thread is thr_fake_1. The variable is set before
            // the reply goes out.
            std::string thread = "thr_fake_" + std::to_string(++threads_);
            engine_.set_var("thread_id", thread);
            reply(id, Json{{"thread", {{"id", thread}}}});
            engine_.emit_json(Json{{"method", "thread/started"}, {"params", {{"thread", {{"id", thread}}}}}});
            return;
        }
        if (method == "thread/resume") {
            // Echoes the requested id without checking that such a thread was started. Unlike
            // thread/start, no notification follows.
            std::string thread = params.value("threadId", "");
            engine_.set_var("thread_id", thread);
            return reply(id, Json{{"thread", {{"id", thread}}}});
        }
        if (method == "turn/start") return serve_turn(id, params);
        reply(id, Json::object());
    }

    // Sends the reply before the notifications, so the client knows the turn id when they arrive.
    // The first turn is turn_1 with item msg_turn_1. The whole turn is sent in one go; a scenario
    // that needs to stop midway must claim turn/start with an expect step.
    void serve_turn(Json const& id, Json const& params) {
        std::string const thread = params.value("threadId", "");
        std::string const turn = "turn_" + std::to_string(++turns_);
        engine_.set_var("turn_id", turn);
        reply(id, Json{{"turnId", turn}});
        std::string const text = engine_.var("turn_text");
        engine_.emit_json(Json{{"method", "turn/started"},
                               {"params", {{"threadId", thread}, {"turn", {{"id", turn}}}}}});
        engine_.emit_line(dump_json(Json{{"method", "item/agentMessage/delta"},
                                         {"params", {{"threadId", thread}, {"itemId", "msg_" + turn}, {"delta", text}}}}));
        engine_.emit_json(Json{{"method", "turn/completed"},
                               {"params",
                                {{"threadId", thread},
                                 {"turn",
                                  {{"id", turn},
                                   {"status", "completed"},
                                   {"usage", {{"inputTokens", 12}, {"outputTokens", 5}}}}}}}});
        engine_.record_event({{"turn", turn}, {"text", text}});
    }

    void expect(Json const& step) {
        std::string const kind = step.begin().value().get<std::string>();
        if (kind != "request") {
            engine_.write_stderr("fake-cli: unknown expect " + kind);
            engine_.finish(98);
        }
        std::string const method = step.value("method", std::string());
        Json const pattern = engine_.substitute(step.value("match", Json::object()));
        Json line = engine_.expect_line(
            [&](Json const& l) {
                return l.is_object() && l.contains("id") && l.value("method", "") == method &&
                       ScenarioEngine::json_contains(l.value("params", Json()), pattern);
            },
            ScenarioEngine::step_limit(step), "a request " + method);
        // Releases this step's hold on the method; once no later step awaits it, incoming() goes
        // back to applying the rules.
        engine_.request_claimed(method);
        std::string const name = step.value("save_as", std::string("request"));
        // Stored as JSON text, so a string id keeps its quotes and can be pasted into an emitted
        // line as it is.
        engine_.set_var(name + ".id", dump_json(line["id"]));
        engine_.set_var(name + ".params", dump_json(line.value("params", Json())));
        if (step.value("no_reply", false)) return;
        if (auto e = step.find("error"); e != step.end()) return reply_error(line["id"], engine_.substitute(*e));
        if (auto r = step.find("result"); r != step.end()) return reply(line["id"], engine_.substitute(*r));
        // A blank rule rather than rule_for(): "auto" settings do not apply to a claimed request.
        // It gets the built-in reply, which for turn/start is a whole turn.
        AutoRule rule;
        answer(line, rule);
    }

    void server_request(Json const& step) {
        // Only id, method and params are sent on; the id defaults to 0.
        Json request = engine_.substitute(step.begin().value());
        Json const id = request.value("id", Json(0));
        Json line = Json::object();
        line["id"] = id;
        line["method"] = request.value("method", "");
        line["params"] = request.value("params", Json::object());
        engine_.emit_line(dump_json(line));
        Json answer = engine_.expect_line(
            [&](Json const& l) { return l.is_object() && !l.contains("method") && l.contains("id") && l["id"] == id; },
            ScenarioEngine::step_limit(step), "the answer to server request " + dump_json(id));
        engine_.set_var(step.value("save_as", std::string("answer")), dump_json(answer));
        engine_.record_event({{"server_request", line}, {"answer", answer}});
    }

    ScenarioEngine& engine_;
    std::mutex mutex_;
    std::map<std::string, AutoRule> rules_;
    std::atomic<int> threads_{0};
    std::atomic<int> turns_{0};
};

// Expects argv already recognised as a probe: whatever is not --version is treated as login
// status. A version text set to empty prints nothing, and an exit code that is not a number
// becomes 0 through atoi.
int answer_codex_probe(ScenarioEngine& engine, std::vector<std::string> const& args) {
    if (args.size() >= 2 && args[1] == "--version") {
        engine.record_start("version");
        std::string out = engine.setting("VERSION_STDOUT").value_or(kDefaultCodexVersion);
        if (!out.empty()) engine.emit_line(out);
        return std::atoi(engine.setting("VERSION_EXIT").value_or("0").c_str());
    }
    engine.record_start("login-status");
    // Hangs before any output. The loop is needed because pause() returns after a handled signal.
    if (engine.setting("LOGIN_HANG").value_or("") == "1")
        for (;;) ::pause();
    int const code = std::atoi(engine.setting("LOGIN_EXIT").value_or("0").c_str());
    engine.emit_line(code == 0 ? "Logged in using an API key" : "Not logged in");
    return code;
}

}  // namespace

int run_fake_codex(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    ScenarioEngine engine("FAKE_CODEX_", args);
    // Matches by position, so --version after another argument starts a session instead.
    bool const version = args.size() >= 2 && args[1] == "--version";
    bool const login = args.size() >= 3 && args[1] == "login" && args[2] == "status";
    if (version || login) return answer_codex_probe(engine, args);
    engine.record_start("app-server");
    // Must exist before the scenario is loaded and played, since its constructor registers the
    // steps.
    CodexDialect dialect(engine);
    auto steps = engine.load_scenario();
    // Ends through finish(): the stdin reader thread must not outlive the engine.
    engine.finish(engine.play(steps ? *steps : std::vector<Json>{}));
}

}  // namespace ravel::fake_cli
