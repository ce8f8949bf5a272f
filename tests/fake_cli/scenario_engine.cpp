/*
 * Acts out a command-line program from a script of JSON steps: what it writes, what it waits for
 * on stdin and how it ends. load_scenario parses the steps, play runs them in order through
 * run_step, and a detached reader thread parses stdin meanwhile. The reader offers each parsed
 * line to the incoming hook and queues what the hook declines; expect_line takes lines from that
 * queue. Output and event records share out_mutex_, the queue and the end-of-input flag share
 * in_mutex_. Handlers and the hook belong in place before play, because the reader looks at the
 * hook without a lock.
 */
#include "fake_cli/scenario_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ravel::fake_cli {

namespace fs = std::filesystem;

namespace {

// Loops because write may accept only part of the data, as a pipe does when it is nearly full.
void write_all(int fd, std::string const& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // The constructor ignores SIGPIPE, so a closed pipe shows up here as an error instead of
        // killing the process.
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed reader: the line is lost, as it would be for a real CLI
        }
        done += static_cast<std::size_t>(n);
    }
}

// Opens and closes the file for each call, so the text is visible to a reader at once. A missing
// parent directory makes open fail and the text is dropped; record_start is what creates the
// record directory.
void append_file(fs::path const& path, std::string const& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
}

// Keeps an unset variable apart from one set to an empty string; callers that treat both alike
// test for empty themselves.
std::optional<std::string> env_value(std::string const& name) {
    char const* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// A file that cannot be opened reads as an empty string, so callers see no lines rather than an
// error.
std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Claims the first "*.jsonl" of a scenario directory by renaming it, so that
// two runs never play the same file.
std::optional<fs::path> claim_scenario(fs::path const& dir) {
    // Another process may rename the chosen file between the listing and our rename. The rename
    // then fails and the directory is listed afresh, at most 50 times.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<fs::path> names;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".jsonl") names.push_back(e.path());
        if (names.empty()) return std::nullopt;
        // Directory order is unspecified; sorting makes runs take the files by name, "01.jsonl"
        // before "02.jsonl".
        std::sort(names.begin(), names.end());
        fs::path claimed = names.front();
        // The suffix changes the extension: "01.jsonl.used-42" has ".used-42", so later listings
        // pass it over. The file stays in its directory, which keeps relative data files
        // resolvable.
        claimed += ".used-" + std::to_string(::getpid());
        if (::rename(names.front().c_str(), claimed.c_str()) == 0) return claimed;
    }
    return std::nullopt;
}

// Walks objects and arrays to any depth. Only a string under "session_id" is replaced; a value of
// another type there is searched like any other member.
void rewrite_session_ids(Json& value, std::string const& id) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "session_id" && member.is_string())
                member = id;
            else
                rewrite_session_ids(member, id);
        }
    } else if (value.is_array()) {
        for (auto& member : value) rewrite_session_ids(member, id);
    }
}

// "7b ff" → the bytes 0x7b 0xff; nothing when a digit is not hexadecimal or
// one is left over.
std::optional<std::string> hex_bytes(std::string const& text) {
    // Blanks go before the digits are paired, so "7 bff" means the same as "7b ff".
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\t') digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        unsigned value = 0;
        for (char c : digits.substr(i, 2)) {
            // Shifts the first digit into the high half: for "7b" the value goes 0, 0x7, then 0x70
            // | 0xb = 0x7b.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

}  // namespace

// Accepts the name with or without "SIG", so "TERM" and "SIGTERM" give the same number. An unknown
// name gives 0.
int signal_number(std::string const& name) {
    std::string n = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
    static std::map<std::string, int> const known = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},
                                                     {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
                                                     {"SEGV", SIGSEGV}, {"USR1", SIGUSR1}, {"PIPE", SIGPIPE}};
    auto it = known.find(n);
    return it == known.end() ? 0 : it->second;
}

ScenarioEngine::ScenarioEngine(std::string prefix, std::vector<std::string> argv)
    : prefix_(std::move(prefix)), argv_(std::move(argv)) {
    // An empty setting counts as unset. Without a record directory the recording functions do
    // nothing.
    if (auto dir = setting("RECORD"); dir && !dir->empty()) record_dir_ = fs::path(*dir);
    started_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    // The start time keeps two runs apart when the system reuses a pid. All record files of a run
    // begin with this stem.
    record_stem_ = std::to_string(::getpid()) + "-" + std::to_string(started_ns_);
    // Seeds the names that steps can use at once as ${pid} and ${cwd}.
    vars_["pid"] = std::to_string(::getpid());
    std::error_code ec;
    vars_["cwd"] = fs::current_path(ec).string();
    ::signal(SIGPIPE, SIG_IGN);
}

