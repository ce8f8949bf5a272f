/*
 * Links the built fakes under the names a launch looks for, writes the scenarios they play, and
 * reads back the records they leave. read_fake_runs joins the files that share one stem into a
 * FakeRun, and wait_for_fake_run repeats that read until a predicate accepts a run. LineReader
 * stands apart: it turns a descriptor into whole lines under a time limit.
 */
#include "fake_cli/fake_cli_support.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>
#include <thread>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel::test {

namespace fs = std::filesystem;

fs::path fake_claude_binary() { return build_program("fake_claude"); }
fs::path claude_fixtures_dir() { return source_root() / "tests/agents/claude_code/fixtures"; }

fs::path install_fake_claude(fs::path const& dir) {
    fs::create_directories(dir);
    fs::path link = dir / "claude";
    std::error_code ec;
    // Removes the link itself, not its target. The error code lets a first install pass when
    // nothing is there, while create_symlink would throw on a leftover name.
    fs::remove(link, ec);
    fs::create_symlink(fake_claude_binary(), link);
    return link;
}

fs::path fake_codex_binary() { return build_program("fake_codex"); }

fs::path install_fake_codex(fs::path const& dir) {
    fs::create_directories(dir);
    fs::path link = dir / "codex";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(fake_codex_binary(), link);
    return link;
}

std::vector<std::string> FakeRun::argv() const {
    std::vector<std::string> out;
    if (auto it = start.find("argv"); it != start.end() && it->is_array())
        for (auto const& a : *it) out.push_back(a.get<std::string>());
    return out;
}

std::optional<Json> FakeRun::event(std::string const& key) const {
    for (auto const& e : events)
        if (e.contains(key)) return e;
    return std::nullopt;
}

std::vector<FakeRun> read_fake_runs(fs::path const& dir) {
    std::vector<FakeRun> runs;
    std::error_code ec;
    // With the error code, a directory that does not exist yet gives an empty list instead of an
    // exception, so polling may begin before the fake has started.
    for (auto const& entry : fs::directory_iterator(dir, ec)) {
        fs::path p = entry.path();
        // Only the start record has the extension ".json"; its temporary form ends in ".tmp" and
        // the event log in ".jsonl".
        if (p.extension() != ".json" || p.stem().extension() == ".events") continue;
        auto start = parse_json(read_text(p));
        if (!start || !start->is_object()) continue;
        FakeRun run;
        // Both values are read before the move below empties the parsed record.
        run.pid = start->value("pid", 0);
        run.started_ns = start->value("started", std::int64_t{0});
        run.start = std::move(*start);
        // The fake may be appending while this reads: a line is kept only once
        // its end has arrived, never as the piece written so far.
        std::string const input = read_text(dir / (p.stem().string() + ".stdin"));
        // For "a\nb\nc" this keeps "a" and "b" and leaves out "c".
        for (std::size_t at = 0, nl; (nl = input.find('\n', at)) != std::string::npos; at = nl + 1)
            run.stdin_lines.push_back(input.substr(at, nl - at));
        std::istringstream ev(read_text(dir / (p.stem().string() + ".events.jsonl")));
        for (std::string line; std::getline(ev, line);)
            if (auto e = parse_json(line)) run.events.push_back(std::move(*e));
        runs.push_back(std::move(run));
    }
    // Pids wrap on a busy machine: the start time orders runs, the pid only
    // breaks a tie.
    std::sort(runs.begin(), runs.end(), [](FakeRun const& a, FakeRun const& b) {
        return std::tie(a.started_ns, a.pid) < std::tie(b.started_ns, b.pid);
    });
    return runs;
}

std::optional<FakeRun> wait_for_fake_run(fs::path const& dir, std::function<bool(FakeRun const&)> const& pred,
                                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The records are read before the clock is checked, so even a zero timeout gets one look.
        for (auto& run : read_fake_runs(dir))
            if (pred(run)) return std::move(run);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered lines are served first, so one read that brought several lines answers several
        // calls without polling.
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline check decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At the end of the stream an unfinished line stays in pending_ and is not returned.
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void write_scenario(fs::path const& path, std::vector<Json> const& steps) {
    std::string text;
    for (auto const& step : steps) text += dump_json(step) + "\n";
    write_text(path, text);
}

}  // namespace ravel::test
