#include "process/ledger_recovery.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/process_marks.h"

#include "process/group_shutdown.h"
#include "process/ledger_fixture.h"
#include "process/ownership_ledger.h"
#include "support/build_paths.h"
#include "support/fd_lines.h"
#include "support/pid_namespace.h"
#include "support/strangers.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::OwnedProcessKind;

struct LedgerRecoveryTest : LedgerTest {};

TEST_F(LedgerRecoveryTest, ACrashedInstanceLeavesNothingRunningAfterTheNextStart) {
    fs::create_directories(dir / "ws");
    auto helper = spawn(SpawnOptions{.argv = {test::build_program("ravel_ledger_owner_helper").string(), (dir / "ws").string()},
                                     .out = Stdio::Pipe,
                                     .err = Stdio::Inherit});
    ASSERT_TRUE(helper);
    // Whatever happens below, the helper and its children do not outlive the test.
    struct KillOnExit {
        Child& child;
        std::vector<pid_t> pids;
        ~KillOnExit() {
            for (pid_t p : pids) ::kill(p, SIGKILL);
            if (!child.reaped()) {
                child.signal(SIGKILL);
                (void)child.wait();
            }
        }
    } guard{*helper, {}};
    auto line = read_line(helper->stdout_pipe().get(), 10s);
    ASSERT_TRUE(line) << "the helper did not report its children";
    Json info = Json::parse(*line);

    std::vector<pid_t> pids = {info["agent"]["pid"], info["terminal"]["pid"], info["escapee"]["pid"]};
    for (auto const& m : info["terminal"]["members"]) pids.push_back(m.get<pid_t>());
    ASSERT_EQ(pids.size(), 5u);
    guard.pids = pids;
    for (pid_t p : pids) EXPECT_TRUE(process_alive(p)) << p;
    // The grandchildren share the terminal's group; the escapee leads its own session.
    for (auto const& m : info["terminal"]["members"]) EXPECT_EQ(proc::read_stat(m)->pgrp, info["terminal"]["pid"]);
    pid_t escapee = info["escapee"]["pid"];
    EXPECT_TRUE(wait_until([&] { return proc::read_stat(escapee)->session == escapee; }));

    // The records on disk name the helper as their owner.
    auto helper_identity = identity_of(helper->pid());
    struct Expect {
        char const* name;
        OwnedProcessKind kind;
        std::optional<std::string> session;
    };
    for (Expect e : {Expect{"agent", OwnedProcessKind::ClaudeSession, "s-1"},
                     Expect{"terminal", OwnedProcessKind::IntegratedTerminalGroup, "s-1"},
                     Expect{"escapee", OwnedProcessKind::BuildProcess, std::nullopt}}) {
        SCOPED_TRACE(e.name);
        auto record = pt::read_record(record_file(info[e.name]["record"]));
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->owner.process, helper_identity);
        EXPECT_NE(record->owner.instance_id, context().owner.instance_id);
        EXPECT_EQ(record->child, identity_of(info[e.name]["pid"].get<pid_t>()));
        EXPECT_EQ(record->kind, e.kind);
        EXPECT_EQ(record->session_id, e.session);
        EXPECT_EQ(record->workspace_path, e.session ? std::optional((dir / "ws").string()) : std::nullopt);
    }
    // While the helper runs, its records are another live instance's.
    auto live = pt::initialize_and_recover();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->live_owner_skipped, 3u);
    EXPECT_EQ(live->removed, 0u);

    // The owning instance crashes.
    helper->signal(SIGKILL);
    EXPECT_EQ(helper->wait()->signal, SIGKILL);
    for (pid_t p : pids) EXPECT_TRUE(process_alive(p)) << p;

    auto report = pt::initialize_and_recover();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->describe(),
              "RecoveryReport { terminated: 3, removed: 3, live_owner_skipped: 0, identity_mismatch_removed: 0, "
              "quarantined: 0, retained: 0, errors: [] }");
    for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;
    EXPECT_TRUE(pt::record_files(paths)->empty());

    auto again = pt::initialize_and_recover();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->describe(),
              "RecoveryReport { terminated: 0, removed: 0, live_owner_skipped: 0, identity_mismatch_removed: 0, "
              "quarantined: 0, retained: 0, errors: [] }");
}

