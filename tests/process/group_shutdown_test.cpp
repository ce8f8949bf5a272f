/*
 * Runs the shutdown and cleanup of recorded processes against real shells and real signals.
 * start_tree starts a group whose pids are known, register_leader puts its leader in the ledger,
 * and start_group_shutdown sends TERM and returns a permit that keeps the record's claim. The
 * permit can force the group within a time window, and finish consumes it and removes the record
 * or keeps it for a survivor. The other tests cover the settlement of the whole instance at exit,
 * the release of a single ended target, kills that check a birth identity first, and the login
 * shell command.
 */
#include "process/group_shutdown.h"

#include <atomic>
#include <set>
#include <thread>

#include "process/contained_spawn.h"
#include "process/ledger_fixture.h"
#include "process/login_path.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::OwnedProcessKind;
using Kind = pt::SignalOutcome::Kind;

/// A shell leading its own group with `members` background commands (sleeps
/// unless told otherwise); their pids are read from its output. With
/// ignore_term the whole tree ignores SIGTERM.
struct Tree {
    Child leader;
    std::vector<pid_t> members;

    std::vector<pid_t> all() const {
        auto out = members;
        out.push_back(leader.pid());
        return out;
    }
    // The leader stays a zombie until a test waits for it. The tests poll this before reaping the
    // leader, so they rely on process_alive counting a zombie as not alive.
    bool any_alive() const {
        for (pid_t p : all())
            if (process_alive(p)) return true;
        return false;
    }
    bool all_alive() const {
        for (pid_t p : all())
            if (!process_alive(p)) return false;
        return true;
    }
};

Tree start_tree(int members, bool ignore_term = false, std::string const& member = "sleep 100") {
    // An ignored signal stays ignored across fork and exec. Setting the trap before the members
    // start therefore makes the whole tree ignore TERM, sleeps included.
    std::string script = ignore_term ? "trap '' TERM; " : "";
    // Each member's output goes to /dev/null so that it does not hold the pipe open, while the
    // shell prints its pid with "echo $!".
    for (int i = 0; i < members; ++i) script += member + " >/dev/null 2>&1 & echo $!; ";
    // Giving up its own end of the pipe lets the reading loop below reach end of file while the
    // shell lives on in wait. Without it, the loop would block until the shell exited.
    script += "exec >/dev/null; wait";
    Tree t{start_shell(script, true, Stdio::Pipe), {}};
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(t.leader.stdout_pipe().get(), buf, sizeof buf)) > 0) text.append(buf, n);
    std::size_t pos = 0;
    // Each echo ends its pid with a newline, so one is found on each pass. For "4011\n4012\n" the
    // first pass takes positions 0 to 3 and moves on to 5.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        t.members.push_back(std::stoi(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return t;
}

