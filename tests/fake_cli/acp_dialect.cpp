/*
 * Plays the agent side of an ACP session, as JSON-RPC lines, for tests that need a predictable
 * agent. run_fake_acp() answers the version and model queries itself; otherwise it builds an
 * AcpDialect, which registers its steps and a hook for client lines with the engine, and then
 * plays the scenario. The hook answers a request by rule, holds it or leaves it queued for an
 * expect step. Steps and answers share the engine's variables, above all acp_session_id, while
 * rules, held ids and capabilities sit behind one mutex because delayed answers run on their own
 * threads.
 */
#include "fake_cli/acp_dialect.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_cli/scenario_engine.h"
#include "process/subprocess.h"

namespace ravel::fake_cli {

namespace {

constexpr char kDefaultAcpVersion[] = "fake-acp 1.0.0";
constexpr char kDefaultAcpTurnText[] = "Hello from fake acp.";
constexpr char kDefaultGrokVersionJson[] = R"({"currentVersion":"1.0.3"})";
constexpr char kDefaultOpenCodeModels[] = "opencode/fake-model\nopenai/gpt-5";
// What a gate hook gets when gate.json gives no "timeout" (seconds).
constexpr int kDefaultGateTimeoutSecs = 360;

// A file that cannot be opened gives nullopt, while an empty file gives an empty string. Callers
// rely on the difference to report a missing file.
std::optional<std::string> read_text_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The directory a session runs in: the value of "--cwd DIR" when given,
/// else the current directory.
std::filesystem::path session_dir(ScenarioEngine const& engine) {
    auto const& args = engine.argv();
    // Starts after the program name and stops one short of the end, so a trailing "--cwd" without
    // a value is ignored. If the option is repeated, the first one counts.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--cwd") return args[i + 1];
    return engine.var("cwd");
}

/// How one method of the client is answered.
struct AcpAutoRule {
    // Answer replies at once or after the delay. Never takes the request and only records it, Off
    // leaves it queued for an expect step, and Hold keeps its id until the client sends
    // session/cancel.
    enum class Mode { Answer, Never, Off, Hold };
    Mode mode = Mode::Answer;
    // When neither result nor error is set, answer() falls back to the built-in reply for the
    // method. When both are set, the error wins.
    std::optional<Json> result;
    std::optional<Json> error;
    int delay_ms = 0;
};

/// The agent side of one fake ACP session.
class AcpDialect {
public:
    // The registered handlers capture this, so the dialect has to stay alive while the engine
    // plays. It must also be built before the scenario is loaded, as run_fake_acp() does.
    explicit AcpDialect(ScenarioEngine& engine) : engine_(engine) {
        // Both are variables, so a "set" step can replace them; serve_prompt() reads them afresh
        // for each prompt.
        engine.set_var("turn_text", kDefaultAcpTurnText);
        engine.set_var("stop_reason", "end_turn");
        capabilities_ = Json{{"loadSession", false}};
        // Text that does not parse as JSON is ignored and the default above stays in force.
        if (auto text = engine.setting("CAPABILITIES"))
            if (auto parsed = parse_json(*text)) capabilities_ = *parsed;
        if (auto text = engine.setting("INIT_META"))
            if (auto parsed = parse_json(*text)) init_meta_ = *parsed;
        // A step's argument is the value of its first member, so the step name has to come first,
        // as in {"auto": {"method": "session/prompt", "mode": "hold"}}.
        engine.add_setup_step("auto", [this](ScenarioEngine&, Json const& s) { set_rule(s.begin().value()); });
        engine.add_setup_step("set", [this](ScenarioEngine&, Json const& s) {
            // Variables are strings. Other values are stored as their JSON text, so true becomes
            // "true" and an object keeps its structure for a later parse.
            for (auto const& [k, v] : s.begin().value().items())
                engine_.set_var(k, v.is_string() ? v.get<std::string>() : dump_json(v));
        });
        engine.add_setup_step("capabilities", [this](ScenarioEngine&, Json const& s) {
            std::lock_guard lock(mutex_);
            capabilities_ = s.begin().value();
        });
        engine.add_setup_step("init_meta", [this](ScenarioEngine&, Json const& s) {
            std::lock_guard lock(mutex_);
            init_meta_ = s.begin().value();
        });
        engine.add_step("gated_tool", [this](ScenarioEngine&, Json const& s) { gated_tool(s); });
        engine.add_step("expect", [this](ScenarioEngine&, Json const& s) { expect(s); });
        engine.add_step("reply", [this](ScenarioEngine&, Json const& s) { reply_saved(s); });
        // The session id is written as a placeholder because it is not known when the step is
        // registered; notify() fills it in at the moment of sending.
        engine.add_step("update", [this](ScenarioEngine&, Json const& s) {
            notify("session/update", Json{{"sessionId", "${acp_session_id}"}, {"update", s.begin().value()}});
        });
        engine.add_step("grok", [this](ScenarioEngine&, Json const& s) {
            notify("_grok/session/notification", Json{{"sessionId", "${acp_session_id}"}, {"update", s.begin().value()}});
        });
        engine.add_step("replay", [this](ScenarioEngine&, Json const& s) { replay(s.begin().value().get<std::string>()); });
        engine.add_step("notify", [this](ScenarioEngine&, Json const& s) {
            Json const& n = s.begin().value();
            notify(n.value("method", std::string()), n.value("params", Json::object()));
        });
        engine.add_step("permission", [this](ScenarioEngine&, Json const& s) { permission(s); });
        // The id, method and params come from the nested object, while save_as, no_wait and the
        // time limit are read from the step itself, which is why both are passed on.
        engine.add_step("request", [this](ScenarioEngine&, Json const& s) {
            Json const& r = s.begin().value();
            agent_request(r.value("id", Json(0)), r.value("method", std::string()), r.value("params", Json::object()), s);
        });
        // The hook's result decides what happens to a line: true means it has been dealt with,
        // false leaves it queued for the steps that wait for input.
        engine.set_incoming_hook([this](ScenarioEngine&, Json const& line) { return incoming(line); });
    }

private:
    // A mode that is not recognised counts as "answer". A second rule for the same method replaces
    // the first entirely; fields are not merged.
    void set_rule(Json const& spec) {
        AcpAutoRule rule;
        std::string const mode = spec.value("mode", std::string("answer"));
        rule.mode = mode == "never" ? AcpAutoRule::Mode::Never
                    : mode == "off" ? AcpAutoRule::Mode::Off
                    : mode == "hold" ? AcpAutoRule::Mode::Hold
                                     : AcpAutoRule::Mode::Answer;
        if (auto r = spec.find("result"); r != spec.end()) rule.result = *r;
        if (auto e = spec.find("error"); e != spec.end()) rule.error = *e;
        rule.delay_ms = spec.value("delay_ms", 0);
        std::lock_guard lock(mutex_);
        rules_[spec.value("method", std::string())] = std::move(rule);
    }