TEST_F(LedgerRecoveryTest, SettlesEachRecordByItsOwnerAndTarget) {
    // A reused pid: the owner is gone and the child pid now runs a process
    // with another birth identity. It must survive.
    Child unrelated = start_shell("exec sleep 100");
    auto reused = identity_of(unrelated.pid());
    reused.birth_identity = proc::birth_identity_text(1);
    write_record(make_record(dead_owner(), reused, OwnedProcessKind::ClaudeSession));
    // Owner and child both gone.
    write_record(make_record(dead_owner(), dead_identity(), OwnedProcessKind::LanguageServer));
    // A live other instance.
    Child other_instance = start_shell("exec sleep 100");
    Child other_child = start_shell("exec sleep 100");
    write_record(make_record(live_owner(other_instance.pid()), identity_of(other_child.pid()),
                             OwnedProcessKind::GrokSession));
    // Claimed by another instance's recovery right now.
    Child claimed_child = start_shell("exec sleep 100");
    auto claimed = write_record(make_record(dead_owner(), identity_of(claimed_child.pid()), OwnedProcessKind::CodexSession));
    auto claim = pt::try_claim_record(paths, claimed.record_id);
    ASSERT_TRUE(claim && *claim);
    // A newer build's schema and kind.
    auto newer_schema = paths.records_dir / "3c000000-0000-4000-8000-000000000000.json";
    write_text(newer_schema, "{\"schemaVersion\": 3}");
    auto newer_kind = make_record(dead_owner(), dead_identity(), OwnedProcessKind::ClaudeSession);
    newer_kind.record_id = "5e000000-0000-4000-8000-000000000000";
    Json nk = pt::record_to_json(newer_kind);
    nk["kind"] = "hologram_session";
    write_text(record_file(newer_kind.record_id), nk.dump(2));
    // A corrupt record and the legacy PID file (whose pid must not be signalled).
    auto corrupt = paths.records_dir / "4d000000-0000-4000-8000-000000000000.json";
    write_text(corrupt, "{\"schemaVersion\": 2, ");
    Child legacy_listed = start_shell("exec sleep 100");
    write_text(paths.legacy_pid_file, std::to_string(legacy_listed.pid()) + "\n");

    auto report = pt::initialize_and_recover();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->terminated, 0u);
    EXPECT_EQ(report->removed, 2u);
    EXPECT_EQ(report->identity_mismatch_removed, 1u);
    EXPECT_EQ(report->live_owner_skipped, 1u);
    EXPECT_EQ(report->quarantined, 2u);
    EXPECT_EQ(report->retained, 3u);
    ASSERT_EQ(report->errors.size(), 3u);
    EXPECT_EQ(report->errors[0],
              "process ownership record at " + newer_schema.string() + " uses newer schema version 3");
    EXPECT_TRUE(report->errors[1].starts_with("invalid process ownership record at " + corrupt.string() + ": "))
        << report->errors[1];
    EXPECT_EQ(report->errors[2], "retained ownership record " + newer_kind.record_id +
                                     " with process kind `hologram_session` written by a newer Ravelthorn build");

    for (Child* c : {&unrelated, &other_instance, &other_child, &claimed_child, &legacy_listed})
        EXPECT_TRUE(process_alive(c->pid()));
    EXPECT_TRUE(fs::exists(record_file(claimed.record_id)));
    EXPECT_TRUE(fs::exists(newer_schema));
    EXPECT_FALSE(fs::exists(paths.legacy_pid_file));
    auto names = quarantine_names(paths);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("invalid-record-")) << names[0];
    EXPECT_TRUE(names[1].starts_with("ravelthorn.pids.legacy-")) << names[1];
    EXPECT_EQ(read_text(paths.quarantine_dir / names[1]), std::to_string(legacy_listed.pid()) + "\n");

    // Once the claim is released, the next recovery kills the claimed target.
    (*claim)->release();
    auto next = pt::initialize_and_recover();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->terminated, 1u);
    EXPECT_EQ(claimed_child.wait()->signal, SIGKILL);
    for (Child* c : {&unrelated, &other_instance, &other_child, &legacy_listed}) {
        c->signal(SIGKILL);
        (void)c->wait();
    }
}

