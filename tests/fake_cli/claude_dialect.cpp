/*
 * Plays the Claude Code command line for tests: a version, help or auth probe is answered at once
 * from settings, and other command lines become a stream-json session. For a session,
 * run_fake_claude fixes the session id, records the start and the MCP configuration, then has
 * ClaudeDialect register its steps with the ScenarioEngine before a scenario is loaded and played.
 * Control requests are answered either by the incoming-line hook, under the auto_control mode, or
 * by an expect step that claims them. Steps share data through engine variables such as session_id
 * and user_text, and through the dialect's current model and counters.
 */
#include "fake_cli/claude_dialect.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>

#include "fake_cli/scenario_engine.h"
#include "process/subprocess.h"

namespace ravel::fake_cli {

namespace {

using namespace std::chrono_literals;

// The bare number also stands in canned_initialize and emit_init; change all three together, or
// one fake session reports two versions.
constexpr char kDefaultVersion[] = "2.1.348 (Claude Code)";
// No newline at the end, because answer_probe adds one to whatever it prints.
constexpr char kDefaultHelp[] =
    "Usage: claude [options] [command] [prompt]\n\n"
    "Options:\n"
    "  --input-format <format>   Input format: \"text\" (default), or \"stream-json\"\n"
    "  --output-format <format>  Output format: \"text\" (default), \"json\", or \"stream-json\"\n"
    "  --verbose                 Override verbose mode setting from config\n"
    "  -h, --help                Display help for command";
constexpr char kDefaultAuth[] = R"({"loggedIn":true,"authMethod":"api_key"})";
// The model of a session until an emit_init override replaces it in model_.
constexpr char kDefaultModel[] = "claude-fake-1";

// Keeps an unset variable (nullopt) apart from one set to an empty text.
std::optional<std::string> env_text(std::string const& name) {
    char const* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Writes straight to the descriptor, without a stdio buffer, so the bytes have left the process
// before answer_probe raises a signal or hangs. A short write resumes at the first unsent byte.
void write_fd(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // An interrupted write is tried again; on another failure the rest of the text is
            // dropped without a report.
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A probe run: output from the environment, then the exit the settings ask for.
int answer_probe(ScenarioEngine& engine, std::string const& which, std::string const& default_out) {
    // The which argument is also the prefix of the settings read below: "VERSION" with "EXIT" asks
    // the engine for VERSION_EXIT. A value other than VERSION or HELP is recorded as auth.
    engine.record_start(which == "VERSION" ? "version" : which == "HELP" ? "help" : "auth");
    auto get = [&](char const* name) { return engine.setting(which + "_" + name); };
    std::string out = get("STDOUT").value_or(default_out);
    // An empty text prints nothing at all, not even the newline.
    if (!out.empty()) write_fd(1, out + "\n");
    if (auto err = get("STDERR")) {
        // A repeat count that is not a number parses as 0 and is raised to 1 below, so a STDERR
        // setting is written at least once. With "x" as the text and 3 as the count, three lines
        // "x" come out.
        long repeat = std::strtol(get("STDERR_REPEAT").value_or("1").c_str(), nullptr, 10);
        for (long i = 0; i < std::max(1L, repeat); ++i) write_fd(2, *err + "\n");
    }
    // Signal and hang come after the output, so a test can have a probe that prints its answer and
    // then dies or never exits. The default action is restored first, since a signal ignored by
    // the parent stays ignored across exec and would not end the process.
    if (auto sig = get("SIGNAL")) {
        int n = signal_number(*sig);
        ::signal(n, SIG_DFL);
        ::kill(::getpid(), n);
    }
    // The endless loop is needed because pause returns whenever a signal handler has run.
    if (get("HANG").value_or("") == "1")
        for (;;) ::pause();
    return std::atoi(get("EXIT").value_or("0").c_str());
}

// Builds ids that are unique but easy to read: six digits of the process id, then a six-digit
// counter. Process 1234 gives 00000000-0000-4000-8000-001234000000 first, then the same ending in
// 000001.
std::string fake_uuid() {
    // Atomic, so calls from different threads can't draw the same number.
    static std::atomic<unsigned> counter{0};
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%06d%06u", static_cast<int>(::getpid() % 1000000),
                  counter.fetch_add(1));
    return buf;
}

// The initialize answer: the shape of the real CLI's, much shortened.
Json canned_initialize() {
    // Used by reply for a successful initialize that has no scripted response; a "response" in an
    // expect step replaces the whole object, nothing is merged.
    return Json{
        {"commands", Json::array({Json{{"name", "compact"},
                                       {"description", "Free up context by summarizing the conversation so far"},
                                       {"argumentHint", "<optional custom summarization instructions>"}},
                                  Json{{"name", "review"}, {"description", "Review a pull request"},
                                       {"argumentHint", ""}}})},
        {"agents", Json::array({Json{{"name", "general-purpose"}, {"description", "General-purpose agent"}}})},
        {"output_style", "default"},
        {"available_output_styles", Json::array({"default", "Explanatory", "Learning"})},
        {"models", Json::array({Json{{"value", "default"},
                                     {"displayName", "Default (recommended)"},
                                     {"description", "Use the default model"}},
                                Json{{"value", "sonnet"}, {"displayName", "Sonnet"}, {"description", "Fast"}}})},
        {"account", Json{{"tokenSource", "none"}, {"apiKeySource", "ANTHROPIC_API_KEY"}}},
        {"pid", ::getpid()},
        {"claude_code_version", "2.1.348"}};
}

/// The Claude Code side of one fake session.
class ClaudeDialect {
public:
    // Each handler reads the step's first member as its main value through begin(), so the member
    // named after the step has to come first in the scenario line. The handlers capture this, so
    // the dialect must live as long as the engine can call them.
    explicit ClaudeDialect(ScenarioEngine& engine) : engine_(engine) {
        engine.add_step("expect", [this](ScenarioEngine&, Json const& s) { expect(s); });
        engine.add_setup_step("auto_control", [this](ScenarioEngine&, Json const& s) { set_auto(s); });
        engine.add_step("hook", [this](ScenarioEngine&, Json const& s) { hook(s); });
        engine.add_step("emit_init", [this](ScenarioEngine&, Json const& s) { emit_init(s.begin().value()); });
        engine.add_step("emit_turn", [this](ScenarioEngine&, Json const& s) { emit_turn(s.begin().value()); });
        engine.add_step("serve_turns", [this](ScenarioEngine&, Json const& s) { serve_turns(s.begin().value()); });
        // A true result means the line has been answered here; false leaves it for an expect step.
        engine.set_incoming_hook([this](ScenarioEngine&, Json const& line) { return auto_answer(line); });
    }

    // Played when no scenario is loaded: control requests succeed automatically, and the empty
    // serve_turns object has no count, so user lines are served without a limit on their number.
    static std::vector<Json> default_scenario() {
        return {Json{{"auto_control", "success"}}, Json{{"serve_turns", Json::object()}}};
    }

private:
    static bool is_control_request(Json const& line) {
        return line.is_object() && line.value("type", "") == "control_request";
    }

    // Gives an empty text when "request" is missing or is not an object, so a malformed request
    // matches no named subtype but still matches an expect without one.
    static std::string subtype_of(Json const& request) {
        auto r = request.find("request");
        return r != request.end() && r->is_object() ? r->value("subtype", "") : "";
    }

    // The single place where control requests are answered, for both auto_answer and expect. Mode
    // "never" only records the request, "error" sends the error text, and other modes count as
    // success. A null response selects the built-in body for the subtype.
    void reply(Json const& request, std::string const& mode, Json const* response, std::string const& error) {
        std::string id = request.value("request_id", "");
        // Set before the mode is looked at and before the body is built, so a scripted response
        // can contain ${request_id}, and later steps can use the id even after "never".
        engine_.set_var("request_id", id);
        if (mode == "never") {
            engine_.record_event({{"control_unanswered", request}});
            return;
        }
        Json line;
        if (mode == "error") {
            line = {{"type", "control_response"},
                    {"response", {{"subtype", "error"}, {"request_id", id}, {"error", error}}}};
        } else {
            Json body;
            if (response) {
                // A scripted body, even an empty object, is sent in place of the built-in one.
                body = engine_.substitute(*response);
            } else {
                // The built-in bodies echo what was asked: set_model with "m2" is answered
                // {"model": "m2"}. Subtypes not named here get an empty object.
                std::string subtype = subtype_of(request);
                Json const r = request.value("request", Json::object());
                if (subtype == "initialize")
                    body = canned_initialize();
                else if (subtype == "set_model")
                    body = {{"model", r.value("model", "")}};
                else if (subtype == "set_permission_mode")
                    body = {{"mode", r.value("mode", "")}};
                else
                    body = Json::object();
            }
            line = {{"type", "control_response"},
                    {"response", {{"subtype", "success"}, {"request_id", id}, {"response", body}}}};
        }
        engine_.emit_line(dump_json(line));
        engine_.record_event({{"control_reply", line}});
    }

    // Takes control requests only; user lines always fall through to the steps that wait for them.
    bool auto_answer(Json const& line) {
        if (!is_control_request(line)) return false;
        std::string mode, error;
        {
            // The mode and its error text are copied together under the lock, so a concurrent
            // set_auto can't pair an old mode with a new text. The lock is released before reply,
            // which writes output.
            std::lock_guard lock(auto_mutex_);
            mode = auto_mode_;
            error = auto_error_;
        }
        // With "off", the initial mode, a control request stays unanswered until an expect step
        // claims it.
        if (mode == "off") return false;
        reply(line, mode, nullptr, error);
        return true;
    }

    void set_auto(Json const& step) {
        std::lock_guard lock(auto_mutex_);
        auto_mode_ = step.begin().value().get<std::string>();
        // Each auto_control step replaces the error text too; one without "error" goes back to the
        // default instead of keeping the earlier text.
        auto_error_ = step.value("error", std::string("fake control error"));
    }

    // Waits for one line of the wanted kind within the step's limit. A user line only sets
    // variables; a control request is answered as well, so a scenario that expects one should not
    // have auto_control answering it first.
    void expect(Json const& step) {
        std::string kind = step.begin().value().get<std::string>();
        auto limit = ScenarioEngine::step_limit(step);
        if (kind == "user") {
            // Without "contains" the search text is empty, which is found in every string, so the
            // first user line matches.
            std::string contains = engine_.substitute(step.value("contains", std::string()));
            Json line = engine_.expect_line(
                [&](Json const& l) {
                    return l.is_object() && l.value("type", "") == "user" &&
                           user_text(l).find(contains) != std::string::npos;
                },
                limit, "a user line");
            engine_.set_var("user_text", user_text(line));
            if (auto s = step.find("save_as"); s != step.end())
                engine_.set_var(s->get<std::string>(), user_text(line));
            // Each pattern is searched for anywhere in the text, and its name becomes a variable.
            // On "id=42", the pattern id=(\d+) stores 42, while id=\d+ has no group and stores
            // id=42. A pattern that isn't found leaves its variable as it was.
            if (auto c = step.find("capture"); c != step.end() && c->is_object())
                for (auto const& [name, pattern] : c->items()) {
                    // A named copy is required: the match holds iterators into this string, which
                    // must still exist when the group is read.
                    std::string const text = user_text(line);
                    std::smatch match;
                    std::regex const re(pattern.get<std::string>());
                    if (std::regex_search(text, match, re)) engine_.set_var(name, match[match.size() > 1 ? 1 : 0].str());
                }
        } else if (kind == "control_request") {
            std::string subtype = step.value("subtype", std::string());
            // An empty subtype accepts any control request.
            Json line = engine_.expect_line(
                [&](Json const& l) { return is_control_request(l) && (subtype.empty() || subtype_of(l) == subtype); },
                limit, "a control request " + subtype);
            auto response = step.find("response");
            // A missing "response" is passed as null, which lets reply choose the built-in body.
            reply(line, step.value("reply", std::string("success")), response == step.end() ? nullptr : &*response,
                  engine_.substitute(step.value("error", std::string("fake control error"))));
        } else {
            // A misspelled kind ends the run with status 98 rather than letting the scenario carry
            // on without the wait.
            engine_.write_stderr("fake-cli: unknown expect " + kind);
            engine_.finish(98);
        }
    }

    // Accepts both forms of content, a plain string or an array of blocks. Text blocks are joined
    // without a separator and other blocks are skipped: text "a", an image, text "b" gives "ab".
    // Without usable content the result is empty.
    static std::string user_text(Json const& line) {
        auto m = line.find("message");
        if (m == line.end() || !m->is_object()) return {};
        auto c = m->find("content");
        if (c == m->end()) return {};
        if (c->is_string()) return c->get<std::string>();
        std::string text;
        if (c->is_array())
            for (auto const& block : *c)
                if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
        return text;
    }

    // Finds the settings the launcher passed, as JSON text or as a file. They are read again for
    // every hook step, so a settings file changed during the session takes effect at the next one.
    std::optional<Json> settings_document() const {
        auto const& argv = engine_.argv();
        std::optional<std::string> value;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            // The loop doesn't stop at a match, so the last --settings wins in either spelling.
            // The 11 below is the length of "--settings=".
            if (argv[i] == "--settings" && i + 1 < argv.size()) value = argv[i + 1];
            else if (argv[i].rfind("--settings=", 0) == 0) value = argv[i].substr(11);
        }
        if (!value) return std::nullopt;
        std::string text = *value;
        // Only the first character decides: anything that doesn't start with a brace is taken as a
        // file path.
        if (text.empty() || text.front() != '{') {
            std::ifstream in(text, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        }
        auto parsed = parse_json(text);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }

    // The first hook of the event whose matcher admits the tool.
    std::optional<Json> find_hook(std::string const& event, std::string const& tool) const {
        auto settings = settings_document();
        if (!settings || !settings->is_object()) return std::nullopt;
        auto hooks = settings->find("hooks");
        if (hooks == settings->end() || !hooks->is_object()) return std::nullopt;
        auto list = hooks->find(event);
        if (list == hooks->end() || !list->is_array()) return std::nullopt;
        for (auto const& matcher : *list) {
            std::string m = matcher.value("matcher", "");
            // Apart from the empty, ".*" and "*" wildcards, the matcher is compared as a whole
            // string, not as a pattern: "Bash|Edit" does not admit Bash.
            if (!(m.empty() || m == ".*" || m == "*" || m == tool)) continue;
            auto entries = matcher.find("hooks");
            if (entries == matcher.end() || !entries->is_array()) continue;
            for (auto const& e : *entries)
                if (e.is_object() && e.value("type", "") == "command") return e;
        }
        return std::nullopt;
    }

    // Runs the configured hook command as the CLI would, with the event as JSON on its stdin, and
    // stores the outcome under the save_as name. Missing hooks, failed starts and timeouts become
    // decisions too, so a scenario can branch on them like on allow or deny.
    void hook(Json const& step) {
        std::string event = step.begin().value().get<std::string>();
        std::string name = step.value("save_as", std::string("hook"));
        Json overrides = engine_.substitute(step.value("input", Json::object()));
        // The tool name also selects the hook group. An event without a tool still looks up its
        // group with "Bash" unless the step's input names another.
        std::string tool = overrides.value("tool_name", std::string("Bash"));

        std::string sid = engine_.var("session_id");
        Json input = {{"session_id", sid},
                      {"transcript_path", engine_.var("env:HOME") + "/.claude/projects/fake/" + sid + ".jsonl"},
                      {"cwd", engine_.var("cwd")},
                      {"permission_mode", "bypassPermissions"},
                      {"hook_event_name", event}};
        if (event == "PreToolUse") {
            input["tool_name"] = tool;
            input["tool_input"] = Json{{"command", "echo hi"}};
            // Counted up first, so the ids of a session start at toolu_fake_1.
            input["tool_use_id"] = "toolu_fake_" + std::to_string(++hook_count_);
        } else if (event == "UserPromptSubmit") {
            input["prompt"] = engine_.var("user_text");
        }
        // Merged last, so the step's input can replace any member set above, including session_id
        // and tool_input.
        for (auto const& [k, v] : overrides.items()) input[k] = v;

        std::string decision, reason, out;
        // Stays -1 when no hook ran, the start failed, the time ran out, or the process ended
        // without an exit code.
        int exit_code = -1;
        auto entry = find_hook(event, tool);
        if (!entry) {
            decision = "missing";
        } else {
            SpawnOptions options;
            options.argv = {"bash", "-c", entry->value("command", "")};
            options.in = Stdio::Pipe;
            // The timeout in the settings is in seconds, 60 when absent.
            auto limit = std::chrono::seconds(entry->value("timeout", 60));
            auto ran = run_with_deadline(std::move(options), limit, dump_json(input));
            if (!ran) {
                decision = "spawn-failed";
            } else if (ran->timed_out) {
                decision = "timeout";
                out = ran->stdout_text;
            } else {
                out = ran->stdout_text;
                exit_code = ran->status.code.value_or(-1);
                // The decision comes from the printed JSON alone; the exit status is only
                // reported. Output {"hookSpecificOutput": {"permissionDecision": "deny"}} gives
                // "deny", while output that isn't a JSON object, or lacks that member, leaves
                // "none".
                decision = "none";
                auto parsed = parse_json(out);
                if (parsed && parsed->is_object()) {
                    auto specific = parsed->find("hookSpecificOutput");
                    if (specific != parsed->end() && specific->is_object()) {
                        decision = specific->value("permissionDecision", std::string("none"));
                        reason = specific->value("permissionDecisionReason", std::string());
                    }
                }
            }
            // Recorded only when an entry was found; a "missing" decision shows in the variables
            // alone.
            engine_.record_event({{"hook", event},
                                  {"command", entry->value("command", "")},
                                  {"input", input},
                                  {"stdout", out},
                                  {"exit", exit_code},
                                  {"decision", decision}});
        }
        // All four are set on every path, so reusing a save_as name can't leave values from an
        // earlier hook behind.
        engine_.set_var(name + ".decision", decision);
        engine_.set_var(name + ".reason", reason);
        engine_.set_var(name + ".stdout", out);
        engine_.set_var(name + ".exit", std::to_string(exit_code));

        auto branches = step.find("if_decision");
        if (branches == step.end() || !branches->is_object()) return;
        // The branch named after the decision comes first, then "other". With neither, the
        // scenario simply goes on.
        if (auto b = branches->find(decision); b != branches->end())
            engine_.run_steps(*b);
        else if (auto other = branches->find("other"); other != branches->end())
            engine_.run_steps(*other);
    }

    // Sends the system init line; members of the step replace or extend the defaults one by one.
    void emit_init(Json const& overrides) {
        Json line = {{"type", "system"},
                     {"subtype", "init"},
                     {"cwd", engine_.var("cwd")},
                     {"session_id", engine_.var("session_id")},
                     {"tools", Json::array({"Bash", "Edit", "Read", "Write"})},
                     {"mcp_servers", Json::array()},
                     {"model", model_},
                     {"permissionMode", "bypassPermissions"},
                     {"slash_commands", Json::array({"compact", "review"})},
                     {"apiKeySource", "ANTHROPIC_API_KEY"},
                     {"claude_code_version", "2.1.348"},
                     {"output_style", "default"},
                     {"uuid", fake_uuid()}};
        if (overrides.is_object())
            for (auto const& [k, v] : overrides.items()) line[k] = v;
        // An overridden model is kept, so later turns and init lines report it too: after an
        // emit_init with model "m2", a plain emit_turn also says "m2".
        if (line["model"].is_string()) model_ = line["model"].get<std::string>();
        engine_.emit_json(line);
    }

    // Sends one whole text turn in stream order: start, a single delta with the full text, the
    // assembled assistant message, the stops, then the result.
    void emit_turn(Json const& spec) {
        // Substituted anew for each turn, so under serve_turns a text such as "You said
        // ${user_text}" follows the latest user line.
        std::string text = engine_.substitute(spec.value("text", std::string("Hello from fake.")));
        // A model given here holds for this turn only and doesn't change model_.
        std::string model = spec.value("model", model_);
        std::string sid = engine_.var("session_id");
        std::string msg = "msg_fake_" + std::to_string(++turns_);
        // Wraps an API event in the CLI's envelope; each call draws a new uuid, while the session
        // id is shared by the turn.
        auto event = [&](Json e) {
            return Json{{"type", "stream_event"}, {"event", std::move(e)}, {"session_id", sid},
                        {"parent_tool_use_id", nullptr}, {"uuid", fake_uuid()}};
        };
        Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_creation_input_tokens", 0},
                      {"cache_read_input_tokens", 0}};
        // Used for message_start with empty content and, with the text filled in, for the
        // assistant line, so both carry the same id. The stop reason is still null here;
        // message_delta brings it.
        Json message = {{"id", msg},          {"type", "message"},    {"role", "assistant"},
                        {"model", model},     {"content", Json::array()}, {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", usage}};
        engine_.emit_line(dump_json(event({{"type", "message_start"}, {"message", message}})));
        engine_.emit_line(dump_json(event({{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}})));
        engine_.emit_line(dump_json(event(
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}})));
        Json whole = message;
        whole["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
        engine_.emit_line(dump_json(Json{{"type", "assistant"}, {"message", whole}, {"parent_tool_use_id", nullptr},
                                         {"session_id", sid}, {"uuid", fake_uuid()}}));
        engine_.emit_line(dump_json(event({{"type", "content_block_stop"}, {"index", 0}})));
        engine_.emit_line(dump_json(event({{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 5}}}})));
        engine_.emit_line(dump_json(event({{"type", "message_stop"}})));
        // Keyed by the model's name. The token counts repeat those in usage, and the cost repeats
        // total_cost_usd, so change them together.
        Json model_usage = {{model,
                             {{"inputTokens", 10}, {"outputTokens", 5}, {"cacheReadInputTokens", 0},
                              {"cacheCreationInputTokens", 0}, {"webSearchRequests", 0}, {"costUSD", 0.0001},
                              {"contextWindow", 200000}, {"maxOutputTokens", 32000}}}};
        engine_.emit_line(dump_json(Json{{"type", "result"},
                                         {"subtype", "success"},
                                         {"is_error", false},
                                         {"duration_ms", 12},
                                         {"duration_api_ms", 10},
                                         {"num_turns", 1},
                                         {"result", text},
                                         {"stop_reason", "end_turn"},
                                         {"session_id", sid},
                                         {"total_cost_usd", 0.0001},
                                         {"usage", usage},
                                         {"modelUsage", model_usage},
                                         {"permission_denials", Json::array()},
                                         {"terminal_reason", "completed"},
                                         {"uuid", fake_uuid()}}));
        // Recorded after the result line has been emitted, so this event marks a turn that was
        // sent completely.
        engine_.record_event({{"turn", msg}, {"text", text}});
    }