ScenarioEngine::~ScenarioEngine() = default;

// With the prefix "FAKE_CLAUDE_", for instance, the name "FIXTURES" reads FAKE_CLAUDE_FIXTURES.
std::optional<std::string> ScenarioEngine::setting(std::string const& name) const {
    return env_value(prefix_ + name);
}

// A second handler for a key replaces the first, and run_step looks here before its built-in
// steps.
void ScenarioEngine::add_step(std::string key, StepHandler handler) { steps_[std::move(key)] = std::move(handler); }

void ScenarioEngine::add_setup_step(std::string key, StepHandler handler) {
    // The key is copied into the set first, since the next line moves it away.
    setup_steps_.insert(key);
    add_step(std::move(key), std::move(handler));
}

// The hook runs on the reader thread, and returning true means it has dealt with the line, which
// then never reaches expect_line.
void ScenarioEngine::set_incoming_hook(IncomingHook hook) { incoming_ = std::move(hook); }

void ScenarioEngine::record_start(std::string const& mode) {
    if (!record_dir_) return;
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // Splits at the first "=" only, so "A=b=c" is stored as A with the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    Json rec = {{"mode", mode},
                {"argv", argv_},
                {"cwd", vars_["cwd"]},
                {"pid", ::getpid()},
                {"pgid", ::getpgrp()},
                {"sid", ::getsid(0)},
                {"started", started_ns_},
                {"env", env}};
    std::error_code ec;
    fs::create_directories(*record_dir_, ec);
    // Written whole under a temporary name, so a reader never sees half a record.
    fs::path final_path = *record_dir_ / (record_stem_ + ".json");
    fs::path tmp = final_path;
    tmp += ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the record
        // visible.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << dump_json(rec) << '\n';
    }
    fs::rename(tmp, final_path, ec);
}

void ScenarioEngine::record_event(Json event) {
    if (!record_dir_) return;
    // The reader thread and the playing thread both record events; the lock keeps their lines from
    // mixing.
    std::lock_guard lock(out_mutex_);
    append_file(*record_dir_ / (record_stem_ + ".events.jsonl"), dump_json(event) + "\n");
}

// Gives nothing when no scenario is configured. A bad line or a directory with nothing left to
// claim ends the process with 98 instead, so a broken setup is not mistaken for an empty scenario.
std::optional<std::vector<Json>> ScenarioEngine::load_scenario() {
    auto name = setting("SCENARIO");
    if (!name || name->empty()) return std::nullopt;
    fs::path path(*name);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        auto claimed = claim_scenario(path);
        if (!claimed) {
            write_stderr("fake-cli: no unclaimed scenario left in " + path.string());
            finish(98);
        }
        path = *claimed;
    }
    // Kept for resolve_data_file, which looks for relative names beside the scenario.
    scenario_dir_ = path.parent_path();
    std::vector<Json> steps;
    std::istringstream lines(read_file(path));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the number in the message matches the file.
        ++number;
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        auto step = parse_json(line);
        // An empty object is refused because play and run_step use a step's first member without
        // checking that there is one.
        if (!step || !step->is_object() || step->empty()) {
            write_stderr("fake-cli: bad scenario line " + std::to_string(number) + " of " + path.string());
            finish(98);
        }
        steps.push_back(std::move(*step));
    }
    record_event({{"scenario", path.string()}, {"steps", steps.size()}});
    return steps;
}

void ScenarioEngine::start_reader() {
    // Both play and expect_line call this; the flag makes sure a single thread reads stdin.
    if (reader_started_) return;
    reader_started_ = true;
    std::thread([this] { reader_loop(); }).detach();
}

// Bytes gather in pending until a line feed arrives, so a line may span several reads and one read
// may hold several lines. Text after the last line feed is neither recorded nor parsed when the
// input ends.
void ScenarioEngine::reader_loop() {
    std::string pending;
    char buf[65536];
    fs::path stdin_record;
    if (record_dir_) stdin_record = *record_dir_ / (record_stem_ + ".stdin");
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Recorded before parsing, so the stdin record also holds lines that are not JSON.
            if (record_dir_) append_file(stdin_record, line + "\n");
            auto value = parse_json(line);
            if (!value) {
                record_event({{"stdin_not_json", line}});
                continue;
            }
            // Called with no queue lock held, so the hook can take its time or write output
            // without blocking a waiting step.
            if (incoming_ && incoming_(*this, *value)) continue;
            std::lock_guard lock(in_mutex_);
            queued_.push_back(std::move(*value));
            in_cv_.notify_all();
        }
    }
    std::lock_guard lock(in_mutex_);
    // Set under the lock so that a waiter cannot test the flag and then miss the notification.
    stdin_ended_ = true;
    in_cv_.notify_all();
}

