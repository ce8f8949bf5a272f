/*
 * Starts login shells on pseudo-terminals, keeps them in tables by terminal id, and shuts them
 * down in a way that can be retried. create_terminal passes the session gate, locks session lists,
 * processes and directories in that order, spawns the shell, has the ledger record its group and
 * hands the child to a reader task. close_terminal takes the process entry out, stops the process
 * and its reader, and clears the other two tables only once the end is confirmed; otherwise the
 * entry goes back. The batch closers build on it, and a session shutdown guard keeps new terminals
 * of that session out meanwhile.
 */
#include "terminal/terminal_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/ledger_registrar.h"
#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "platform/shell.h"
#include "process/child_environment.h"
#include "process/family_lock.h"
#include "runtime/task_pool.h"
#include "terminal/terminal_paths.h"
#include "terminal/terminal_reader.h"
#include "worktree/cleanup_rules.h"
#include "worktree/worktree_roots.h"

namespace ravel {

namespace {

namespace fs = std::filesystem;
using pid_tracker::OwnedProcessKind;
using pid_tracker::ReleaseOutcome;
using pid_tracker::SignalOutcome;
using namespace std::chrono_literals;

constexpr std::uint16_t kInitialRows = 24;
constexpr std::uint16_t kInitialCols = 80;
// Serves twice in close_terminal: as the grace given to the ledger and as the sleep before
// force_if_needed. A shorter sleep would ask for force while the grace still runs.
constexpr auto kGroupGrace = 500ms;
constexpr auto kRegisteredReaderWait = 2s;
// An unregistered terminal gets this first wait, then a SIGKILL and kKilledReaderWait: at most 500
// ms + 2 s = 2.5 s of waiting. A registered one gets a single wait of 2 s, after the 500 ms group
// grace if the close has to signal it.
constexpr auto kUnregisteredReaderWait = 500ms;
constexpr auto kKilledReaderWait = 2s;
constexpr std::string_view kDevServerPrefix = "devserver-";

AppError terminal_error(std::string text) { return AppError::terminal(std::move(text)); }

// The bare prefix does not count: "devserver-" has 10 characters and fails the size test,
// "devserver-7" has 11 and passes.
bool is_dev_server_session(std::string_view session_id) {
    return session_id.size() > kDevServerPrefix.size() && session_id.starts_with(kDevServerPrefix);
}

// The application's environment for a terminal: TERM set, NODE_PATH removed.
std::vector<std::string> terminal_environment() {
    std::vector<std::string> env = inherited_environment();
    // The inherited TERM goes before the new one is added, so the child gets exactly one. The
    // equals sign is part of the test, so TERM_PROGRAM=x stays.
    std::erase_if(env, [](std::string const& e) { return starts_with(e, "TERM=") || starts_with(e, "NODE_PATH="); });
    env.emplace_back("TERM=xterm-256color");
    return env;
}

// With a program, the shell gets one command line: npm with the arguments run and "a b" gives
// {shell, -l, -c, npm run 'a b'}. Without one, args go to the shell itself as separate, unquoted
// arguments.
std::vector<std::string> terminal_command(std::optional<std::string> const& program,
                                          std::optional<std::vector<std::string>> const& args) {
    std::vector<std::string> argv{default_shell(), "-l"};
    if (program) {
        // The shell splits this line again, so each word is quoted on its own; unquoted, the
        // argument "a b" would arrive as two.
        std::string line = shell_quote(*program);
        if (args)
            for (auto const& arg : *args) line += " " + shell_quote(arg);
        argv.push_back("-c");
        argv.push_back(std::move(line));
    } else if (args) {
        argv.insert(argv.end(), args->begin(), args->end());
    }
    return argv;
}

// Signals by process descriptor, not by pid: after a reap the number may belong to another
// process, while the descriptor still names the old one and the call just fails. A negative pidfd
// gives false without a call.
bool kill_through_pidfd(int pidfd) {
    return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

bool signal_outcome_in(SignalOutcome const& outcome, std::initializer_list<SignalOutcome::Kind> kinds) {
    return std::find(kinds.begin(), kinds.end(), outcome.kind()) != kinds.end();
}

std::optional<long long> optional_pid(std::optional<std::uint32_t> pid) {
    if (!pid) return std::nullopt;
    return static_cast<long long>(*pid);
}

}  // namespace

// ---- small parts ---------------------------------------------------------------------

SessionTerminalShutdown::SessionTerminalShutdown(std::string session_id, std::shared_ptr<SessionTerminalGate> gate,
                                                 HandoffMutex::Guard guard)
    : session_id_(std::move(session_id)), gate_(std::move(gate)), guard_(std::move(guard)) {}

// Without a gate, as after it was moved out, there is nothing to end. The generation moves on
// before the flag drops, so whoever sees the flag down also sees the new generation.
SessionTerminalShutdown::~SessionTerminalShutdown() {
    if (!gate_) return;
    gate_->generation.fetch_add(1);
    gate_->shutting_down.store(false);
    // The guard member releases the gate's lock last.
}

// The eventfd lets close() interrupt a poll in write_all from another thread.
TerminalWriter::TerminalWriter(UniqueFd fd) : fd_(std::move(fd)), closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// write_all polls this counter but does not read it, so it stays readable: the write in progress
// and each later one that has to wait end with "the terminal was closed". The terminal's
// descriptor itself is not closed here.
void TerminalWriter::close() {
    std::uint64_t one = 1;
    (void)!::write(closed_.get(), &one, sizeof one);
}

// Writes first and polls only when the descriptor takes nothing more. An error can therefore come
// after part of the bytes was delivered. Empty input succeeds as soon as the lock is held.
std::expected<void, std::string> TerminalWriter::write_all(std::string_view bytes,
                                                           std::chrono::steady_clock::time_point deadline) {
    auto const too_slow = [] {
        return fmt::format("the terminal did not take the input within {} seconds",
                           std::chrono::duration_cast<std::chrono::seconds>(kTerminalInputTimeLimit).count());
    };
    // The deadline covers the wait for other inputs as well as the writing. The lock is held for
    // the whole text, so two inputs to one terminal do not mix.
    HandoffMutex::Guard guard = mutex_.lock_until(deadline);
    if (!guard) return std::unexpected(too_slow());
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(os_error_text(errno));
        // Rounded down to whole milliseconds: with 0.4 ms left this is 0, and the write gives up
        // instead of polling again and again without a wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(too_slow());
        pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {closed_.get(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return std::unexpected(os_error_text(errno));
        // Looked at before the next write, so the close wins when both descriptors are ready.
        // After an interrupted poll revents is still 0 and the loop tries again.
        if (p[1].revents & POLLIN) return std::unexpected(std::string("the terminal was closed"));
    }
    return {};
}

ReaderStop::ReaderStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReaderStop::send() {
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

// Polls with a zero timeout and reads nothing, so asking does not use the stop up.
bool ReaderStop::sent() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// ---- the pool --------------------------------------------------------------------------

TerminalPool::TerminalPool() : ledger_(std::make_shared<agents::LedgerRegistrar>()) {}

// A null ledger is replaced by the default registrar, so the other methods can use ledger_ without
// a test.
TerminalPool::TerminalPool(TaskPool& pool, std::shared_ptr<agents::ProcessRegistrar> ledger)
    : pool_(&pool), ledger_(ledger ? std::move(ledger) : std::make_shared<agents::LedgerRegistrar>()) {}

TerminalPool::~TerminalPool() = default;

// The map lock covers only finding or creating the gate, not the wait for gate->lock; a long
// shutdown of one session therefore does not hold up the others.
std::shared_ptr<SessionTerminalGate> TerminalPool::gate_for_session(std::string const& session_id) {
    return session_gates_.with([&](auto& gates) {
        auto& gate = gates[session_id];
        if (!gate) gate = std::make_shared<SessionTerminalGate>();
        return gate;
    });
}

// The generation is read before the wait and compared after it. Example: 4 is read, a shutdown
// raises it to 5 and its end to 6; the creation then gets the lock with the flag down again, but 6
// is not 4 and it is rejected. The caller must keep the returned guard until the terminal is in
// the tables.
Result<HandoffMutex::Guard> TerminalPool::begin_terminal_creation(std::string const& session_id) {
    auto gate = gate_for_session(session_id);
    std::uint64_t const generation = gate->generation.load();
    bool const was_shutting_down = gate->shutting_down.load();
    // This pointer refers to the lock but shares ownership of the whole gate, so the gate cannot
    // go away under whoever holds it.
    HandoffMutex::Guard guard = HandoffMutex::lock_owned(std::shared_ptr<HandoffMutex>(gate, &gate->lock));
    // A shutdown that began (and perhaps ended) while this creation waited
    // has moved the generation on.
    if (was_shutting_down || gate->shutting_down.load() || gate->generation.load() != generation)
        return std::unexpected(terminal_error(
            fmt::format("Terminal creation was rejected because session shutdown is in progress: {}", session_id)));
    return guard;
}

// Waits until a creation that holds the gate is done, so that terminal is already listed when the
// caller collects the ids to close. The flag and the generation change only once the lock is held.
SessionTerminalShutdown TerminalPool::begin_session_shutdown(std::string const& session_id) {
    auto gate = gate_for_session(session_id);
    HandoffMutex::Guard guard = HandoffMutex::lock_owned(std::shared_ptr<HandoffMutex>(gate, &gate->lock));
    gate->shutting_down.store(true);
    gate->generation.fetch_add(1);
    return SessionTerminalShutdown(session_id, std::move(gate), std::move(guard));
}

// Looks the gate up without making one: a session without a gate has no shutdown running, and a
// mere question must not fill the map.
bool TerminalPool::is_shutting_down(std::string const& session_id) {
    auto gate = session_gates_.with([&](auto& gates) -> std::shared_ptr<SessionTerminalGate> {
        auto it = gates.find(session_id);
        return it == gates.end() ? nullptr : it->second;
    });
    return gate && gate->shutting_down.load();
}

// Every holder got its gate from the map under its lock, so a use count of
// one means no creation or shutdown is holding or waiting on it.
void TerminalPool::forget_session_gate(std::string const& session_id) {
    session_gates_.with([&](auto& gates) {
        auto it = gates.find(session_id);
        // Dropping a gate still in use would give the next caller a fresh one with its own lock,
        // and the two callers would no longer exclude each other.
        if (it != gates.end() && it->second.use_count() == 1 && !it->second->shutting_down.load()) gates.erase(it);
    });
}

// The checks that need no process come before the spawn; a failure after it has to kill and reap
// the child. The gate and the three table locks stay held to the end, so a shutdown or a lookup
// finds the terminal complete or not at all.
Result<std::string> TerminalPool::create_terminal(Shell& app, std::string const& session_id, std::string const& cwd,
                                                  std::optional<std::string> const& program,
                                                  std::optional<std::vector<std::string>> const& args) {
    HandoffMutex::Guard gate = TRY(begin_terminal_creation(session_id));
    auto session_terminals = session_terminals_.lock();
    // Counted under the lock that also covers the later push_back, so two creations cannot both
    // take the last place. A terminal whose close is not yet confirmed is still listed and still
    // counts.
    if (auto it = session_terminals->find(session_id);
        it != session_terminals->end() && it->second.size() >= kMaxTerminalsPerSession)
        return std::unexpected(terminal_error("Maximum 6 terminals per session"));
    auto terminals = terminals_.lock();
    auto terminal_cwds = terminal_cwds_.lock();

    std::string const id = uuid_v4();
    auto master = PtyMaster::open(kInitialRows, kInitialCols);
    if (!master) return std::unexpected(terminal_error("Failed to open PTY: " + master.error()));
    bool const is_dev_server = is_dev_server_session(session_id);

    std::error_code ec;
    if (!fs::is_directory(cwd, ec))
        return std::unexpected(terminal_error(fmt::format("Working directory does not exist: {}", cwd)));
    // Resolves links and dots once, so that the hazard mark, the ledger, the child and the
    // directory table all refer to the same place.
    fs::path const canonical = fs::canonical(cwd, ec);
    if (ec) return std::unexpected(terminal_error("Working directory cannot be resolved exactly: " + os_error_text(ec)));
    std::string const canonical_text = utf8_lossy(canonical.native());
    // Marked before the shell starts, so no shell started here works in such a worktree without
    // the mark. If marking fails, nothing is started.
    if (worktree::is_under_any_ravelthorn_root(canonical)) {
        if (auto marked = worktree::mark_worktree_cleanup_hazard(
                canonical, is_dev_server ? "Preview terminal" : "integrated terminal");
            !marked)
            return std::unexpected(terminal_error(marked.error()));
    }

    // The reader, the writer and the resizing side each hold a descriptor of their own, so
    // close_terminal can drop the master while the reader still has its copy.
    auto reader = master->duplicate();
    if (!reader) return std::unexpected(terminal_error("Failed to clone reader: " + reader.error()));
    auto writer = master->duplicate();
    if (!writer) return std::unexpected(terminal_error("Failed to take writer: " + writer.error()));
    // Tested before the spawn, because without a pool there would be no reader task to take over
    // the child.
    if (!pool_) return std::unexpected(terminal_error("Failed to spawn shell: no task pool to read it on"));
    SpawnOptions options;
    options.argv = terminal_command(program, args);
    options.env = terminal_environment();
    // The directory that was checked, marked and is recorded: not the text
    // as received, whose meaning may have changed since.
    options.cwd = canonical;
    options.controlling_terminal = master->slave_path();
    // Recorded below: it and what it starts hold this instance's family lock.
    pid_tracker::hand_family_lock(options);
    auto spawned = spawn(options);
    if (!spawned) return std::unexpected(terminal_error("Failed to spawn shell: " + spawned.error().text()));
    Child child = std::move(*spawned);

    if (child.pid() <= 0) {
        child.signal(SIGKILL);
        (void)child.wait();
        return std::unexpected(terminal_error("Terminal started without an OS process id; it was stopped safely."));
    }
    auto const pid = static_cast<std::uint32_t>(child.pid());
    OwnedProcessKind const kind = is_dev_server ? OwnedProcessKind::DevServerGroup : OwnedProcessKind::IntegratedTerminalGroup;
    auto registration = ledger_->register_session_workspace(pid, kind, session_id, canonical);
    if (!registration) {
        // Without a ledger record no later close could go through a shutdown permit, so the
        // process is stopped right here: the group, then the child directly, and wait() collects
        // it so that no zombie stays.
        child.signal_group(SIGKILL);
        child.signal(SIGKILL);
        (void)child.wait();
        return std::unexpected(terminal_error(fmt::format(
            "Terminal process-group ownership could not be recorded; the process was stopped: {}", registration.error())));
    }
    spdlog::debug("[pty] Registered terminal group {} as {} (terminal: {}, session: {})", pid,
                  pid_tracker::kind_name(kind), id, session_id);

    PtyProcess terminal;
    terminal.session_id = session_id;
    terminal.is_dev_server = is_dev_server;
    terminal.pid = pid;
    terminal.registration = *registration;
    // A copy, since the child itself moves into the reader context below. The 3 keeps the copy off
    // the standard streams. With -1 kill_through_pidfd later returns false without signalling.
    terminal.killer = UniqueFd(child.exit_fd() >= 0 ? ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3) : -1);
    terminal.writer = std::make_shared<TerminalWriter>(std::move(*writer));
    terminal.reader_stop = std::make_shared<ReaderStop>();
    // This flag, the ownership state and the stop are shared with the reader's context, so both
    // sides see the same objects while the entry moves between the table and close_terminal.
    terminal.shutdown_requested = std::make_shared<std::atomic<bool>>(false);
    terminal.ownership_state = std::make_shared<std::atomic<std::uint8_t>>(0);
    terminal.app = &app;

    TerminalReaderContext context{&app,
                                  id,
                                  session_id,
                                  *registration,
                                  ledger_,
                                  std::move(*reader),
                                  std::move(child),
                                  terminal.shutdown_requested,
                                  terminal.ownership_state,
                                  terminal.reader_stop,
                                  is_dev_server};
    // The lambda owns the context and moves it on when it runs, hence mutable. The task may start
    // before the terminal is in the tables, whose locks are still held here.
    terminal.reader_task = start_on_own_task(*pool_, [context = std::move(context)]() mutable {
        run_terminal_reader(std::move(context));
    });
    terminal.master = std::move(*master);

    terminals->emplace(id, std::move(terminal));
    (*session_terminals)[session_id].push_back(id);
    (*terminal_cwds)[id] = canonical_text;
    spdlog::info("Created terminal {} for session {}", id, session_id);
    return id;
}

Result<void> TerminalPool::send_input(std::string const& terminal_id, std::string_view bytes) {
    std::shared_ptr<TerminalWriter> writer;
    {
        auto terminals = terminals_.lock();
        auto it = terminals->find(terminal_id);
        if (it == terminals->end()) return std::unexpected(terminal_error("Terminal not found: " + terminal_id));
        // A close that tore the terminal down but could not confirm its end puts the entry back
        // without a writer.
        if (!it->second.writer)
            return std::unexpected(terminal_error("Terminal shutdown is pending and accepts no input: " + terminal_id));
        // The shared pointer keeps the writer and its descriptor alive if a close drops the
        // entry's own pointer during the write.
        writer = it->second.writer;
    }
    // Written through the terminal's own writer with no table lock held: a
    // program that does not read its input holds up only this input, and a
    // Stop of the terminal still works meanwhile.
    if (auto written = writer->write_all(bytes, std::chrono::steady_clock::now() + kTerminalInputTimeLimit); !written)
        return std::unexpected(terminal_error("Write failed: " + written.error()));
    return {};
}

// Unlike send_input this keeps the table locked during the call, so a close cannot take the master
// away meanwhile. A null master belongs to an entry that an unconfirmed close put back.
Result<void> TerminalPool::resize(std::string const& terminal_id, std::uint16_t rows, std::uint16_t cols) {
    auto terminals = terminals_.lock();
    auto it = terminals->find(terminal_id);
    if (it == terminals->end()) return std::unexpected(terminal_error("Terminal not found: " + terminal_id));
    if (!it->second.master)
        return std::unexpected(terminal_error("Terminal shutdown is pending and cannot be resized: " + terminal_id));
    if (auto resized = it->second.master->resize(rows, cols); !resized)
        return std::unexpected(terminal_error("Resize failed: " + resized.error()));
    return {};
}

// Searches the lists, as the table is keyed by session. A terminal is still found while its close
// is running, which close_terminal relies on.
std::optional<std::string> TerminalPool::session_for_terminal(std::string const& terminal_id) {
    auto sessions = session_terminals_.lock();
    for (auto const& [session_id, ids] : *sessions)
        if (std::find(ids.begin(), ids.end(), terminal_id) != ids.end()) return session_id;
    return std::nullopt;
}

std::optional<std::string> TerminalPool::terminal_cwd(std::string const& terminal_id) {
    auto cwds = terminal_cwds_.lock();
    auto it = cwds->find(terminal_id);
    if (it == cwds->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> TerminalPool::list_for_session(std::string const& session_id) {
    auto sessions = session_terminals_.lock();
    auto it = sessions->find(session_id);
    return it == sessions->end() ? std::vector<std::string>{} : it->second;
}

// Gives nothing while a close has the entry out of the table, although list_for_session still
// names the terminal.
std::optional<std::uint32_t> TerminalPool::terminal_pid(std::string const& terminal_id) {
    auto terminals = terminals_.lock();
    auto it = terminals->find(terminal_id);
    if (it == terminals->end()) return std::nullopt;
    return it->second.pid;
}

// Fills only the directory and session tables, one lock after the other. Without a process entry,
// send_input and resize answer "not found" for such an id.
void TerminalPool::record_terminal_location(std::string const& terminal_id, std::string const& session_id,
                                            std::optional<std::string> const& cwd) {
    if (cwd) (*terminal_cwds_.lock())[terminal_id] = *cwd;
    (*session_terminals_.lock())[session_id].push_back(terminal_id);
}

// A terminal of the session itself counts as a writer wherever it works; one of another session
// counts only if its directory overlaps a given repository.
std::expected<void, std::string> TerminalPool::reject_repository_writers(
    std::string const& session_id, std::vector<std::string> const& repository_paths) {
    // Both tables are copied and their locks released first, because the overlap test below goes
    // to the file system and to git and would otherwise hold up other terminals.
    auto cwds = [&] {
        auto table = terminal_cwds_.lock();
        return *table;
    }();
    std::set<std::string> const own = [&] {
        auto sessions = session_terminals_.lock();
        auto it = sessions->find(session_id);
        return it == sessions->end() ? std::set<std::string>{} : std::set<std::string>(it->second.begin(), it->second.end());
    }();
    std::set<std::string> candidates(own.begin(), own.end());
    for (auto const& [id, dir] : cwds) candidates.insert(id);

    std::vector<std::pair<std::string, std::string>> writers;
    for (auto const& id : candidates) {
        auto dir = cwds.find(id);
        if (own.contains(id)) {
            // A missing directory does not excuse a terminal of this session: it is reported with
            // a placeholder.
            writers.emplace_back(id, dir == cwds.end() ? std::string("<cwd unavailable>") : dir->second);
            continue;
        }
        if (dir == cwds.end()) continue;
        for (auto const& repository : repository_paths) {
            if (trim(repository).empty()) continue;
            if (terminal_path_overlaps_repository(dir->second, repository)) {
                writers.emplace_back(id, dir->second);
                // One overlap is enough; going on would list a terminal twice when it overlaps two
                // of the repositories.
                break;
            }
        }
    }
    if (writers.empty()) return {};
    std::sort(writers.begin(), writers.end());
    std::vector<std::string> described;
    for (auto const& [id, dir] : writers) described.push_back(fmt::format("{} ({})", id, dir));
    return std::unexpected(fmt::format(
        "Cannot start supervised integration while a terminal can still write this repository: {}. Stop the "
        "terminal, wait for confirmed shutdown, and retry.",
        join(described, ", ")));
}

// ---- closing -----------------------------------------------------------------------------

TerminalPool::ReaderOutcome TerminalPool::wait_for_reader(PtyProcess& terminal, std::chrono::milliseconds limit) {
    // No task left counts as reaped, as on a retry whose reader was already joined. A timeout
    // keeps reader_task, so the next call goes on waiting for the same task; a finished one is
    // joined once and dropped.
    if (!terminal.reader_task) return {ReaderWait::Reaped, {}};
    if (terminal.reader_task->wait_for(limit) != std::future_status::ready) return {ReaderWait::TimedOut, {}};
    auto ended = join_own_task(*terminal.reader_task);
    terminal.reader_task.reset();
    if (!ended) return {ReaderWait::Failed, ended.error()};
    return {ReaderWait::Reaped, {}};
}

AppError TerminalPool::retain_retryable_close(std::string const& terminal_id, PtyProcess terminal,
                                              std::string const& reason) {
    if (terminal.ownership_state) {
        auto claimed = static_cast<std::uint8_t>(TerminalOwnership::ClaimedByClose);
        // Only a claim made by the close goes back to Active; Released stays, and the retry then
        // takes the natural path. This comes before the entry is visible again, or a quick retry
        // could meet the old claim and be turned away.
        terminal.ownership_state->compare_exchange_strong(claimed, static_cast<std::uint8_t>(TerminalOwnership::Active));
    }
    {
        auto terminals = terminals_.lock();
        (*terminals)[terminal_id] = std::move(terminal);
    }
    spdlog::warn("[pty] Terminal {} shutdown remains retryable: {}", terminal_id, reason);
    return terminal_error("Terminal shutdown could not yet be confirmed; retry Stop: " + reason);
}

// Taking the entry out of the table gives this call sole charge of it. From then on the call ends
// either with a confirmed shutdown or by putting the entry back through retain, so a failed Stop
// can be repeated.
Result<void> TerminalPool::close_terminal(std::string const& terminal_id) {
    std::optional<PtyProcess> taken;
    {
        auto terminals = terminals_.lock();
        if (auto node = terminals->extract(terminal_id)) taken = std::move(node.mapped());
    }
    if (!taken) {
        // The other two tables are cleared last, so an id found in either is not confirmed closed.
        // An id in neither was closed before or is unknown, and closing it succeeds, which makes a
        // repeated Stop harmless.
        bool const listed = session_for_terminal(terminal_id).has_value() || terminal_cwd(terminal_id).has_value();
        if (listed)
            return std::unexpected(
                terminal_error("Terminal shutdown is still in progress; retry Stop: " + terminal_id));
        return {};
    }
    PtyProcess terminal = std::move(*taken);
    // Moves terminal away, so each use has to return at once.
    auto retain = [&](std::string const& reason) -> Result<void> {
        return std::unexpected(retain_retryable_close(terminal_id, std::move(terminal), reason));
    };

    // Ordinary has no ledger record, Explicit means this call won the claim and must stop the
    // group, and Natural means the ownership was released before this call came.
    enum class Path { Ordinary, Natural, Explicit };
    Path path = Path::Ordinary;
    if (terminal.registration) {
        auto active = static_cast<std::uint8_t>(TerminalOwnership::Active);
        // When the exchange fails it writes the state it found into active, and the next test
        // reads that: Released leads to the natural path, anything else means the claim is held
        // elsewhere.
        if (terminal.ownership_state->compare_exchange_strong(active,
                                                               static_cast<std::uint8_t>(TerminalOwnership::ClaimedByClose)))
            path = Path::Explicit;
        else if (active == static_cast<std::uint8_t>(TerminalOwnership::Released))
            path = Path::Natural;
        else
            return retain("another ownership transition is still in progress");
    }

    std::unique_ptr<agents::ShutdownPermit> permit;
    if (path == Path::Explicit) {
        std::uint32_t const group = terminal.registration->pid();
        // Nothing is torn down yet. A first attempt that fails before the teardown puts back a
        // terminal that still takes input and can be resized.
        auto started = ledger_->start_group_shutdown(*terminal.registration, kGroupGrace);
        if (!started) return retain(fmt::format("could not authorize shutdown for group {}: {}", group, started.error()));
        permit = std::move(*started);
        SignalOutcome const term = permit->term_outcome();
        spdlog::debug("[pty] Requested terminal group {} shutdown (terminal: {}, signal: {})", group, terminal_id,
                      term.describe());
        using K = SignalOutcome::Kind;
        if (signal_outcome_in(term, {K::IdentityUnavailable, K::GroupSignalRefused, K::GracePeriodActive,
                                     K::PermitExpired}))
            return retain(fmt::format("group {} identity could not be verified ({})", group, term.describe()));
        // Lets the group end by itself after the first signal. No table lock is held, so other
        // terminals go on working.
        std::this_thread::sleep_for(kGroupGrace);
        auto forced = permit->force_if_needed();
        if (!forced)
            return retain(fmt::format("could not authorize forced shutdown for group {}: {}", group, forced.error()));
        // Passing this test is not yet success: finish() and the reader must still confirm the end
        // below.
        if (!signal_outcome_in(*forced, {K::Sent, K::AlreadyExited, K::IdentityMismatch}))
            return retain(fmt::format("forced shutdown for group {} remained uncertain ({})", group, forced->describe()));
    }

    // Tear the terminal down: the reader stops, the input and the PTY go.
    terminal.shutdown_requested->store(true);
    // The request flag is already set when the stop wakes the reader. exchange leaves null
    // pointers behind, so a retry skips what is already torn down.
    if (auto stop = std::exchange(terminal.reader_stop, nullptr)) stop->send();
    // Ends a write_all that is waiting for room; its own shared pointer keeps the descriptor open
    // until it returns.
    if (auto writer = std::exchange(terminal.writer, nullptr)) writer->close();
    terminal.master.reset();

    bool reaped = false;
    if (terminal.registration) {
        // The killer is not used on this branch: signals to a recorded group go through the permit
        // alone. After a timeout reaped stays false, and the switch below puts the entry back.
        auto waited = wait_for_reader(terminal, kRegisteredReaderWait);
        reaped = waited.wait == ReaderWait::Reaped;
        if (waited.wait == ReaderWait::TimedOut)
            spdlog::warn("[pty] Timed out waiting for terminal child reap for {}; ownership retained", terminal_id);
        else if (waited.wait == ReaderWait::Failed)
            spdlog::warn("[pty] Reader task failed after group shutdown for {}: {}", terminal_id, waited.failure);
    } else {
        auto waited = wait_for_reader(terminal, kUnregisteredReaderWait);
        if (waited.wait == ReaderWait::Failed) {
            spdlog::warn("[pty] Reader task failed before confirming child reap for {}: {}", terminal_id,
                         waited.failure);
        } else if (waited.wait == ReaderWait::TimedOut) {
            (void)kill_through_pidfd(terminal.killer.get());
            // Whether the SIGKILL was delivered is not looked at, since the process may just have
            // ended by itself; this second wait decides.
            auto again = wait_for_reader(terminal, kKilledReaderWait);
            if (again.wait == ReaderWait::TimedOut)
                spdlog::warn("[pty] Timed out waiting for terminal child reap for {}", terminal_id);
            else if (again.wait == ReaderWait::Failed)
                spdlog::warn("[pty] Reader task failed after child termination for {}: {}", terminal_id,
                             again.failure);
            reaped = again.wait == ReaderWait::Reaped;
        } else {
            reaped = true;
        }
    }

    switch (path) {
    case Path::Explicit: {
        if (!permit) return retain("explicit shutdown lost its ownership permit");
        std::string const group = optional_debug_form(optional_pid(terminal.pid));
        // Uses the permit up, and comes after the reader had its time to reap the child, so the
        // release is judged on the latest state.
        auto released = std::move(*permit).finish();
        permit.reset();
        if (!released) return retain(fmt::format("could not confirm release of group {}: {}", group, released.error()));
        // Both signs are needed: a reaped shell says nothing about other processes in its group,
        // and a released group does not show that the reader has finished.
        if (!reaped || *released == ReleaseOutcome::StillRunning)
            return retain(fmt::format("group {} release remained {} (reader reaped: {})", group,
                                      pid_tracker::release_outcome_name(*released), reaped));
        terminal.ownership_state->store(static_cast<std::uint8_t>(TerminalOwnership::Released));
        if (terminal.is_dev_server && terminal.app) {
            // A failed event is only logged: the shutdown is already confirmed, so a retry would
            // have nothing left to stop.
            if (auto sent = terminal.app->try_emit(
                    "dev-server-closed", dev_server_closed_event(terminal_id, terminal.session_id, "shutdown_requested"));
                !sent)
                spdlog::warn("Failed to emit dev-server-closed: {}", sent.error());
        }
        break;
    }
    case Path::Natural:
        if (!reaped) return retain("natural group exit is confirmed, but the PTY reader has not reaped");
        break;
    case Path::Ordinary:
        if (!reaped) return retain("ordinary terminal child shutdown could not be confirmed by the PTY reader");
        break;
    }

    {
        // Reached only after a confirmed end, so a retained terminal stays listed and a later
        // close of the session finds it. A list left empty stays until close_all_during_shutdown
        // or close_all_terminals removes it.
        auto sessions = session_terminals_.lock();
        for (auto& [session_id, ids] : *sessions) std::erase(ids, terminal_id);
    }
    {
        auto cwds = terminal_cwds_.lock();
        cwds->erase(terminal_id);
    }
    spdlog::info("Closed terminal {}", terminal_id);
    return {};
}

// Tries each id even after a failure and puts the failures into one error. results[i] belongs to
// ids[i], so results must be added in the order of ids.
Result<void> TerminalPool::close_terminal_ids(std::vector<std::string> const& ids) {
    std::vector<Result<void>> results;
    results.reserve(ids.size());
    if (pool_ && ids.size() > 1) {
        // Every close starts at once; a batch takes about as long as its
        // slowest member.
        std::vector<OwnTaskFuture<Result<void>>> closes;
        for (auto const& id : ids) closes.push_back(start_on_own_task(*pool_, [this, id] { return close_terminal(id); }));
        // The tasks use this pool, so all of them are joined before the return. A task that fails
        // itself becomes the error of its id.
        for (auto& close : closes) {
            auto joined = join_own_task(close);
            results.push_back(joined ? std::move(*joined) : Result<void>(std::unexpected(terminal_error(joined.error()))));
        }
    } else {
        // A single id, or a pool object without a task pool, is handled on the calling thread, one
        // close after the other.
        for (auto const& id : ids) results.push_back(close_terminal(id));
    }
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!results[i]) failures.push_back(fmt::format("{}: {}", ids[i], results[i].error().message()));
    if (failures.empty()) return {};
    return std::unexpected(
        terminal_error(fmt::format("{} terminal shutdown(s) remain unresolved: {}", failures.size(), join(failures, "; "))));
}

Result<void> TerminalPool::close_all_during_shutdown(SessionTerminalShutdown const& shutdown) {
    auto current = gate_for_session(shutdown.session_id());
    // The guard must belong to the gate now in the map; one for another gate would not hold back
    // new creations.
    if (current != shutdown.gate() || !current->shutting_down.load())
        return std::unexpected(terminal_error(
            fmt::format("Terminal shutdown guard is not active for session: {}", shutdown.session_id())));
    auto ids = list_for_session(shutdown.session_id());
    auto closed = close_terminal_ids(ids);
    {
        auto sessions = session_terminals_.lock();
        // A list that still names unconfirmed terminals stays, so the next attempt can find them.
        if (auto it = sessions->find(shutdown.session_id()); it != sessions->end() && it->second.empty())
            sessions->erase(it);
    }
    return closed;
}

// The guard lives until the return, so no terminal can join the session between the listing and
// the last close.
Result<void> TerminalPool::close_all_for_session(std::string const& session_id) {
    SessionTerminalShutdown shutdown = begin_session_shutdown(session_id);
    return close_all_during_shutdown(shutdown);
}

Result<void> TerminalPool::close_all_for_session_and_worktree(std::string const& session_id,
                                                              std::filesystem::path const& checkout) {
    auto own = list_for_session(session_id);
    // A set, because a terminal of this session inside the checkout comes from both sources;
    // closed twice at once, one of the two closes could report that shutdown is still in progress.
    std::set<std::string> ids(own.begin(), own.end());
    {
        auto cwds = terminal_cwds_.lock();
        for (auto const& [id, dir] : *cwds)
            if (terminal_path_is_same_or_descendant(dir, checkout)) ids.insert(id);
    }
    return close_terminal_ids(std::vector<std::string>(ids.begin(), ids.end()));
}

// Collects the ids table by table, one lock at a time. A terminal whose close is running is
// missing from the first table but still named by the others, so it is not passed over.
Result<void> TerminalPool::close_all_terminals() {
    std::set<std::string> ids;
    {
        auto terminals = terminals_.lock();
        for (auto const& [id, terminal] : *terminals) ids.insert(id);
    }
    {
        auto sessions = session_terminals_.lock();
        for (auto const& [session_id, list] : *sessions) ids.insert(list.begin(), list.end());
    }
    {
        auto cwds = terminal_cwds_.lock();
        for (auto const& [id, dir] : *cwds) ids.insert(id);
    }
    auto closed = close_terminal_ids(std::vector<std::string>(ids.begin(), ids.end()));
    {
        auto sessions = session_terminals_.lock();
        // Sessions with unconfirmed terminals keep their lists for the next attempt.
        std::erase_if(*sessions, [](auto const& entry) { return entry.second.empty(); });
    }
    return closed;
}

}  // namespace ravel