struct GroupShutdownTest : LedgerTest {
    // Throws because a fatal ASSERT cannot be used in a function that returns a value; googletest
    // reports the exception as a failure of the test.
    pt::ProcessRegistration register_leader(pid_t leader, OwnedProcessKind kind = OwnedProcessKind::IntegratedTerminalGroup) {
        fs::create_directories(dir / "ws");
        auto r = pt::register_session_workspace(static_cast<std::uint32_t>(leader), kind, "s-1", dir / "ws");
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
};

TEST_F(GroupShutdownTest, TermGraceThenKillForAGroupThatIgnoresTerm) {
    Tree tree = start_tree(3, /*ignore_term=*/true);
    auto registration = register_leader(tree.leader.pid());
    auto permit = pt::start_group_shutdown(registration, 10s);
    ASSERT_TRUE(permit) << permit.error().message();
    // Sent tells of delivery, not of effect: the tree ignores TERM and lives on, as all_alive
    // shows below.
    EXPECT_EQ(permit->term_outcome().kind(), Kind::Sent);
    EXPECT_EQ(permit->expiry() - permit->grace_deadline(), 5s);

    // Before the grace deadline and after the expiry nothing is sent.
    EXPECT_EQ(permit->force_if_needed()->kind(), Kind::GracePeriodActive);
    // The time is passed in, so the test can step past the expiry without waiting. One nanosecond
    // late is already refused, and the refusal does not use up the permit, which still forces the
    // group at its deadline below.
    EXPECT_EQ(permit->force_if_needed_at(permit->expiry() + 1ns)->kind(), Kind::PermitExpired);
    EXPECT_TRUE(tree.all_alive());
    // The claim is held for the whole shutdown.
    auto claim = pt::try_claim_record(paths, registration.record_id());
    // The outer result tells whether the claim could be tried, the inner one whether it was
    // obtained. Here the try works and comes back empty, because the permit holds the claim.
    ASSERT_TRUE(claim);
    EXPECT_FALSE(*claim);

    // Exactly at the deadline the forced stage runs.
    EXPECT_EQ(permit->force_if_needed_at(permit->grace_deadline())->kind(), Kind::Sent);
    ASSERT_TRUE(wait_until([&] { return !tree.any_alive(); }));
    auto finished = std::move(*permit).finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(*finished, pt::ReleaseOutcome::Removed);
    EXPECT_FALSE(fs::exists(record_file(registration.record_id())));
    // Ending by SIGKILL shows that the forced stage, not the earlier TERM, brought the leader
    // down.
    EXPECT_EQ(tree.leader.wait()->signal, SIGKILL);
    // finish has consumed the permit, so the claim can be obtained again.
    auto again = pt::try_claim_record(paths, registration.record_id());
    ASSERT_TRUE(again && *again);
}

TEST_F(GroupShutdownTest, FinishKeepsTheRecordOfASurvivorAndSingleKindsAreRefused) {
    Tree tree = start_tree(1, /*ignore_term=*/true);
    auto registration = register_leader(tree.leader.pid());
    auto permit = pt::start_group_shutdown(registration, 0ns);
    ASSERT_TRUE(permit);
    // finish does not force anything. With the group still alive it keeps the record, which lets
    // the exit settlement below find and end the tree.
    EXPECT_EQ(*std::move(*permit).finish(), pt::ReleaseOutcome::StillRunning);
    EXPECT_TRUE(fs::exists(record_file(registration.record_id())));

    // The probe stays in this test's own process group, so a signal to its group would reach the
    // test as well. Its kind is refused before anything is sent.
    Child probe = start_shell("exec sleep 100", /*own_group=*/false);
    auto single = pt::register_process(static_cast<std::uint32_t>(probe.pid()), OwnedProcessKind::ClaudeHandshakeProbe);
    ASSERT_TRUE(single);
    auto refused = pt::start_group_shutdown(*single, 0ns);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "process kind ClaudeHandshakeProbe is not a process group");
    EXPECT_TRUE(process_alive(probe.pid()));

    // The exit settlement kills what is left of this instance.
    auto report = pt::cleanup_current_instance_sync();
    // terminated counts records, not processes: the tree of two processes is one and the probe the
    // other.
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->describe(),
              "CleanupReport { terminated: 2, removed: 2, skipped_other_owner: 0, retained: 0, errors: [] }");
    EXPECT_FALSE(tree.any_alive());
    EXPECT_FALSE(process_alive(probe.pid()));
    (void)probe.wait();
    (void)tree.leader.wait();
}

TEST_F(GroupShutdownTest, FinishGivesTheMembersOfAGoneLeaderAMomentToExit) {
    struct Case {
        char const* name;
        std::string member;  // ignores TERM, as the whole tree does
        pt::ReleaseOutcome outcome;
    } const cases[] = {
        // On its way out: it ends 0.3 s after its leader was reaped. It
        // watches its leader with the shell's own kill, starting no process
        // until then, so a loaded machine does not stretch the moment.
        {"exiting", "sh -c 'while kill -0 $PPID 2>/dev/null; do :; done; sleep 0.3'", pt::ReleaseOutcome::Removed},
        {"survivor", "sleep 100", pt::ReleaseOutcome::StillRunning},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree = start_tree(1, /*ignore_term=*/true, c.member);
        auto registration = register_leader(tree.leader.pid());
        auto permit = pt::start_group_shutdown(registration, 0ns);
        ASSERT_TRUE(permit) << permit.error().message();
        EXPECT_EQ(permit->term_outcome().kind(), Kind::Sent);
        // The leader has to be reaped as well as killed. "kill -0" still succeeds on a zombie, so
        // the exiting member would otherwise go on watching it.
        tree.leader.signal(SIGKILL);
        (void)tree.leader.wait();

        // The exiting member is still about 0.3 s from its end when this is called. Removed
        // therefore means that finish waited for it, while the sleeping member outlasts the wait.
        auto finished = std::move(*permit).finish();
        ASSERT_TRUE(finished) << finished.error().message();
        // The names are compared so that a failure prints readable outcomes.
        EXPECT_EQ(pt::release_outcome_name(*finished), pt::release_outcome_name(c.outcome));
        EXPECT_EQ(fs::exists(record_file(registration.record_id())), c.outcome == pt::ReleaseOutcome::StillRunning);
        EXPECT_EQ(process_alive(tree.members[0]), c.outcome == pt::ReleaseOutcome::StillRunning);
        auto report = pt::cleanup_current_instance_sync();  // ends the survivor
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_FALSE(tree.any_alive());
        reap_exited();
    }
}