    // Returns a copy, so the lock is released before an answer is sent. A method without a rule
    // gets the default one, which answers at once.
    AcpAutoRule rule_for(std::string const& method) {
        std::lock_guard lock(mutex_);
        auto it = rules_.find(method);
        return it == rules_.end() ? AcpAutoRule{} : it->second;
    }

    // Every line built here gets its "jsonrpc" member in this one place, so callers pass only the
    // members that differ. The argument is taken by value because its members are moved out.
    void send(Json line) {
        Json out = Json::object();
        out["jsonrpc"] = "2.0";
        for (auto& [k, v] : line.items()) out[k] = std::move(v);
        engine_.emit_line(dump_json(out));
    }
    // Replies go out as given, so callers substitute variables first where a scenario supplied the
    // content. notify() does that itself.
    void reply(Json const& id, Json const& result) { send(Json{{"id", id}, {"result", result}}); }
    void reply_error(Json const& id, Json const& error) { send(Json{{"id", id}, {"error", error}}); }
    void notify(std::string const& method, Json const& params) {
        send(Json{{"method", method}, {"params", engine_.substitute(params)}});
    }

    // A line without a method is the client's answer to one of the agent's own requests. It must
    // stay queued, or the wait in agent_request() would never see it.
    bool incoming(Json const& line) {
        if (!line.is_object() || !line.contains("method")) return false;
        std::string const method = line.value("method", "");
        if (!line.contains("id")) {
            // The held prompts are answered as soon as the cancel arrives, and the notification
            // itself still stays available to the scenario.
            if (method == "session/cancel") answer_held_prompts();
            return false;  // notifications stay queued for expects
        }
        // Has to come before the rule lookup. Otherwise the automatic answer would take the
        // request and the waiting expect step would run into its time limit.
        if (engine_.request_awaited(method)) return false;  // a later expect step answers it
        AcpAutoRule rule = rule_for(method);
        switch (rule.mode) {
            case AcpAutoRule::Mode::Off: return false;
            case AcpAutoRule::Mode::Never: engine_.record_event({{"unanswered", line}}); return true;
            // Only the id is kept, as the cancelled reply needs nothing else.
            case AcpAutoRule::Mode::Hold: {
                std::lock_guard lock(mutex_);
                held_.push_back(line["id"]);
                engine_.record_event({{"held", line}});
                return true;
            }
            case AcpAutoRule::Mode::Answer: break;
        }
        if (rule.delay_ms > 0) {
            // Sleeping here would keep the hook from returning, so the delay runs on a thread of
            // its own. The line and the rule are captured by value because both references end
            // with this call.
            std::thread([this, line, rule] {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
                answer(line, rule);
            }).detach();
            return true;
        }
        answer(line, rule);
        return true;
    }