// True while more "expect request" steps for this method were counted than have been claimed,
// which lets the answering side tell a request the scenario wants from one it can handle itself.
bool ScenarioEngine::request_awaited(std::string const& method) const {
    std::lock_guard lock(awaited_mutex_);
    auto it = awaited_requests_.find(method);
    return it != awaited_requests_.end() && it->second > 0;
}

void ScenarioEngine::request_claimed(std::string const& method) {
    std::lock_guard lock(awaited_mutex_);
    // Stops at zero, so claiming a request that no step awaits leaves the count valid.
    if (auto it = awaited_requests_.find(method); it != awaited_requests_.end() && it->second > 0) --it->second;
}

int ScenarioEngine::play(std::vector<Json> const& steps) {
    {
        std::lock_guard lock(awaited_mutex_);
        // Counted before the reader starts, so the first request already finds the right number.
        // Two steps expecting the method "m" give 2; steps nested inside another step are not
        // counted.
        for (auto const& step : steps) {
            auto expect = step.find("expect");
            if (expect != step.end() && *expect == "request") ++awaited_requests_[step.value("method", std::string())];
        }
    }
    // Answer rules at the head apply before the first request is read, and a
    // scenario that opens with "exit" ends before it reads anything.
    std::size_t next = 0;
    while (next < steps.size() && setup_steps_.contains(steps[next].begin().key())) run_step(steps[next++]);
    // A rule further down would come into force only once the steps before it
    // are played, while the reader already answers what arrives meanwhile by
    // the old rules: the scenario's outcome would depend on timing.
    for (std::size_t later = next; later < steps.size(); ++later) {
        if (!setup_steps_.contains(steps[later].begin().key())) continue;
        write_stderr("fake-cli: the step " + dump_json(steps[later]) + " configures answers: it must open the scenario");
        finish(98);
    }
    // finish does not return, so the step is not played a second time by the loop below.
    if (next < steps.size() && steps[next].begin().key() == "exit") run_step(steps[next]);
    start_reader();
    for (; next < steps.size(); ++next) run_step(steps[next]);
    // After the last step the process stays alive until its stdin closes, and the hook goes on
    // receiving lines in that time.
    std::unique_lock lock(in_mutex_);
    in_cv_.wait(lock, [&] { return stdin_ended_; });
    lock.unlock();
    record_event({{"stdin_eof", true}, {"after", "scenario"}});
    return 0;
}

// Takes a list of steps or a single one, so a handler can pass on a nested value in either form.
// Any other type is ignored.
void ScenarioEngine::run_steps(Json const& steps) {
    if (steps.is_array())
        for (auto const& step : steps) run_step(step);
    else if (steps.is_object())
        run_step(steps);
}

