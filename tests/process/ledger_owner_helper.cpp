// ledger_owner_helper: an application instance for the ledger's crash tests.
// It starts children, registers them in the ledger of RAVELTHORN_APP_DATA_DIR
// and prints one JSON line describing them; then it waits until it is killed.
//
//   ledger_owner_helper <workspace>
//
// Children: a lone `sleep` (ClaudeSession, bound to session "s-1"), a shell
// with two grandchildren in its group (IntegratedTerminalGroup), and a
// process that left this helper's group with setsid (BuildProcess, a single
// kind, so it is signalled by pid).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "json/json.h"
#include "process/ownership_ledger.h"
#include "process/subprocess.h"

namespace {

using namespace ravel;
namespace pt = ravel::pid_tracker;

[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "ledger_owner_helper: %s\n", what.c_str());
    std::_Exit(2);
}

Child start(std::vector<std::string> argv, bool own_group, Stdio out = Stdio::Null) {
    SpawnOptions o{.argv = std::move(argv)};
    o.out = out;
    o.err = Stdio::Null;
    o.new_process_group = own_group;
    auto child = spawn(o);
    if (!child) fail("spawn: " + child.error().message());
    return std::move(*child);
}

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: ledger_owner_helper <workspace>");
    // Standard output carries only the report line.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("helper"));
    std::string const workspace = argv[1];
    Json out = Json::object();

    Child agent = start({"sleep", "1000"}, true);
    auto agent_reg = pt::register_session_workspace(static_cast<std::uint32_t>(agent.pid()),
                                                    pt::OwnedProcessKind::ClaudeSession, "s-1", workspace);
    if (!agent_reg) fail(agent_reg.error().message());

    Child terminal = start({"/bin/sh", "-c",
                            "sleep 1000 >/dev/null 2>&1 & echo $!; sleep 1000 >/dev/null 2>&1 & echo $!; "
                            "exec >/dev/null; wait"},
                           true, Stdio::Pipe);
    auto terminal_reg = pt::register_session_workspace(static_cast<std::uint32_t>(terminal.pid()),
                                                       pt::OwnedProcessKind::IntegratedTerminalGroup, "s-1", workspace);
    if (!terminal_reg) fail(terminal_reg.error().message());
    std::string grandchildren = read_all(terminal.stdout_pipe().get());

    // setsid(1) runs in the child itself (it does not lead a group here), so
    // the registered pid is the escaped sleep.
    Child escapee = start({"setsid", "sleep", "1000"}, false);
    auto escapee_reg = pt::register_process(static_cast<std::uint32_t>(escapee.pid()), pt::OwnedProcessKind::BuildProcess);
    if (!escapee_reg) fail(escapee_reg.error().message());

    out["agent"] = {{"pid", agent.pid()}, {"record", agent_reg->record_id()}};
    out["terminal"] = {{"pid", terminal.pid()}, {"record", terminal_reg->record_id()}};
    Json members = Json::array();
    std::size_t pos = 0;
    while (pos < grandchildren.size()) {
        std::size_t nl = grandchildren.find('\n', pos);
        members.push_back(std::stoi(grandchildren.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    out["terminal"]["members"] = members;
    out["escapee"] = {{"pid", escapee.pid()}, {"record", escapee_reg->record_id()}};
    std::printf("%s\n", dump_json(out).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