TEST_F(GroupShutdownTest, AShutdownWaitsForThisInstancesSettlementButNotForAnotherInstance) {
    Tree tree = start_tree(1);
    auto registration = register_leader(tree.leader.pid());

    // Another instance's claim refuses the shutdown at once; nothing is sent.
    Child other = hold_claim_in_another_process(paths.claims_dir / (registration.record_id() + ".lock"));
    auto const started = std::chrono::steady_clock::now();
    auto refused = pt::start_group_shutdown(registration, 0ns);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "registration " + registration.record_id() + " is being reconciled by another Ravelthorn instance");
    // The bound tells a refusal at once from the waiting that a claim held by this instance gets,
    // shown next.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(tree.all_alive());
    other.signal(SIGKILL);
    (void)other.wait();

    // This instance's own settlement of the record holds the claim: the
    // shutdown waits for it and goes on.
    auto settling = pt::try_claim_record(paths, registration.record_id());
    ASSERT_TRUE(settling && *settling);
    std::atomic<bool> settled{false};
    // The claim moves into the thread, and settled is set before the release. A permit obtained
    // through that release therefore finds settled true.
    std::thread settlement([&, claim = std::move(**settling)]() mutable {
        std::this_thread::sleep_for(300ms);
        settled = true;
        claim.release();
    });
    auto permit = pt::start_group_shutdown(registration, 0ns);
    // Joined before the assertion: if ASSERT returned with the thread still joinable, its
    // destructor would end the whole program.
    settlement.join();
    ASSERT_TRUE(permit) << permit.error().message();
    EXPECT_TRUE(settled);
    EXPECT_EQ(permit->term_outcome().kind(), Kind::Sent);
    // This tree does not ignore TERM, so the first signal ends it and no forced stage is needed.
    ASSERT_TRUE(wait_until([&] { return !tree.any_alive(); }));
    EXPECT_EQ(*std::move(*permit).finish(), pt::ReleaseOutcome::Removed);
    (void)tree.leader.wait();
}

TEST_F(GroupShutdownTest, AGroupThatIsAlreadyGoneNeedsNoSignal) {
    Child gone = start_shell("exec sleep 100");
    auto registration = register_leader(gone.pid(), OwnedProcessKind::OneshotCommandGroup);
    gone.signal(SIGKILL);
    (void)gone.wait();
    auto permit = pt::start_group_shutdown(registration, 1h);
    ASSERT_TRUE(permit);
    // That the target has gone is found out before the times are looked at. With a 1 h grace the
    // next call would otherwise answer GracePeriodActive, and the one an hour past the expiry
    // PermitExpired.
    EXPECT_EQ(permit->term_outcome().kind(), Kind::AlreadyExited);
    EXPECT_EQ(permit->force_if_needed()->kind(), Kind::AlreadyExited);
    EXPECT_EQ(permit->force_if_needed_at(permit->expiry() + 1h)->kind(), Kind::AlreadyExited);
    EXPECT_EQ(*std::move(*permit).finish(), pt::ReleaseOutcome::Removed);
}

