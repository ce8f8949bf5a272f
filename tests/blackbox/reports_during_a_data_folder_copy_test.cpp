// An agent of a project-context session reports a long batch of
// observations through the loopback MCP endpoint the application handed its
// CLI, from several clients at once, while the user copies the data folder
// by hard links (`cp -al`) and starts the copy. The original's next append
// takes its journal into a file of its own; that take-over is held at its
// exchange of names while the copy starts (as a long journal or a slow disk
// would hold it), so appends already under way meet it. The copy is refused
// while the original has the database open; the original goes on, ends
// cleanly, and its journal holds every observation the endpoint accepted,
// each once.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "blackbox/fake_claude_project.h"
#include "core/text.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "process/subprocess.h"
#include "project_context/storage/observations.h"
#include "support/fs_personality.h"
#include "support/harness.h"
#include "support/project_context_store.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kObservationsPerReport = 8;
// Reports accepted before the copy is taken, and after the original took its
// journal into a file of its own, before the batch ends.
constexpr int kReportsAround = 20;

// The loopback endpoint the CLI was handed, split for an HTTP client.
struct HandedEndpoint {
    std::string host;
    int port = 0;
    std::string path;
};

// The project-context server's endpoint in the MCP configuration the fake
// CLI recorded ("http://{host}:{port}{path}"); none where it recorded none.
std::optional<HandedEndpoint> handed_endpoint(FakeRun const& run) {
    auto const recorded = run.event("mcp_config");
    if (!recorded) return std::nullopt;
    Json const config = Json::parse((*recorded)["mcp_config"].get<std::string>(), nullptr, false);
    if (config.is_discarded() || !config["mcpServers"].is_object()) return std::nullopt;
    auto const server = config["mcpServers"].find("ravelthorn_project_context");
    if (server == config["mcpServers"].end()) return std::nullopt;
    std::string const url = server->value("url", "");
    std::string_view rest = url;
    if (!rest.starts_with("http://")) return std::nullopt;
    rest.remove_prefix(7);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto const colon = rest.substr(0, slash).rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HandedEndpoint{std::string(rest.substr(0, colon)),
                          std::stoi(std::string(rest.substr(colon + 1, slash - colon - 1))),
                          std::string(rest.substr(slash))};
}

// The ids of the observations in the journal of data's store, in order.
std::vector<std::string> journalled(fs::path const& data) {
    fs::path const store = project_context_store(data);
    if (store.empty()) return {};
    project_context::storage::ObservationJournal const journal(store / "observations.jsonl", data);
    std::vector<std::string> ids;
    for (auto const& o : journal.read_all()) ids.push_back(o.id);
    return ids;
}

// Client c's report n (request id n): kObservationsPerReport observations,
// each a claim of its own.
Json report_call(int c, int n) {
    Json observations = Json::array();
    for (int k = 0; k < kObservationsPerReport; ++k)
        observations.push_back(
            {{"claim", fmt::format("The build of part {}-{}-{} runs with the flag -O{}", c, n, k, k)}});
    return {{"jsonrpc", "2.0"},
            {"id", n},
            {"method", "tools/call"},
            {"params",
             {{"name", "ravelthorn_project_context_report"},
              {"arguments", {{"taskOutcome", "completed"}, {"observations", observations}}}}}};
}

// cp -al from to: every file of to a second name of the one in from.
void copy_by_hard_links(fs::path const& from, fs::path const& to) {
    auto run = run_with_deadline({.argv = {"cp", "-al", from.string(), to.string()}}, 60s);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->stderr_text;
}

// Clients of the endpoint, each posting reports one after another until
// stopped, keeping every observation id the endpoint accepted. A report
// answered past the endpoint's deadline or refused for want of a permit (a
// loaded machine) accepted nothing and is passed over; any other answer but
// "accepted" ends its client and is kept as a failure.
class ReportingClients {
public:
    ReportingClients(HandedEndpoint endpoint, int count) : endpoint_(std::move(endpoint)) {
        for (int c = 0; c < count; ++c) threads_.emplace_back([this, c] { report(c); });
    }
    ~ReportingClients() { stop(); }

    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int reports() const { return reports_; }
    std::set<std::string> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    enum class Answer { Accepted, Passed, Failed };

    // What the endpoint answered to body; the output of a tool call in output.
    Answer post(httplib::Client& client, Json const& body, Json& output) {
        auto r = client.Post(endpoint_.path, dump_json(body), "application/json");
        if (!r) return fail(httplib::to_string(r.error()));
        if (r->status == 429) return Answer::Passed;
        Json const answer = Json::parse(r->body, nullptr, false);
        if (r->status != 200 || !answer.is_object()) return fail(fmt::format("{} {}", r->status, r->body));
        if (answer.contains("error")) {
            if (answer["error"].value("message", "") == "request deadline elapsed") return Answer::Passed;
            return fail(r->body);
        }
        output = answer.value("result", Json::object());
        return Answer::Accepted;
    }
    Answer fail(std::string what) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(what));
        return Answer::Failed;
    }

    void report(int c) {
        httplib::Client client(endpoint_.host, endpoint_.port);
        client.set_read_timeout(30, 0);
        Json output;
        Json const initialize = {{"jsonrpc", "2.0"},
                                 {"id", 0},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "reporter"}, {"version", "1"}}}}}};
        while (!stop_) {
            Answer const answer = post(client, initialize, output);
            if (answer == Answer::Failed) return;
            if (answer == Answer::Accepted) break;
        }
        for (int n = 1; !stop_; ++n) {
            Answer const answer = post(client, report_call(c, n), output);
            if (answer == Answer::Failed) return;
            if (answer == Answer::Passed) continue;
            Json const result = output.value("structuredContent", Json::object());
            if (result.value("status", "") != "accepted") {
                fail(dump_json(output));
                return;
            }
            std::lock_guard lock(mutex_);
            for (auto const& id : result["acceptedObservationIds"]) accepted_.insert(id.get<std::string>());
            ++reports_;
        }
    }

    HandedEndpoint const endpoint_;
    mutable std::mutex mutex_;
    std::set<std::string> accepted_;
    std::vector<std::string> failures_;
    std::atomic<int> reports_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct ReportsDuringAHardLinkCopy : FakeClaudeProjectTest {};