// The first member names the action, and the others, such as "timeout_ms" or "save_as", are its
// options.
void ScenarioEngine::run_step(Json const& step) {
    std::string const key = step.begin().key();
    Json const& value = step.begin().value();
    // Only "line" can be matched without a registered handler; any other kind of expect ends the
    // run with 98 when there is none.
    if (key == "expect" && !(value.is_string() && value.get<std::string>() == "line")) {
        auto it = steps_.find("expect");
        if (it == steps_.end()) {
            write_stderr("fake-cli: unknown expect " + dump_json(value));
            finish(98);
        }
        it->second(*this, step);
        return;
    }
    if (auto it = steps_.find(key); it != steps_.end()) {
        it->second(*this, step);
        return;
    }
    if (key == "emit") {
        emit_json(value);
    } else if (key == "emit_raw") {
        // The text is not parsed, so a scenario can send output that is not valid JSON.
        emit_line(substitute(value.get<std::string>()));
    } else if (key == "emit_hex") {
        // Allows bytes that a JSON string cannot carry, such as a lone 0xff. Variables are not
        // substituted here.
        auto bytes = hex_bytes(value.get<std::string>());
        if (!bytes) {
            write_stderr("fake-cli: bad hexadecimal in " + dump_json(step));
            finish(98);
        }
        emit_line(*bytes);
    } else if (key == "emit_fixture") {
        fs::path path = resolve_data_file(value.get<std::string>());
        std::optional<std::string> id;
        if (auto s = step.find("session_id"); s != step.end()) id = substitute(s->get<std::string>());
        std::istringstream lines(read_file(path));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            // JSON lines are written out again from their parsed form, so spacing may differ from
            // the file; a line that does not parse passes through unchanged.
            auto parsed = parse_json(line);
            if (!parsed) {
                emit_line(line);
            } else {
                if (id) rewrite_session_ids(*parsed, *id);
                emit_line(dump_json(*parsed));
            }
            ++count;
        }
        record_event({{"fixture", path.string()}, {"lines", count}});
    } else if (key == "stderr") {
        write_stderr(substitute(value.get<std::string>()));
    } else if (key == "sleep_ms") {
        std::this_thread::sleep_for(std::chrono::milliseconds(value.get<std::int64_t>()));
    } else if (key == "expect") {
        // Substituting first lets a pattern refer to a value saved by an earlier step.
        Json pattern = substitute(step.value("match", Json::object()));
        Json line = expect_line([&](Json const& l) { return json_contains(l, pattern); }, step_limit(step),
                                "a line matching " + dump_json(pattern));
        // Saves the whole line as JSON text, not a single field of it.
        if (auto s = step.find("save_as"); s != step.end()) set_var(s->get<std::string>(), dump_json(line));
    } else if (key == "spawn" || key == "spawn_setsid") {
        spawn_command(substitute(value.get<std::string>()), key == "spawn_setsid", step.value("keep_output", false));
    } else if (key == "exit") {
        finish(value.get<int>());
    } else if (key == "kill_self") {
        int sig = signal_number(value.get<std::string>());
        // Recorded before the signal is sent, since nothing after it can be relied on to run.
        record_event({{"kill_self", value}});
        ::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
        ::pause();
        finish(99);
    } else if (key == "ignore_term") {
        ::signal(SIGTERM, value.get<bool>() ? SIG_IGN : SIG_DFL);
        // Recorded once the new disposition is in force, so a test that sees the event can send
        // SIGTERM straight away.
        record_event({{"ignore_term", value}});
    } else if (key == "close_stdout") {
        // Waits for a line being written by the other thread, so the close does not cut it short.
        std::lock_guard lock(out_mutex_);
        ::close(1);
    } else if (key == "snapshot_dir") {
        // The regular files of a directory with their contents, as they are now.
        std::string const dir = substitute(value.get<std::string>());
        Json files = Json::object();
        std::error_code ec;
        // An error ends the listing instead of throwing, so a missing directory is recorded with
        // no files. Subdirectories are not entered.
        for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec)) files[it->path().filename().string()] = read_file(it->path());
        record_event({{"snapshot", step.value("save_as", dir)}, {"files", std::move(files)}});
    } else if (key == "hang") {
        record_event({{"hang", true}});
        // pause returns after a handled signal, so it is repeated. The reader thread keeps running
        // meanwhile.
        for (;;) ::pause();
    } else {
        // A misspelt step fails the run instead of being skipped unnoticed.
        write_stderr("fake-cli: unknown step " + dump_json(step));
        finish(98);
    }
}

void ScenarioEngine::emit_line(std::string const& text) {
    std::lock_guard lock(out_mutex_);
    // Text and line feed go out under one lock, so lines from the hook and from the steps do not
    // interleave.
    write_all(1, text + "\n");
}

// Variables are filled in before the dump, so quotes or backslashes in a value are escaped
// properly.
void ScenarioEngine::emit_json(Json const& value) { emit_line(dump_json(substitute(value))); }

void ScenarioEngine::write_stderr(std::string const& text) {
    std::lock_guard lock(out_mutex_);
    write_all(2, text + "\n");
}

// Takes the earliest queued line that matches, even when others came before it; those stay queued
// for later steps. The deadline is fixed at the start, so lines that do not match do not extend
// the wait.
Json ScenarioEngine::expect_line(std::function<bool(Json const&)> const& pred, std::chrono::milliseconds limit,
                                 std::string const& what) {
    // Covers an expectation that runs before play has started the reader.
    start_reader();
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(in_mutex_);
    for (;;) {
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (pred(*it)) {
                Json line = std::move(*it);
                queued_.erase(it);
                // Released before the event is written, so the reader is not held up by file
                // output.
                lock.unlock();
                record_event({{"expected", what}, {"line", line}});
                return line;
            }
        }
        // Tested only after the queue was searched, so a line that came just before the end of
        // input still counts. Input ending during a wait is a normal end, with exit code 0.
        if (stdin_ended_) {
            lock.unlock();
            record_event({{"stdin_eof", true}, {"while_expecting", what}});
            finish(0);
        }
        if (in_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            bool again = false;
            // A matching line may arrive just as the wait times out; searching once more sends it
            // back to the loop to be taken.
            for (auto const& l : queued_) again = again || pred(l);
            if (again) continue;
            lock.unlock();
            record_event({{"expect_timeout", what}});
            write_stderr("fake-cli: timed out waiting for " + what);
            finish(kExpectTimeoutExit);
        }
    }
}