    void answer_held_prompts() {
        std::vector<Json> held;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock empties the list in one go, so two cancels cannot answer the
            // same id twice, and the replies are sent with the lock released.
            held.swap(held_);
        }
        for (auto const& id : held) {
            reply(id, Json{{"stopReason", "cancelled"}});
            engine_.record_event({{"cancelled", id}});
        }
    }

    // The order is the rule's error, then its result, then the built-in reply. Serves the
    // automatic path as well as expect steps that give no answer of their own.
    void answer(Json const& line, AcpAutoRule const& rule) {
        Json const id = line["id"];
        std::string const method = line.value("method", "");
        Json const params = line.value("params", Json::object());
        if (rule.error) return reply_error(id, engine_.substitute(*rule.error));
        if (rule.result) return reply(id, engine_.substitute(*rule.result));
        if (method == "initialize") {
            std::lock_guard lock(mutex_);
            Json result{{"protocolVersion", 1}, {"agentCapabilities", capabilities_}, {"authMethods", Json::array()}};
            // The "_meta" member is left out altogether when none was given, which a client may
            // treat differently from an empty one.
            if (init_meta_) result["_meta"] = *init_meta_;
            return reply(id, result);
        }
        if (method == "session/new") {
            // The ids run ses_fake_1, ses_fake_2 and so on. The variable is set before the reply
            // goes out, so a step that follows the reply already uses the new id.
            std::string const session = "ses_fake_" + std::to_string(++sessions_);
            engine_.set_var("acp_session_id", session);
            return reply(id, Json{{"sessionId", session}});
        }
        if (method == "session/load") {
            // The client's id is taken over without a check, so any session can be loaded, and
            // later notifications carry that id.
            engine_.set_var("acp_session_id", params.value("sessionId", ""));
            return reply(id, Json::object());
        }
        if (method == "session/prompt") return serve_prompt(id);
        // Any other method gets an empty result, not an error, so a client can call one the
        // scenario does not mention.
        reply(id, Json::object());
    }

    // The text goes out before the reply, because the reply to session/prompt ends the turn. The
    // text passes through notify(), so turn_text may itself contain ${var} placeholders.
    void serve_prompt(Json const& id) {
        std::string const text = engine_.var("turn_text");
        notify("session/update", Json{{"sessionId", "${acp_session_id}"},
                                      {"update", {{"sessionUpdate", "agent_message_chunk"},
                                                  {"content", {{"type", "text"}, {"text", text}}}}}});
        reply(id, Json{{"stopReason", engine_.var("stop_reason")}});
        engine_.record_event({{"prompt", id}, {"text", text}});
    }

    // Waits for a client request by method and params, saves it under a name and answers it,
    // unless the step says no_reply.
    void expect(Json const& step) {
        std::string const kind = step.begin().value().get<std::string>();
        if (kind != "request") {
            engine_.write_stderr("fake-cli: unknown expect " + kind);
            engine_.finish(98);
        }
        std::string const method = step.value("method", std::string());
        // Substituted once, before the wait, so the pattern uses the variables as they stand when
        // the step begins.
        Json const pattern = engine_.substitute(step.value("match", Json::object()));
        Json line = engine_.expect_line(
            [&](Json const& l) {
                return l.is_object() && l.contains("id") && l.value("method", "") == method &&
                       ScenarioEngine::json_contains(l.value("params", Json()), pattern);
            },
            ScenarioEngine::step_limit(step), "a request " + method);
        // Counterpart of the request_awaited() test in incoming(): the engine is told that the
        // request this step was waiting for has been taken.
        engine_.request_claimed(method);
        std::string const name = step.value("save_as", std::string("request"));
        // Stored as JSON text so that the id keeps its type: the number 1 is saved as 1 and the
        // string "1" with its quotes. reply_saved() parses it back, and a client matching ids
        // strictly gets the same one.
        engine_.set_var(name + ".id", dump_json(line["id"]));
        engine_.set_var(name + ".params", dump_json(line.value("params", Json())));
        // With no_reply the request stays open, and a later "reply" step can answer it under the
        // saved name.
        if (step.value("no_reply", false)) return;
        if (auto e = step.find("error"); e != step.end()) return reply_error(line["id"], engine_.substitute(*e));
        if (auto r = step.find("result"); r != step.end()) return reply(line["id"], engine_.substitute(*r));
        // A default rule is passed on purpose: an "auto" rule for this method is not consulted,
        // and the built-in reply is used.
        answer(line, AcpAutoRule{});
    }