TEST_F(ReportsDuringAHardLinkCopy, EveryAcceptedObservationStaysInTheOriginalsJournal) {
    fs::path const data = dir / "data";
    fs::path const copy = dir / "copy";
    write_text(data / "settings.json", dump_json(Json{{"projectContext", {{"enabled", true}}}}));
    // Every exchange of names in the original's data folder waits until the
    // gate stands; it stands except while the copy is taken and started.
    fs::path const gate = dir / "gate";
    fs::path const reached = dir / "gate.reached";
    write_text(gate, "");
    Harness::Options held = options();
    held.env.merge(FsPersonality{data, "exchange-gate"}.env());
    held.env["RAVEL_FS_PERSONALITY_GATE"] = gate.string();
    Harness original(held);
    Json const session = original.call("create_session", {{"projectPath", repo->path().string()}, {"name", "Reports"}});
    ASSERT_TRUE(session.contains("ok")) << dump_json(session) << original.stderr_text();
    auto const run = wait_for_fake_run(
        dir / "records", [](FakeRun const& r) { return r.mode() == "session" && r.event("mcp_config"); }, 30s);
    ASSERT_TRUE(run) << "the CLI was handed no MCP configuration";
    auto const endpoint = handed_endpoint(*run);
    ASSERT_TRUE(endpoint) << dump_json(*run->event("mcp_config"));

    // How many names the file at the original's journal has (0: none stands).
    auto const journal_links = [&]() -> nlink_t {
        struct stat st {};
        fs::path const store = project_context_store(data);
        return !store.empty() && ::stat((store / "observations.jsonl").c_str(), &st) == 0 ? st.st_nlink : 0;
    };
    // Whether the original's copy of its journal stands beside it.
    auto const journal_copy_made = [&] {
        fs::path const store = project_context_store(data);
        if (store.empty()) return false;
        for (auto const& name : temporaries_in(store))
            if (temporary_subject(name) == std::optional<std::string>("observations.jsonl")) return true;
        return false;
    };
    // kReportsAround more reports accepted, and the original's journal a file
    // of its own.
    auto const reported_more = [&](ReportingClients const& clients) {
        int const before = clients.reports();
        return eventually([&] { return clients.reports() >= before + kReportsAround && journal_links() == 1; },
                          30s);
    };

    ReportingClients clients(*endpoint, kClients);
    ASSERT_TRUE(reported_more(clients)) << original.stderr_text();
    fs::remove(gate);
    fs::remove(reached);
    ASSERT_NO_FATAL_FAILURE(copy_by_hard_links(data, copy));
    EXPECT_TRUE(eventually([&] { return fs::exists(reached) && journal_copy_made(); }, 10s));
    {
        Harness::Options started{.data_dir = copy, .home = dir / "home-copy"};
        started.wait_ready = false;
        started.env = {{"RAVELTHORN_HOME", (dir / "rh-copy").string()}};
        Harness copied(started);
        EXPECT_EQ(copied.wait_exit(30s), 1);
        EXPECT_NE(copied.stderr_text().find(fmt::format(
                      "FATAL: Cannot initialize database at {0}: SQLite's file {0} has another name too, under which "
                      "another process (pid {1}) has the database open. Nothing was changed; the database can be "
                      "opened once that process has ended.\n",
                      debug_quote((copy / "ravelthorn.db").native()), original.pid())),
                  std::string::npos)
            << copied.stderr_text();
    }
    write_text(gate, "");
    EXPECT_TRUE(reported_more(clients)) << original.stderr_text();
    clients.stop();
    auto const failures = clients.failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " clients failed, the first with " << failures.front();

    // Each report is journalled after its answer: the batch's last records
    // reach the journal shortly.
    std::set<std::string> const want = clients.accepted();
    auto const missing_from = [&](std::vector<std::string> const& ids) {
        std::set<std::string> const kept(ids.begin(), ids.end());
        std::vector<std::string> missing;
        std::set_difference(want.begin(), want.end(), kept.begin(), kept.end(), std::back_inserter(missing));
        return missing;
    };
    (void)eventually([&] { return missing_from(journalled(data)).empty(); }, 10s);
    EXPECT_EQ(original.close_and_wait(), 0) << original.stderr_text();

    std::vector<std::string> const ids = journalled(data);
    std::vector<std::string> const missing = missing_from(ids);
    EXPECT_TRUE(missing.empty()) << fmt::format("{} of {} accepted observations missing, the first {}",
                                                missing.size(), want.size(), missing.empty() ? "" : missing.front());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace ravel::test