// The pid of the process unshare started (pid 1 of the namespace it made),
// as this process numbers it; 0 until it is there.
pid_t namespace_init_of(pid_t unshare) {
    std::string const children = read_text(fmt::format("/proc/{}/task/{}/children", unshare, unshare));
    return children.empty() ? 0 : std::stoi(children);
}

// A record whose owner is an instance of a pid namespace below this one,
// which runs, though its pid names another process here: the recovery
// keeps its records and signals none of its children. Seen from the
// namespace above, the owner is found running; and once it ended there, its
// records are settled.
TEST_F(LedgerRecoveryTest, TheRecordsOfAnInstanceOfAnotherPidNamespaceStayWhileItRuns) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    auto argv = *unshare;
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "exec sleep 100"});
    auto launched = spawn(SpawnOptions{.argv = argv, .out = Stdio::Null, .err = Stdio::Null});
    ASSERT_TRUE(launched) << launched.error().message();
    Child owner_launcher = std::move(*launched);
    pid_t init = 0;
    ASSERT_TRUE(wait_until([&] { return (init = namespace_init_of(owner_launcher.pid())) > 0; }));
    // The owner as it names itself there: pid 1, its start, its namespaces.
    struct ::stat pid_ns {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/ns/pid", init).c_str(), &pid_ns), 0);
    PidOrigin origin = own_pid_origin();
    origin.pid_space = pid_space_digest(pid_ns.st_dev, pid_ns.st_ino);
    auto const started = proc::read_stat(init);
    ASSERT_TRUE(started);
    pt::AppOwnerIdentity const owner{
        uuid_v4(), {1, fmt::format("proc-linux-start:{}:{}:{}", proc::boot_id(), started->start_ticks, origin.text())}};
    Child child = start_shell("exec sleep 100");
    auto const record = write_record(make_record(owner, identity_of(child.pid()), OwnedProcessKind::ClaudeSession));

    auto report = pt::initialize_and_recover();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->live_owner_skipped, 1u) << report->describe();
    EXPECT_EQ(report->terminated + report->removed + report->quarantined, 0u) << report->describe();
    EXPECT_TRUE(fs::exists(record_file(record.record_id)));
    EXPECT_TRUE(process_alive(child.pid())) << "the child of a live instance was signalled";

    owner_launcher.signal(SIGKILL);
    (void)owner_launcher.wait();
    ASSERT_TRUE(wait_until([&] { return !process_alive(init); }));
    ProcessView view;
    ASSERT_TRUE(view.listing());
    auto after = pt::initialize_and_recover();
    ASSERT_TRUE(after) << after.error().message();
    if (view.listing()->whole_kernel) {
        EXPECT_EQ(after->terminated, 1u) << after->describe();
        EXPECT_FALSE(fs::exists(record_file(record.record_id)));
    } else {
        // From a namespace that does not see the whole kernel, one that
        // ended cannot be told from one out of sight.
        EXPECT_EQ(after->retained, 1u) << after->describe();
        EXPECT_TRUE(process_alive(child.pid()));
    }
    child.signal(SIGKILL);
    (void)child.wait();
}

// A record of a group whose child runs under its recorded identity without
// leading a group names no group of its instance: it is quarantined with
// its reason, and neither the child nor the group its pid would name is
// signalled.
TEST_F(LedgerRecoveryTest, AGroupRecordWhoseChildLeadsNoGroupIsQuarantined) {
    auto const owner = dead_owner();
    Child member = start_shell("exec sleep 100", /*own_group=*/false);
    auto const record =
        write_record(make_record(owner, identity_of(member.pid()), OwnedProcessKind::IntegratedTerminalGroup));
    auto report = pt::initialize_and_recover();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->quarantined, 1u) << report->describe();
    EXPECT_EQ(report->retained + report->removed + report->terminated, 0u) << report->describe();
    ASSERT_EQ(report->errors.size(), 1u);
    EXPECT_EQ(report->errors[0], fmt::format("invalid process ownership record at {}: process {} runs under its "
                                             "recorded identity but does not lead its process group; nothing was "
                                             "signalled",
                                             record_file(record.record_id).string(), member.pid()));
    EXPECT_FALSE(fs::exists(record_file(record.record_id)));
    auto const names = quarantine_names(paths);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("invalid-record-")) << names[0];
    EXPECT_FALSE(member.wait_for(50ms)->has_value()) << "the child was signalled";
    member.signal(SIGKILL);
    (void)member.wait();
}