TEST_F(GroupShutdownTest, AReusedPidIsNeverSignalled) {
    // The record names a live process's pid with another birth identity: the
    // pid now belongs to a process this instance never started.
    Child unrelated = start_shell("exec sleep 100");
    auto reused = identity_of(unrelated.pid());
    // A birth identity made from a start tick of 1 stands for an earlier holder of this pid, long
    // before the shell started above.
    reused.birth_identity = proc::birth_identity_text(1);
    auto record = write_record(make_record(context().owner, reused, OwnedProcessKind::ClaudeSession, "s-1"));
    pt::ProcessRegistration registration(record);

    auto permit = pt::start_group_shutdown(registration, 0ns);
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->term_outcome().kind(), Kind::IdentityMismatch);
    EXPECT_EQ(permit->force_if_needed()->kind(), Kind::IdentityMismatch);
    // A pid in other hands means that the recorded target has ended, so the record goes although a
    // process with that number is alive.
    EXPECT_EQ(*std::move(*permit).finish(), pt::ReleaseOutcome::Removed);

    // The direct ways to kill get the same false identity, since each has to make the check for
    // itself. terminate reports success, its own target being gone.
    pt::kill_pid_forced(reused);
    pt::force_kill_devserver_tree(reused);
    EXPECT_TRUE(OwnedProcessTree(unrelated.pid(), reused.birth_identity).terminate());
    auto single = record;
    // The session record above was accepted as a group. The copy carries the kind of a single
    // process, so that way of signalling is checked too.
    single.kind = OwnedProcessKind::BuildProcess;
    EXPECT_EQ(pt::signal_record(single)->kind(), Kind::IdentityMismatch);
    EXPECT_TRUE(process_alive(unrelated.pid()));
    // A signal sent by mistake could take a moment to show. The short wait gives it time and must
    // end with the process still running.
    EXPECT_FALSE(unrelated.wait_for(50ms)->has_value());

    // With its true identity the same process is killed.
    pt::kill_pid_forced(identity_of(unrelated.pid()));
    EXPECT_EQ(unrelated.wait()->signal, SIGKILL);
}

// Whatever a record says, no signal goes to init, to the group of 1 (that
// is, to every process this one may signal), or to this process or its
// group. Signal 0 reaches a process without harming it, so a check that
// let one through harms nothing here.
TEST_F(GroupShutdownTest, NoSignalGoesToInitEveryProcessOrThisProcessAndItsGroup) {
    struct Case {
        char const* name;
        pt::OsProcessIdentity target;
        bool group;
    } const cases[] = {
        {"the group of 1, every process", identity_of(1), true},
        {"init", identity_of(1), false},
        {"this process", identity_of(::getpid()), false},
        {"this process as a group", identity_of(::getpid()), true},
        {"the group of this process", identity_of(::getpgrp()), true},
        {"the leader of this process's group", identity_of(::getpgrp()), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The identities are the true ones, so a birth mismatch cannot be what stops the signal.
        // The error kind below ties the refusal to the pid itself.
        auto sent = pt::signal_target(c.target, c.group, 0);
        EXPECT_FALSE(sent) << sent->describe();
        if (!sent) {
            EXPECT_EQ(sent.error().kind(), pt::TrackerErrorKind::InvalidPid) << sent.error().message();
        }
    }
}

TEST_F(GroupShutdownTest, CompleteExitReleasesOnlyOwnExitedTargets) {
    Child build = start_shell("exec sleep 100");
    auto registration = register_leader(build.pid(), OwnedProcessKind::BuildProcessGroup);
    // complete_exit sends nothing: a target that is alive gives StillRunning and keeps its record.
    EXPECT_EQ(*pt::complete_exit(registration), pt::ReleaseOutcome::StillRunning);

    build.signal(SIGTERM);
    (void)build.wait();
    {
        // Another holder (another instance's recovery) has the claim.
        auto held = pt::try_claim_record(paths, registration.record_id());
        ASSERT_TRUE(held && *held);
        // The target has ended, yet without the claim nothing may be settled, so the answer stays
        // StillRunning. The claim is dropped at the end of this block, and the same call then
        // removes the record.
        EXPECT_EQ(*pt::complete_exit(registration), pt::ReleaseOutcome::StillRunning);
    }
    EXPECT_EQ(*pt::complete_exit(registration), pt::ReleaseOutcome::Removed);
    // A repeat finds no record and says so instead of failing, so a caller may complete the same
    // exit twice.
    EXPECT_EQ(*pt::complete_exit(registration), pt::ReleaseOutcome::AlreadyAbsent);

    Child other = start_shell("exec sleep 100");
    // The recorded target is dead, so the refusal rests on the owner alone.
    auto foreign = write_record(make_record(live_owner(other.pid()), dead_identity(), OwnedProcessKind::ClaudeSession));
    auto refused = pt::complete_exit(pt::ProcessRegistration(foreign));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "registration " + foreign.record_id + " belongs to another Ravelthorn instance");
    other.signal(SIGKILL);
    (void)other.wait();
}

