// family_lock_helper: the two sides of the family lock's tests across pid
// namespaces, each run in a pid namespace of its own.
//
//   family_lock_helper instance <workspace>
//     Started as a namespace's pid 1, it forks: pid 1 stays behind, reaping,
//     and holds nothing of the instance, so the namespace outlives the
//     instance while a child of it lives. The instance makes its family
//     lock, starts and records a lone `sleep` (ClaudeSession of session
//     "s-1") and a shell group (IntegratedTerminalGroup of "s-1"), each
//     handed the lock and a cgroup of its own, prints one JSON line
//     ({"records": [{"record", "familyLock", "cgroup", "pid"}...]}) and then
//     kills itself with SIGKILL at the line "die" on its input (or at its
//     end).
//
//   family_lock_helper judge <workspace>
//     Judges what the ledger of RAVELTHORN_APP_DATA_DIR records, as a start
//     does: the session's and the workspace's absence proofs, then the
//     ledger's recovery. Prints one JSON line: {"session": "" or the proof's
//     error, "workspace": the same, "removed": n, "retained": n, "errors":
//     [...], "records": what is left}.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "json/json.h"
#include "process/absence_proofs.h"
#include "process/family_lock.h"
#include "process/ledger_files.h"
#include "process/ledger_recovery.h"
#include "process/ownership_ledger.h"
#include "process/subprocess.h"

namespace {

using namespace ravel;
namespace pt = ravel::pid_tracker;

[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "family_lock_helper: %s\n", what.c_str());
    std::_Exit(2);
}

pt::TrackerContext context() {
    auto c = pt::TrackerContext::global();
    if (!c) fail(c.error().message());
    return *c;
}

// pid 1 of the namespace: reaps whatever is left to it, and stays. It lets
// go of the streams, so the instance's output ends with the instance.
[[noreturn]] void linger() {
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (;;) {
        if (::wait(nullptr) < 0 && errno == ECHILD) ::pause();
    }
}

int instance(std::string const& workspace) {
    if (::getpid() == 1) {
        pid_t const forked = ::fork();
        if (forked < 0) fail("fork failed");
        if (forked > 0) linger();
    }
    spdlog::set_default_logger(spdlog::stderr_logger_mt("helper"));
    auto const ctx = context();
    auto activated = pt::activate_family_lock(ctx);
    if (!activated) fail(activated.error().message());
    if (!activated->active) fail("no family lock: " + activated->why_not);

    Json records = Json::array();
    std::vector<Child> children;  // never reaped here: pid 1 reaps them once this instance is gone
    auto start = [&](std::vector<std::string> argv, pt::OwnedProcessKind kind) {
        SpawnOptions o{.argv = std::move(argv), .out = Stdio::Null, .err = Stdio::Null};
        pt::hand_family_lock(o);
        auto child = spawn(o);
        if (!child) fail("spawn: " + child.error().message());
        auto reg = pt::register_session_workspace(static_cast<std::uint32_t>(child->pid()), kind, "s-1", workspace);
        if (!reg) fail(reg.error().message());
        records.push_back({{"record", reg->record_id()},
                           {"familyLock", reg->record().family_lock.has_value()},
                           {"cgroup", reg->record().cgroup.has_value()},
                           {"pid", child->pid()}});
        children.push_back(std::move(*child));
    };
    start({"sleep", "1000"}, pt::OwnedProcessKind::ClaudeSession);
    start({"/bin/sh", "-c", "sleep 1000 & wait"}, pt::OwnedProcessKind::IntegratedTerminalGroup);
    std::printf("%s\n", dump_json(Json{{"records", records}}).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "die") {
    }
    ::raise(SIGKILL);
    return 0;
}

int judge(std::string const& workspace) {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("judge"));
    auto const ctx = context();
    auto text = [](pt::TrackerResult<void> const& proof) { return proof ? std::string() : proof.error().message(); };
    Json out = Json::object();
    out["session"] = text(pt::prove_session_process_absent_in(ctx, "s-1"));
    auto const canonical = pt::workspace_path_for_proof(workspace);
    if (!canonical) fail(canonical.error().message());
    out["workspace"] = text(pt::prove_workspace_process_absent_in(ctx, canonical->string(), true));
    auto report = pt::recover_in(ctx);
    if (!report) fail(report.error().message());
    out["removed"] = report->removed;
    out["retained"] = report->retained;
    out["errors"] = report->errors;
    auto left = pt::record_files(ctx.paths);
    if (!left) fail(left.error().message());
    out["records"] = left->size();
    std::printf("%s\n", dump_json(out).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: family_lock_helper instance|judge <workspace>");
    std::string const mode = argv[1];
    if (mode == "instance") return instance(argv[2]);
    if (mode == "judge") return judge(argv[2]);
    fail("unknown mode " + mode);
}