    // A captured transcript of the agent's notifications, one JSON-RPC line
    // each: every "sessionId" of the params becomes this session's, strings
    // get ${var} substitution, lines that are not JSON go out unchanged.
    void replay(std::string const& name) {
        std::ifstream in(engine_.resolve_data_file(name));
        if (!in) {
            engine_.write_stderr("fake-cli: no replay file " + name);
            engine_.finish(98);
        }
        for (std::string text; std::getline(in, text);) {
            // The carriage return is in the set so that an empty line of a CRLF file counts as
            // blank as well.
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto line = parse_json(text);
            if (!line || !line->is_object()) {
                engine_.emit_line(text);
                continue;
            }
            Json out = engine_.substitute(*line);
            // Runs after the substitution and replaces whatever id was recorded, so a transcript
            // can be used in any session. Only a sessionId directly inside params is replaced; one
            // nested deeper goes out as recorded.
            if (auto params = out.find("params"); params != out.end() && params->is_object() && params->contains("sessionId"))
                (*params)["sessionId"] = engine_.var("acp_session_id");
            // Goes out without send(), so the line needs its own "jsonrpc" member, as a captured
            // line has.
            engine_.emit_line(dump_json(out));
        }
        engine_.record_event({{"replayed", name}});
    }

    // Answers a request that an expect step saved earlier. The name has to match that step's
    // save_as, which is "request" by default; without result or error the reply is an empty
    // object.
    void reply_saved(Json const& step) {
        std::string const name = step.begin().value().get<std::string>();
        auto id = parse_json(engine_.var(name + ".id"));
        if (!id) {
            engine_.write_stderr("fake-cli: no saved request " + name);
            engine_.finish(98);
        }
        if (auto e = step.find("error"); e != step.end()) return reply_error(*id, engine_.substitute(*e));
        reply(*id, engine_.substitute(step.value("result", Json::object())));
    }

    void permission(Json const& step) {
        Json request = step.begin().value();
        Json options = Json::array();
        for (auto const& o : request.value("options", Json::array())) {
            // A bare string is shorthand for a full option: "allow_once" becomes optionId
            // "opt-allow_once" with "allow_once" as both name and kind. Objects are passed
            // through, for options that need other values.
            if (o.is_string()) {
                std::string const kind = o.get<std::string>();
                options.push_back(Json{{"optionId", "opt-" + kind}, {"name", kind}, {"kind", kind}});
            } else {
                options.push_back(o);
            }
        }
        Json params = Json::object();
        params["sessionId"] = "${acp_session_id}";
        params["toolCall"] = request.value("toolCall", Json::object());
        params["options"] = std::move(options);
        // The id is read from the step, next to save_as and no_wait, and not from the nested
        // request. It is 0 when absent.
        agent_request(step.value("id", Json(0)), "session/request_permission", params, step);
    }

    void agent_request(Json const& id, std::string const& method, Json const& params, Json const& step) {
        Json line = Json::object();
        line["id"] = engine_.substitute(id);
        line["method"] = method;
        line["params"] = engine_.substitute(params);
        send(line);
        // The scenario goes on at once. The client's answer is not collected here and stays
        // queued, because incoming() does not take lines without a method.
        if (step.value("no_wait", false)) {
            engine_.record_event({{"agent_request", line}});
            return;
        }
        Json const want = line["id"];
        // An answer has an id but no method, which tells it apart from a client request that
        // happens to use the same id. The comparison respects type, so 0 is not matched by "0".
        Json answer = engine_.expect_line(
            [&](Json const& l) { return l.is_object() && !l.contains("method") && l.contains("id") && l["id"] == want; },
            ScenarioEngine::step_limit(step), "the answer to agent request " + dump_json(want));
        // The whole line is saved, not just its result, so a scenario can also look at an error
        // the client sent back.
        engine_.set_var(step.value("save_as", std::string("answer")), dump_json(answer));
        engine_.record_event({{"agent_request", line}, {"answer", answer}});
    }