// For "a${x}b" with x set to "1", open is 1 and close is 4, the name is the one character at 3,
// and copying resumes at 5, giving "a1b". Inserted values are not scanned again, and a "${" that
// is never closed is copied as it stands.
std::string ScenarioEngine::substitute(std::string const& text) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find("${", pos);
        if (open == std::string::npos) break;
        auto close = text.find('}', open + 2);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        out += var(text.substr(open + 2, close - open - 2));
        pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Changes string values at any depth but leaves object keys alone. A replaced value remains a
// string: "${pid}" does not turn into a number.
Json ScenarioEngine::substitute(Json const& value) const {
    if (value.is_string()) return substitute(value.get<std::string>());
    if (value.is_object()) {
        Json out = Json::object();
        for (auto const& [k, v] : value.items()) out[k] = substitute(v);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& v : value) out.push_back(substitute(v));
        return out;
    }
    return value;
}

void ScenarioEngine::set_var(std::string const& name, std::string value) {
    // Variables can be touched from the reader thread through the hook as well as from the steps.
    std::lock_guard lock(vars_mutex_);
    vars_[name] = std::move(value);
}

std::string ScenarioEngine::var(std::string const& name) const {
    // "env:HOME" reads the environment variable HOME. An unset variable, like an unknown name
    // below, gives an empty string.
    if (name.rfind("env:", 0) == 0) return env_value(name.substr(4)).value_or("");
    std::lock_guard lock(vars_mutex_);
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
}

// An absolute path is used as given. A relative one is taken from the FIXTURES directory if it
// exists there, and otherwise from beside the scenario, without checking that it exists.
fs::path ScenarioEngine::resolve_data_file(std::string const& name) const {
    fs::path p(substitute(name));
    if (p.is_absolute()) return p;
    std::error_code ec;
    if (auto dir = setting("FIXTURES"); dir && !dir->empty() && fs::exists(fs::path(*dir) / p, ec))
        return fs::path(*dir) / p;
    return scenario_dir_ / p;
}

// Ends the process without running destructors, because the detached reader may still be using
// this object. _exit does not flush stdio buffers, hence the explicit flush.
void ScenarioEngine::finish(int code) {
    record_event({{"exit", code}});
    std::fflush(nullptr);
    ::_exit(code);
}

// Objects match as subsets: {"a":{"b":1}} is contained in {"a":{"b":1,"c":2},"d":3}. Everything
// else must be equal, so [1] does not match [1,2]. An empty object matches any object, which is
// what an expect without "match" relies on.
bool ScenarioEngine::json_contains(Json const& value, Json const& pattern) {
    if (pattern.is_object()) {
        if (!value.is_object()) return false;
        for (auto const& [k, v] : pattern.items()) {
            auto it = value.find(k);
            if (it == value.end() || !json_contains(*it, v)) return false;
        }
        return true;
    }
    return value == pattern;
}

std::chrono::milliseconds ScenarioEngine::step_limit(Json const& step) {
    // A step without "timeout_ms" waits up to 30 seconds.
    return std::chrono::milliseconds(step.value("timeout_ms", std::int64_t{30000}));
}

void ScenarioEngine::spawn_command(std::string const& command, bool new_session, bool keep_output) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    // The child would otherwise inherit the signal mask of the calling thread; it starts with
    // nothing blocked.
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    short flags = POSIX_SPAWN_SETSIGMASK;
    // A new session also means a new process group, so a signal sent to our group does not reach
    // the child.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // Unless asked to keep them, the grandchild holds none of our standard
    // streams, so the end of our output does not wait for it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is replaced in both cases, so the child cannot consume lines meant for the reader.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!keep_output) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::string sh = "/bin/sh", c = "-c";
    char* args[] = {sh.data(), c.data(), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        write_stderr(std::string("fake-cli: spawn failed: ") + std::strerror(rc));
        finish(98);
    }
    // Later steps can use ${spawned_pid}, the pid of the shell; each spawn overwrites the one
    // before.
    set_var("spawned_pid", std::to_string(pid));
    record_event({{"spawned", pid}, {"setsid", new_session}, {"command", command}, {"keep_output", keep_output}});
}

}  // namespace ravel::fake_cli