TEST_F(GroupShutdownTest, ExitSettlementSkipsOtherInstancesAndKeepsWhatItCannotRead) {
    Child other_instance = start_shell("exec sleep 100");
    Child other_child = start_shell("exec sleep 100");
    write_record(make_record(live_owner(other_instance.pid()), identity_of(other_child.pid()),
                             OwnedProcessKind::ClaudeSession));
    // A record of this instance whose target has already ended: it counts as removed but not as
    // terminated.
    write_record(make_record(context().owner, dead_identity(), OwnedProcessKind::CodexSession));
    Tree tree = start_tree(2);
    register_leader(tree.leader.pid());
    auto bad = paths.records_dir / "00000000-0000-4000-8000-000000000000.json";
    // Valid JSON, but an array and so without a schema version. The record cannot be read, which
    // also leaves its owner unknown; it is kept and reported.
    write_text(bad, "[]");

    auto report = pt::cleanup_current_instance_sync();
    ASSERT_TRUE(report);
    // The tree is the one record terminated. It and the dead record make two removed, the foreign
    // one is skipped without an error, and the unreadable file is retained with one.
    EXPECT_EQ(report->terminated, 1u);
    EXPECT_EQ(report->removed, 2u);
    EXPECT_EQ(report->skipped_other_owner, 1u);
    EXPECT_EQ(report->retained, 1u);
    ASSERT_EQ(report->errors.size(), 1u);
    EXPECT_EQ(report->errors[0],
              "invalid process ownership record at " + bad.string() + ": schema version is missing or invalid");
    EXPECT_FALSE(tree.any_alive());
    EXPECT_TRUE(process_alive(other_child.pid()));
    EXPECT_TRUE(fs::exists(bad));
    for (Child* c : {&other_instance, &other_child}) {
        c->signal(SIGKILL);
        (void)c->wait();
    }
    (void)tree.leader.wait();
}

TEST_F(GroupShutdownTest, ExitSettlementOfManyRecordsKeepsTheOrderOfOneByOne) {
    // More records than are settled together: live targets of this instance,
    // one whose target is gone, one claimed by another holder, and unreadable
    // files first and last in the order.
    constexpr int kLive = 70;
    std::vector<Child> children;
    for (int i = 0; i < kLive; ++i) {
        children.push_back(start_shell("exec sleep 100"));
        ASSERT_TRUE(
            pt::register_process(static_cast<std::uint32_t>(children.back().pid()), OwnedProcessKind::BuildProcess));
    }
    write_record(make_record(context().owner, dead_identity(), OwnedProcessKind::CodexSession));
    Child held_child = start_shell("exec sleep 100");
    auto held = pt::register_process(static_cast<std::uint32_t>(held_child.pid()), OwnedProcessKind::BuildProcess);
    ASSERT_TRUE(held);
    auto claim = pt::try_claim_record(paths, held->record_id());
    ASSERT_TRUE(claim && *claim);
    // In name order this comes before the random ids of the other records and the file of f digits
    // after them. The two errors should therefore come out in that order, however the work between
    // them is divided.
    auto first_bad = paths.records_dir / "00000000-0000-4000-8000-000000000000.json";
    auto last_bad = paths.records_dir / "ffffffff-ffff-4fff-bfff-ffffffffffff.json";
    write_text(first_bad, "[]");
    write_text(last_bad, "{\"schemaVersion\": 2}");

    auto report = pt::cleanup_current_instance_sync();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->terminated, std::size_t{kLive});
    // The 70 live targets and the one already gone make 71.
    EXPECT_EQ(report->removed, std::size_t{kLive + 1});
    EXPECT_EQ(report->skipped_other_owner, 0u);
    // The two unreadable files and the claimed record. The claimed one adds no error, so errors
    // has two entries against three retained.
    EXPECT_EQ(report->retained, 3u);
    ASSERT_EQ(report->errors.size(), 2u);
    EXPECT_TRUE(report->errors[0].starts_with("invalid process ownership record at " + first_bad.string()));
    EXPECT_TRUE(report->errors[1].starts_with("invalid process ownership record at " + last_bad.string()));
    for (auto& c : children) {
        EXPECT_FALSE(process_alive(c.pid()));
        (void)c.wait();
    }
    EXPECT_TRUE(process_alive(held_child.pid()));
    std::set<fs::path> left;
    for (auto const& e : fs::directory_iterator(paths.records_dir)) left.insert(e.path());
    EXPECT_EQ(left, (std::set<fs::path>{first_bad, last_bad, record_file(held->record_id())}));
    // Lets go of the claim before the held child is ended.
    claim->reset();
    held_child.signal(SIGKILL);
    (void)held_child.wait();
}