TEST_F(LedgerRecoveryTest, AnUnusableLedgerFailsTheWholeRecovery) {
    auto empty = pt::initialize_and_recover();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->describe(),
              "RecoveryReport { terminated: 0, removed: 0, live_owner_skipped: 0, identity_mismatch_removed: 0, "
              "quarantined: 0, retained: 0, errors: [] }");
    fs::remove_all(paths.records_dir);
    write_text(paths.records_dir, "not a directory");
    auto failed = pt::initialize_and_recover();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "create ownership directory failed for " + paths.records_dir.string() + ": Not a directory (os error 20)");
}

// Only the ledger's own files are records or temporaries of its writes: a
// folder of the user's, another user's file and a link at a record's or an
// old temporary's name stay as they are, each named in the log, and nothing
// is quarantined. A second name of a file outside (a hard-link copy of the
// data folder) is judged as the ledger's own (quarantined here, as no
// record, or as an old temporary) by this name alone, the file outside
// keeping its text.
TEST_F(LedgerRecoveryTest, WhatIsNoneOfItsOwnFilesIsLeftAndNamed) {
    std::string const record_name = uuid_v4() + ".json";
    for (auto const kind : kStrangerKinds) {
        for (std::string const name : {record_name, std::string(".a.b.tmp")}) {
            SCOPED_TRACE(std::string(describe(kind)) + " at " + name);
            auto stranger = plant_stranger(kind, paths.records_dir / name, dir / "outside");
            if (!stranger) continue;  // not here
            timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 600;  // old enough for a temporary to be swept
            times[1] = times[0];
            ASSERT_EQ(::utimensat(AT_FDCWD, stranger->at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
            WarningCapture warnings;
            auto report = pt::initialize_and_recover();
            ASSERT_TRUE(report) << report.error().message();
            if (kind == StrangerKind::SecondName) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(stranger->at)));
                EXPECT_EQ(read_text(stranger->holds), stranger->text);
                EXPECT_EQ(report->quarantined, name == record_name ? 1u : 0u) << report->describe();
                EXPECT_FALSE(quarantine_names(paths).empty());
                fs::remove_all(paths.quarantine_dir);
                fs::remove_all(dir / "outside");
                continue;
            }
            EXPECT_TRUE(stands_as_planted(*stranger));
            EXPECT_EQ(report->quarantined, 0u) << report->describe();
            EXPECT_TRUE(quarantine_names(paths).empty());
            EXPECT_NE(warnings.text().find((paths.records_dir / name).string() + " is left as it is"),
                      std::string::npos)
                << warnings.text();
            fs::remove_all(stranger->at);
            fs::remove_all(dir / "outside");
        }
    }
}

// The ledger's folder of records a link to a folder of the user's: nothing
// is listed, read, quarantined or removed through it.
TEST_F(LedgerRecoveryTest, AFolderOfRecordsThatIsALinkIsNotSwept) {
    write_text(dir / "users" / "notes.json", "the user's own\n");
    write_text(dir / "users" / ".draft.tmp", "the user's own\n");
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "users" / ".draft.tmp").c_str(), times, 0), 0);
    fs::remove_all(paths.records_dir);
    fs::create_directory_symlink(dir / "users", paths.records_dir);
    auto report = pt::initialize_and_recover();
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().message().find("is a symbolic link"), std::string::npos) << report.error().message();
    EXPECT_EQ(read_text(dir / "users" / "notes.json"), "the user's own\n");
    EXPECT_EQ(read_text(dir / "users" / ".draft.tmp"), "the user's own\n");
    EXPECT_TRUE(quarantine_names(paths).empty());
}

}  // namespace
}  // namespace ravel::test
