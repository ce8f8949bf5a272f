#include "process/ownership_ledger.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <thread>

#include "process/ledger_fixture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::OwnedProcessKind;

struct OwnershipLedgerTest : LedgerTest {
    std::size_t record_count() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(paths.records_dir), fs::directory_iterator()));
    }
};

TEST_F(OwnershipLedgerTest, RegistrationIsIdempotentAndChecksItsArguments) {
    Child child = start_shell("exec sleep 100");
    auto pid = static_cast<std::uint32_t>(child.pid());
    fs::create_directories(dir / "ws");
    auto first = pt::register_session_workspace(pid, OwnedProcessKind::ClaudeSession, "s-1", dir / "ws/../ws");
    ASSERT_TRUE(first) << first.error().message();
    auto second = pt::register_session_workspace(pid, OwnedProcessKind::ClaudeSession, "s-1", dir / "ws");
    ASSERT_TRUE(second);
    EXPECT_EQ(first->record_id(), second->record_id());
    EXPECT_EQ(record_count(), 1u);

    auto const& r = first->record();
    EXPECT_EQ(r.owner, context().owner);
    EXPECT_EQ(r.child, identity_of(child.pid()));
    EXPECT_EQ(r.workspace_path, (dir / "ws").string());
    EXPECT_EQ(r.session_id, "s-1");
    EXPECT_TRUE(r.child.birth_identity.starts_with("proc-linux-start:" + proc::boot_id() + ":"));
    auto on_disk = pt::read_record(record_file(r.record_id));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, r);

    // The same live process under another binding or kind is refused while its
    // owner (this instance) lives.
    auto other = pt::register_session_workspace(pid, OwnedProcessKind::ClaudeSession, "s-2", dir / "ws");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "registration " + r.record_id + " no longer matches its persisted ownership record");
    EXPECT_FALSE(pt::register_process(pid, OwnedProcessKind::ClaudeAuthProbe));

    EXPECT_EQ(pt::register_process(0, OwnedProcessKind::ClaudeAuthProbe).error().message(), "invalid process id 0");
    EXPECT_EQ(pt::register_session_workspace(pid, OwnedProcessKind::ClaudeSession, " ", dir / "ws").error().kind(),
              pt::TrackerErrorKind::InvalidSessionId);
    EXPECT_EQ(pt::register_workspace(pid, OwnedProcessKind::LanguageServer, dir / "nope").error().kind(),
              pt::TrackerErrorKind::InvalidWorkspacePath);
    auto gone = dead_identity();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pt::register_process(gone.pid, OwnedProcessKind::ClaudeAuthProbe).error().message(),
              "could not capture birth identity for process " + std::to_string(gone.pid));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
    EXPECT_EQ(record_count(), 1u);
    child.signal(SIGKILL);
    (void)child.wait();
}

TEST_F(OwnershipLedgerTest, GroupKindsNeedAGroupLeaderAndDeadOwnersDoNotBlock) {
    Child in_our_group = start_shell("exec sleep 100", /*own_group=*/false);
    auto pid = static_cast<std::uint32_t>(in_our_group.pid());
    auto refused = pt::register_process(pid, OwnedProcessKind::BuildProcessGroup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "process " + std::to_string(pid) + " is not the leader of its own process group");

    // A record of the same process by an instance that is gone, and an
    // unreadable file, do not stop a registration.
    auto stale = write_record(make_record(dead_owner(), identity_of(in_our_group.pid()), OwnedProcessKind::BuildProcess));
    write_text(paths.records_dir / "0b000000-0000-4000-8000-000000000000.json", "{ not json");
    auto ok = pt::register_process(pid, OwnedProcessKind::BuildProcess);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_NE(ok->record_id(), stale.record_id);
    EXPECT_EQ(record_count(), 3u);

    // A record by a live other instance blocks.
    Child other_instance = start_shell("exec sleep 100");
    Child target = start_shell("exec sleep 100");
    auto foreign = write_record(
        make_record(live_owner(other_instance.pid()), identity_of(target.pid()), OwnedProcessKind::ClaudeSession));
    auto blocked = pt::register_process(static_cast<std::uint32_t>(target.pid()), OwnedProcessKind::ClaudeSession);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().record_id(), foreign.record_id);
    for (Child* c : {&in_our_group, &other_instance, &target}) {
        c->signal(SIGKILL);
        (void)c->wait();
    }
}

TEST_F(OwnershipLedgerTest, IdentityAndTargetStates) {
    Child child = start_shell("exec sleep 100");
    auto id = identity_of(child.pid());
    EXPECT_EQ(pt::process_identity_state(id), pt::ProcessIdentityState::Match);
    auto reused = id;
    // The same pid, born at another time.
    reused.birth_identity = proc::birth_identity_text(proc::parse_birth_identity(id.birth_identity)->start_ticks + 1);
    EXPECT_EQ(pt::process_identity_state(reused), pt::ProcessIdentityState::Mismatch);
    EXPECT_EQ(pt::process_identity_state(dead_identity()), pt::ProcessIdentityState::Exited);
    EXPECT_EQ(pt::process_identity_state({0, "x"}), pt::ProcessIdentityState::Unavailable);

    // An unreaped zombie has exited.
    child.signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !process_alive(child.pid()); }));
    EXPECT_EQ(pt::process_identity_state(id), pt::ProcessIdentityState::Exited);
    EXPECT_EQ(pt::target_state(id, /*group=*/true), pt::OwnedTargetState::Exited);
    (void)child.wait();
}