    void serve_turns(Json const& spec) {
        // Zero or absent means no limit: the loop then has no end of its own. With a count of 2,
        // two user lines are served and the next step runs.
        int count = spec.value("count", 0);
        for (int served = 0; count == 0 || served < count; ++served) {
            // Takes any user line, with a limit so long that an idle session doesn't fail the
            // step.
            Json line = engine_.expect_line(
                [](Json const& l) { return l.is_object() && l.value("type", "") == "user"; },
                std::chrono::hours(24), "a user line");
            // Must come before emit_turn, whose text may refer to this variable.
            engine_.set_var("user_text", user_text(line));
            emit_init(Json::object());
            emit_turn(spec);
        }
    }

    ScenarioEngine& engine_;
    // Guards auto_mode_ and auto_error_ only. The model and the counters are touched by the step
    // handlers alone, not by the incoming-line hook.
    std::mutex auto_mutex_;
    std::string auto_mode_ = "off";
    std::string auto_error_;
    std::string model_ = kDefaultModel;
    int turns_ = 0;
    int hook_count_ = 0;
};

bool has_arg(std::vector<std::string> const& argv, std::string_view a, std::string_view b = {}) {
    // Starts at 1 to skip the program's own path. The check for an empty b keeps an empty argument
    // from counting as a match when only one spelling is given.
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == a || (!b.empty() && argv[i] == b)) return true;
    return false;
}

}  // namespace