    // A tool call gated the way the Grok CLI gates it: the PreToolUse hooks of
    // $GROK_HOME/hooks/gate.json run first, each with the pre_tool_use payload
    // on stdin; exit status 2 or a "deny" decision stops the call, anything
    // else (no gate, no verdict, a failed hook) lets it run.
    void gated_tool(Json const& step) {
        Json const call = engine_.substitute(step.begin().value());
        std::string const call_id = call.value("toolCallId", std::string("call_1"));
        std::string const tool_name = call.value("tool_name", std::string());
        Json const tool_input = call.value("tool_input", Json::object());
        // The call is announced as pending before a hook runs, and the update below refers to it
        // by the same toolCallId.
        Json announce{{"sessionUpdate", "tool_call"}, {"toolCallId", call_id},
                      {"title", call.value("title", tool_name)}, {"kind", call.value("kind", std::string("other"))},
                      {"status", "pending"}, {"rawInput", tool_input}};
        notify("session/update", Json{{"sessionId", "${acp_session_id}"}, {"update", announce}});

        Json payload{{"hook_event_name", "pre_tool_use"}, {"session_id", engine_.var("acp_session_id")},
                     {"cwd", session_dir(engine_).string()}, {"tool_name", tool_name}, {"tool_input", tool_input}};
        Json gate = Json{{"tool_name", tool_name}, {"hooks", Json::array()}};
        bool allowed = true;
        std::string reason;
        for (auto const& hook : gate_hooks(gate)) {
            Json run = run_gate_hook(hook, payload);
            // A hook that could not be started has neither member: -1 stands in for the status and
            // indexing adds a null verdict, so the call is not denied. A hook that exits with 0
            // and prints {"decision": "deny"} does deny it.
            bool const denied = run.value("exit", -1) == 2 ||
                                (run["verdict"].is_object() && run["verdict"].value("decision", "") == "deny");
            if (denied) {
                allowed = false;
                // Only a JSON verdict carries a reason. A hook that denies by status 2 alone
                // leaves it empty.
                if (run["verdict"].is_object()) reason = run["verdict"].value("reason", "");
            }
            // The run is moved away here, so the verdict has to be read before. The denying hook
            // is recorded first and then ends the loop, so later hooks do not run.
            gate["hooks"].push_back(std::move(run));
            if (denied) break;
        }
        gate["ran"] = allowed;

        Json done{{"sessionUpdate", "tool_call_update"}, {"toolCallId", call_id}};
        std::string const text = allowed ? call.value("output", std::string("done")) : "Denied by hook: " + reason;
        done["status"] = allowed ? "completed" : "failed";
        done["content"] = Json::array({Json{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
        notify("session/update", Json{{"sessionId", "${acp_session_id}"}, {"update", done}});
        // Saved as "allow" or "deny", under "gate" unless the step names another variable, so that
        // later steps can refer to the outcome.
        engine_.set_var(step.value("save_as", std::string("gate")), allowed ? "allow" : "deny");
        engine_.record_event({{"gate", std::move(gate)}});
    }

    // The command hooks of gate.json's PreToolUse groups; gate records why
    // there are none when the file is missing or unreadable.
    std::vector<Json> gate_hooks(Json& gate) {
        // Each early return gives back an empty list, and with no hook to deny it the tool call
        // runs.
        std::vector<Json> hooks;
        char const* home = std::getenv("GROK_HOME");
        if (!home || !*home) {
            gate["error"] = "GROK_HOME is not set";
            return hooks;
        }
        std::filesystem::path const path = std::filesystem::path(home) / "hooks" / "gate.json";
        gate["path"] = path.string();
        auto text = read_text_file(path);
        if (!text) {
            gate["error"] = "no gate.json";
            return hooks;
        }
        auto parsed = parse_json(*text);
        if (!parsed || !parsed->is_object()) {
            gate["error"] = "gate.json is not a JSON object";
            return hooks;
        }
        // Points into parsed, which lives until the function returns; the hooks are copied out of
        // it.
        Json const* groups = nullptr;
        if (auto h = parsed->find("hooks"); h != parsed->end() && h->is_object())
            if (auto p = h->find("PreToolUse"); p != h->end() && p->is_array()) groups = &*p;
        if (!groups) return hooks;
        // The expected shape is {"hooks": {"PreToolUse": [{"hooks": [{"type": "command",
        // "command": "..."}]}]}}. Groups are not filtered by tool, so each command hook runs for
        // each gated call, in file order.
        for (auto const& group : *groups)
            if (group.is_object())
                for (auto const& hook : group.value("hooks", Json::array()))
                    if (hook.is_object() && hook.value("type", "") == "command" && hook.contains("command"))
                        hooks.push_back(hook);
        return hooks;
    }

    // Runs one hook command by the shell, in our process group so that it
    // ends with us, within the hook's own time limit.
    Json run_gate_hook(Json const& hook, Json const& payload) {
        std::string const command = hook.value("command", std::string());
        int const timeout = hook.value("timeout", kDefaultGateTimeoutSecs);
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", command};
        options.in = Stdio::Pipe;
        options.new_process_group = false;
        Json run{{"command", command}};
        // The payload goes to the hook's stdin as one JSON text, and the timeout counts in
        // seconds.
        auto out = run_with_deadline(options, std::chrono::seconds(timeout), dump_json(payload));
        if (!out) {
            run["error"] = out.error().message();
            return run;
        }
        run["timed_out"] = out->timed_out;
        run["exit"] = out->status.code ? Json(*out->status.code) : Json(nullptr);
        run["stdout"] = out->stdout_text;
        auto verdict = parse_json(out->stdout_text);
        // Output that is not JSON, including none at all, gives a null verdict, and then only the
        // exit status can deny the call.
        run["verdict"] = verdict ? *verdict : Json(nullptr);
        return run;
    }

    ScenarioEngine& engine_;
    // Guards rules_, held_, capabilities_ and init_meta_ once the constructor has installed the
    // hook. The constructor itself fills them without the lock, before a handler can run.
    std::mutex mutex_;
    std::map<std::string, AcpAutoRule> rules_;
    std::vector<Json> held_;
    Json capabilities_;
    std::optional<Json> init_meta_;
    // Atomic because delayed answers to session/new may count up from several threads at once.
    std::atomic<int> sessions_{0};
};

}  // namespace

// The subcommand is recognised only as the first argument. Everything else starts a session, and a
// command line without arguments does too.
int run_fake_acp(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    ScenarioEngine engine("FAKE_ACP_", args);
    if (args.size() >= 2 && args[1] == "--version") {
        engine.record_start("version");
        // The default replaces only a setting that is absent. One set to an empty string is kept
        // and prints nothing, which lets a test imitate a program with no version output.
        std::string const out = engine.setting("VERSION_STDOUT").value_or(kDefaultAcpVersion);
        if (!out.empty()) engine.emit_line(out);
        // Text that is not a number becomes 0 through atoi and so means success.
        return std::atoi(engine.setting("VERSION_EXIT").value_or("0").c_str());
    }
    if (args.size() >= 2 && args[1] == "version") {
        // The Grok CLI's `version --json`.
        engine.record_start("version");
        std::string const out = engine.setting("VERSION_JSON").value_or(kDefaultGrokVersionJson);
        if (!out.empty()) engine.emit_line(out);
        return std::atoi(engine.setting("VERSION_EXIT").value_or("0").c_str());
    }
    if (args.size() >= 2 && args[1] == "models") {
        // OpenCode's model list: one provider/model per line.
        engine.record_start("models");
        std::string const out = engine.setting("MODELS").value_or(kDefaultOpenCodeModels);
        if (!out.empty()) engine.emit_line(out);
        return std::atoi(engine.setting("MODELS_EXIT").value_or("0").c_str());
    }
    engine.record_start("acp");
    {
        // The project's opencode.json as the session found it at start.
        std::filesystem::path const config = session_dir(engine) / "opencode.json";
        auto text = read_text_file(config);
        // A null records that there was no opencode.json, as distinct from an empty string for an
        // empty file. It is read before the scenario starts, so later changes to the file do not
        // show here.
        engine.record_event({{"opencode_json", text ? Json(*text) : Json(nullptr)}, {"path", config.string()}});
    }
    // Comes before load_scenario() so that the dialect's steps and default variables are in place
    // when the scenario is read.
    AcpDialect dialect(engine);
    auto steps = engine.load_scenario();
    // Ends through finish(): the stdin reader thread must not outlive the engine.
    engine.finish(engine.play(steps ? *steps : std::vector<Json>{}));
}

}  // namespace ravel::fake_cli