TEST_F(OwnershipLedgerTest, AGroupRunsWhileAnyMemberLives) {
    // The leader exits at once, leaving a member of its group behind.
    Child leader = start_shell("sleep 100 >/dev/null & echo $!", true, Stdio::Pipe);
    std::string line;
    char buf[64];
    ssize_t n;
    while ((n = ::read(leader.stdout_pipe().get(), buf, sizeof buf)) > 0) line.append(buf, n);
    pid_t member = std::stoi(line);
    auto leader_id = identity_of(leader.pid());
    (void)leader.wait();
    auto record = make_record(dead_owner(), leader_id, OwnedProcessKind::DevServerGroup);
    EXPECT_EQ(pt::owned_target_state(record), pt::OwnedTargetState::Running);
    // The same record as a single kind targets only the gone leader.
    auto single = record;
    single.kind = OwnedProcessKind::BuildProcess;
    EXPECT_EQ(pt::owned_target_state(single), pt::OwnedTargetState::Exited);
    ::kill(member, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !process_alive(member); }));
    // Only a zombie is left in the group: the group counts as gone.
    EXPECT_EQ(pt::owned_target_state(record), pt::OwnedTargetState::Exited);
}

TEST_F(OwnershipLedgerTest, ClaimsExcludeEachOtherAcrossOpens) {
    std::string const id = "1a000000-0000-4000-8000-000000000000";
    auto first = pt::try_claim_record(paths, id);
    ASSERT_TRUE(first && *first);
    auto second = pt::try_claim_record(paths, id);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    (*first)->release();
    auto third = pt::try_claim_record(paths, id);
    ASSERT_TRUE(third && *third);
    // The claim's descriptor is not inherited by children.
    int claim_fds = 0;
    for (auto const& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != paths.claims_dir / (id + ".lock")) continue;
        ++claim_fds;
        EXPECT_EQ(::fcntl(std::stoi(e.path().filename()), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_EQ(claim_fds, 1);

    auto unsafe = pt::try_claim_record(paths, "x\"y");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message(), "invalid process ownership record at " + paths.claims_dir.string() +
                                            ": unsafe record id \"x\\\"y\"");
    std::string const linked = "2b000000-0000-4000-8000-000000000000";
    fs::create_symlink(dir / "target", paths.claims_dir / (linked + ".lock"));
    auto link = pt::try_claim_record(paths, linked);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().message().starts_with("open process ownership claim failed for "));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(OwnershipLedgerTest, AShutdownsClaimWaitsOnlyForAHolderInThisProcess) {
    // This process's own holder (a settlement on another thread) is waited
    // for up to the limit; another process's claim is refused at once.
    enum class Holder { HereReleasedSoon, HereThroughout, AnotherProcess };
    struct Case {
        char const* name;
        Holder holder;
        std::chrono::milliseconds limit;
        char const* refusal;  // nothing when the claim is had
    } const cases[] = {
        {"held here, released while waiting", Holder::HereReleasedSoon, 10s, nullptr},
        {"held here past the limit", Holder::HereThroughout, 200ms, "is still being settled by this Ravelthorn instance"},
        {"held by another process", Holder::AnotherProcess, 10s, "is being reconciled by another Ravelthorn instance"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const id = uuid_v4();
        std::optional<pt::RecordClaim> here;
        std::optional<Child> elsewhere;
        std::atomic<bool> released{false};
        std::thread releaser;
        if (c.holder == Holder::AnotherProcess) {
            elsewhere.emplace(hold_claim_in_another_process(paths.claims_dir / (id + ".lock")));
        } else {
            auto held = pt::try_claim_record(paths, id);
            ASSERT_TRUE(held && *held);
            here = std::move(**held);
        }
        if (c.holder == Holder::HereReleasedSoon)
            releaser = std::thread([&, claim = std::move(*here)]() mutable {
                std::this_thread::sleep_for(300ms);
                released = true;
                claim.release();
            });

        auto const started = std::chrono::steady_clock::now();
        auto claim = pt::claim_record_waiting_for_own_holder(paths, id, c.limit);
        auto const waited = std::chrono::steady_clock::now() - started;
        if (releaser.joinable()) releaser.join();
        if (!c.refusal) {
            ASSERT_TRUE(claim) << claim.error().message();
            EXPECT_TRUE(claim->held());
            EXPECT_TRUE(released);
        } else {
            ASSERT_FALSE(claim);
            EXPECT_EQ(claim.error().kind(), pt::TrackerErrorKind::ClaimBusy);
            EXPECT_EQ(claim.error().message(), "registration " + id + " " + c.refusal);
            if (c.holder == Holder::HereThroughout) {
                EXPECT_GE(waited, c.limit);
            } else {
                EXPECT_LT(waited, 3s);  // another process's claim is not waited for
            }
        }
        if (elsewhere) {
            elsewhere->signal(SIGKILL);
            (void)elsewhere->wait();
        }
    }
}

TEST_F(OwnershipLedgerTest, ExactRemovalTouchesOnlyTheSameRecord) {
    auto record = write_record(make_record(dead_owner(), dead_identity(), OwnedProcessKind::ClaudeSession, "s"));
    auto changed = record;
    changed.session_id = "other";
    auto refused = pt::remove_record_exact(paths, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), pt::TrackerErrorKind::RecordMismatch);
    EXPECT_TRUE(fs::exists(record_file(record.record_id)));
    EXPECT_EQ(*pt::persisted_record_value_matches(paths, record), pt::RecordPresence::Present);
    EXPECT_EQ(*pt::remove_record_exact(paths, record), pt::RecordPresence::Present);
    EXPECT_FALSE(fs::exists(record_file(record.record_id)));
    EXPECT_EQ(*pt::remove_record_exact(paths, record), pt::RecordPresence::Absent);
    EXPECT_EQ(*pt::persisted_record_value_matches(paths, record), pt::RecordPresence::Absent);
}

}  // namespace
}  // namespace ravel::test