int run_fake_claude(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // A launcher that passes only an allow-listed environment (a managed
    // session) still finds its scenario and record directory beside the
    // path it ran: "<path>.scenario.jsonl" and "<path>.records".
    if (!args.empty()) {
        std::error_code ec;
        // A variable already set wins over the file beside the program. For /tmp/claude the
        // fallbacks are /tmp/claude.scenario.jsonl and /tmp/claude.records, each used only if it
        // exists. This runs before the engine is built, so the engine sees the result.
        for (auto [name, suffix] : {std::pair{"FAKE_CLAUDE_SCENARIO", ".scenario.jsonl"},
                                    std::pair{"FAKE_CLAUDE_RECORD", ".records"}})
            if (!std::getenv(name) && std::filesystem::exists(args[0] + suffix, ec))
                ::setenv(name, (args[0] + suffix).c_str(), 1);
    }
    ScenarioEngine engine("FAKE_CLAUDE_", args);
    // Probes return before a session id is set or a scenario is loaded. If both flags are given,
    // the version is answered.
    if (has_arg(args, "--version", "-v")) return answer_probe(engine, "VERSION", kDefaultVersion);
    if (has_arg(args, "--help", "-h")) return answer_probe(engine, "HELP", kDefaultHelp);
    if (args.size() >= 3 && args[1] == "auth" && args[2] == "status") return answer_probe(engine, "AUTH", kDefaultAuth);

    std::string session_id = "cli-fake";
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The last --resume wins, and one without a value after it is ignored. The 9 below is the
        // length of "--resume=", so "--resume=abc" gives "abc".
        if (args[i] == "--resume" && i + 1 < args.size()) session_id = args[i + 1];
        else if (args[i].rfind("--resume=", 0) == 0) session_id = args[i].substr(9);
    }
    // The environment has the last word, even over a resumed id.
    if (auto id = env_text("FAKE_CLAUDE_SESSION_ID")) session_id = *id;
    engine.set_var("session_id", session_id);

    engine.record_start("session");
    // Like the real CLI, --mcp-config takes a JSON text or a file holding it;
    // the record keeps the document read (or the path that could not be).
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        // Every --mcp-config that has a value is recorded, in the order given.
        if (args[i] != "--mcp-config") continue;
        std::string const& value = args[i + 1];
        if (!value.empty() && value.front() == '{') {
            engine.record_event({{"mcp_config", value}});
            continue;
        }
        std::ifstream in(value, std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty but readable file is recorded as an empty document, not as unreadable.
        if (in.bad() || !in.is_open()) engine.record_event({{"mcp_config_unreadable", value}});
        else engine.record_event({{"mcp_config", text}, {"mcp_config_path", value}});
    }
    // Built before the scenario is loaded, so that the dialect's steps are known to the engine by
    // then.
    ClaudeDialect dialect(engine);
    auto steps = engine.load_scenario();
    // Ends through finish(): the stdin reader thread must not outlive the engine.
    engine.finish(engine.play(steps ? *steps : ClaudeDialect::default_scenario()));
}

}  // namespace ravel::fake_cli