TEST_F(GroupShutdownTest, ForcedKillsCheckIdentityAndReachTheWholeTree) {
    // To kill(2), pid 0 means the caller's own group, so passing it on would end the test itself.
    pt::kill_pid_forced({0, "x"});  // logged and nothing sent
    Tree tree = start_tree(2);
    // Given the leader's identity alone, the kill must reach both members as well.
    pt::force_kill_devserver_tree(identity_of(tree.leader.pid()));
    ASSERT_TRUE(wait_until([&] { return !tree.any_alive(); }));
    EXPECT_EQ(tree.leader.wait()->signal, SIGKILL);
}

TEST_F(GroupShutdownTest, OwnedProcessTreeKillsItsGroupAndToleratesRepeats) {
    Tree tree = start_tree(2);
    auto owned = attach_owned_process_tree(tree.leader);
    ASSERT_TRUE(owned) << owned.error();
    // The shell was started to lead its own group, so the group's number is its pid.
    EXPECT_EQ(owned->pgid(), tree.leader.pid());
    ASSERT_TRUE(owned->terminate());
    ASSERT_TRUE(wait_until([&] { return !tree.any_alive(); }));
    EXPECT_TRUE(owned->terminate());  // the group is gone: still success
    (void)tree.leader.wait();
    // The leader has been reaped, so there is no process left to read a group from. That is why
    // the handle is taken while the leader lives.
    EXPECT_EQ(attach_owned_process_tree(tree.leader).error(), "could not obtain child process group after exit");
    EXPECT_TRUE(OwnedProcessTree(0, "").terminate());

    // A tree whose leader already exited is still killed through its members.
    Tree orphaned = start_tree(1);
    // Attached before the leader is killed. The group number stays in use while a member lives, so
    // the handle can still reach the orphan after the leader is reaped.
    auto handle = attach_owned_process_tree(orphaned.leader);
    ASSERT_TRUE(handle);
    ::kill(orphaned.leader.pid(), SIGKILL);
    (void)orphaned.leader.wait();
    EXPECT_TRUE(process_alive(orphaned.members[0]));
    EXPECT_TRUE(handle->terminate());
    EXPECT_TRUE(wait_until([&] { return !process_alive(orphaned.members[0]); }));
}

TEST_F(GroupShutdownTest, LoginShellCommandPassesTheLineUnchanged) {
    // A home without profiles keeps the login shell quick.
    std::string const saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    // Quotes, a pipe and "$1" would each show it if the line were split or quoted again on its way
    // to the shell.
    std::string const line = "printf '%s|%s' \"$1\" 'a b' | tr a-z A-Z";
    auto options = login_shell_command(line);
    // The shell, "-c" and the line, with no argument after them, so "$1" is empty within the line.
    ASSERT_EQ(options.argv.size(), 3u);
    EXPECT_EQ(options.argv[1], "-c");
    EXPECT_EQ(options.argv[2], line);
    ASSERT_TRUE(options.env);
    // Exactly one PATH entry: with two, which one a program sees would depend on how it searches
    // its environment.
    EXPECT_EQ(std::count(options.env->begin(), options.env->end(), "PATH=" + login_shell_path()), 1);
    auto out = run_with_deadline(options, 10s);
    ASSERT_TRUE(out);
    // printf writes an empty first field, the bar and "a b", and tr turns the letters into
    // capitals.
    EXPECT_EQ(out->stdout_text, "|A B");
    EXPECT_EQ(resolve_program("git"), "git");
    ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace ravel::test
