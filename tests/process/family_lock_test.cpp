/*
 * Tests the lock that lets a later start judge whether anything of an earlier instance may still
 * run: a flock on a family file, which the instance passes on to the children it starts. The
 * fixture activates this process's own lock, then builds family files and ledger records as gone
 * instances would have left them and hands them to the judging and sweeping code. Records name a
 * family file by inode, so a file must exist before the record that names it is made. One test
 * drives a helper program in sibling pid namespaces and reads its JSON; the last one works on a
 * FUSE volume, outside the ledger fixture.
 */
#include "process/family_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/process_marks.h"
#include "core/unique_fd.h"
#include "process/ledger_fixture.h"
#include "process/ledger_recovery.h"
#include "process/run_records.h"
#include "support/build_paths.h"
#include "support/cgroup_folders.h"
#include "support/fd_lines.h"
#include "support/fuse_volume.h"
#include "support/pid_namespace.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::FamilyVerdict;
using pt::OwnedProcessKind;

// Whether a shared lock on a fresh open of file can be taken now, as a
// later start takes it.
bool lock_free(fs::path const& file) {
    // flock belongs to an open file description, so a fresh open conflicts even with a lock this
    // same process holds through another descriptor. Being asked for as shared, it is refused only
    // by an exclusive holder. O_NOFOLLOW makes a link at the name fail to open, and a failed open
    // counts as not free.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
}

// lstat gives a link's own inode and not its target's. 0 stands for a file that cannot be looked
// at.
std::uint64_t inode_of(fs::path const& file) {
    struct ::stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The first child of pid (as /proc lists it), as this process numbers it; 0
// where it has none.
pid_t first_child_of(pid_t pid) {
    // The kernel lists the pids in decimal with spaces between, and std::stoi stops at the first
    // space: "412 415 " gives 412. The file belongs to one thread, here the main one, so a child
    // forked by another thread of pid would not be listed.
    std::string const children = read_text(fmt::format("/proc/{}/task/{}/children", pid, pid));
    return children.empty() ? 0 : std::stoi(children);
}

// Directory order is unspecified, so the names are sorted to make two listings comparable. An
// error ends the walk and leaves the names read so far, none where the folder cannot be opened.
std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A ledger whose instance (this process) holds a family lock.
struct FamilyLockTest : LedgerTest {
    // Activation can succeed as a call and still leave no lock, with the reason in why_not, so
    // both are asserted. A fatal failure here keeps the test body from running, which lets the
    // bodies rely on the lock being held.
    void SetUp() override {
        LedgerTest::SetUp();
        auto activated = pt::activate_family_lock(context());
        ASSERT_TRUE(activated) << activated.error().message();
        ASSERT_TRUE(activated->active) << activated->why_not;
    }
    fs::path own_family() { return paths.families_dir / pt::family_file_name(context().owner.instance_id); }

    // The family file of another instance, made as one would make it.
    fs::path other_family(std::string const& instance_id) {
        // Nothing locks the file here, so its lock is free until a test has another process take
        // it. The mode is the one the first test expects of a real family file.
        fs::path const file = paths.families_dir / pt::family_file_name(instance_id);
        write_text(file, "");
        ::chmod(file.c_str(), 0600);
        return file;
    }
    // A record of a gone instance's gone child naming that instance's family file.
    pt::PersistedProcessRecord family_record(std::string const& instance_id, fs::path const& family) {
        // The inode is read now. A test that replaces or removes the file afterwards therefore
        // leaves a record naming the old file, which is what several rows below rely on.
        auto r = make_record({instance_id, dead_identity()}, dead_identity(), OwnedProcessKind::ClaudeSession, "s");
        r.family_lock = pt::FamilyLockRef{inode_of(family)};
        return r;
    }
};

// Registration must look at what the child really has at the agreed descriptor number, not at what
// the spawn options asked for. Each row brings a child into one state, registers it, and checks
// the record in memory and on disk.
TEST_F(FamilyLockTest, ARecordKeepsTheLockOnlyWhereItsChildHoldsTheLockedFile) {
    struct ::stat st {};
    ASSERT_EQ(::lstat(own_family().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Also shows that lock_free sees a lock held by its own process, on which the later checks
    // depend.
    EXPECT_FALSE(lock_free(own_family())) << "this instance holds its family lock";

    struct Row {
        char const* name;
        bool handed;
        std::string script;  // run by sh; prints "ready" once it has done what the row is about
        bool recorded;
    } const rows[] = {
        {"handed the lock", true, "echo ready; exec sleep 100", true},
        {"not handed", false, "echo ready; exec sleep 100", false},
        {"handed, and closed by the child", true,
         fmt::format("exec {}<&-; echo ready; exec sleep 100", pt::kFamilyLockChildFd), false},
        {"its own open of the family file at that number", false,
         fmt::format("exec {}<\"$0\"; echo ready; exec sleep 100", pt::kFamilyLockChildFd), false},
    };
    // The last row is the hardest to tell apart. The argument after the script becomes $0, so bash
    // opens the family file itself: the right inode at the right number, but through an open file
    // description that does not share this instance's lock.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // bash, which takes a descriptor number above 9 in a redirection.
        SpawnOptions o{
            .argv = {"bash", "-c", row.script, own_family().string()}, .out = Stdio::Pipe, .err = Stdio::Null};
        // The lock is handed over through the spawn options, so this has to come before spawn.
        if (row.handed) pt::hand_family_lock(o);
        auto child = spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        // Registration judges the child's descriptors as they are at that moment. Waiting for
        // "ready" makes sure that the script's redirections are done; without it, the closing row
        // could be recorded as holding the lock.
        ASSERT_EQ(read_line(child->stdout_pipe().get(), 10s), "ready");
        auto reg = pt::register_process(static_cast<std::uint32_t>(child->pid()), OwnedProcessKind::BuildProcess);
        ASSERT_TRUE(reg) << reg.error().message();
        if (row.recorded) {
            ASSERT_TRUE(reg->record().family_lock);
            EXPECT_EQ(reg->record().family_lock->inode, inode_of(own_family()));
        } else {
            EXPECT_FALSE(reg->record().family_lock);
        }
        // The cgroup it was started in, where this instance makes them, only
        // beside the lock that names where it is.
        EXPECT_EQ(reg->record().cgroup.has_value(), row.recorded && pt::this_instance_cgroups().has_value());
        // The file says so, and reads back as it was written.
        std::string const text = read_text(record_file(reg->record_id()));
        EXPECT_EQ(text.find("\"familyLock\"") != std::string::npos, row.recorded) << text;
        EXPECT_EQ(*pt::read_record(record_file(reg->record_id())), reg->record());
        child->signal(SIGKILL);
        (void)child->wait();
    }
}

// Gone needs a free lock on the very file the record names, in the boot it was made in. A held
// lock gives MayRun, and whatever breaks the link between record and file gives None with a
// reason, even though the lock could be taken.
TEST_F(FamilyLockTest, TheLockOfARecordsInstanceIsJudgedOnlyWhereItCanProveSomething) {
    using K = FamilyVerdict::Kind;
    std::string const other = uuid_v4();
    struct Row {
        char const* name;
        std::function<pt::PersistedProcessRecord(fs::path const& family)> arrange;
        K want;
        std::string why;  // a part of the reason
    } const rows[] = {
        {"its lock free", [&](fs::path const& f) { return family_record(other, f); }, K::Gone, ""},
        {"no lock recorded",
         [&](fs::path const& f) {
             auto r = family_record(other, f);
             r.family_lock.reset();
             return r;
         },
         K::None, "it names no family lock of its instance"},
        {"the file replaced by another (a copy of the data folder)",
         [&](fs::path const& f) {
             auto r = family_record(other, f);
             // The copy is made while the first file still exists, so the two cannot share an
             // inode number. Removing the file and writing it anew might reuse the number and hide
             // the replacement.
             write_text(f.string() + ".copy", "");
             fs::rename(f.string() + ".copy", f);
             return r;
         },
         K::None, "is not the one its instance locked"},
        {"the file gone",
         [&](fs::path const& f) {
             auto r = family_record(other, f);
             fs::remove(f);
             return r;
         },
         K::None, "is gone"},
        {"a link at its name",
         [&](fs::path const& f) {
             auto r = family_record(other, f);
             // The link leads to the very file the record names, so following it would find the
             // right inode with a free lock. The row expects a refusal because of the link itself.
             fs::rename(f, f.string() + ".real");
             fs::create_symlink(f.string() + ".real", f);
             return r;
         },
         K::None, "cannot be opened"},
        {"a child of another boot",
         [&](fs::path const& f) {
             auto r = family_record(other, f);
             // The boot stands in the identity twice, as text and as a digest within the origin.
             // Both are changed, so the identity agrees with itself and differs from this boot
             // alone.
             std::string const boot = "00000000-0000-4000-8000-000000000000";
             auto const parts = proc::parse_birth_identity(r.child.birth_identity);
             PidOrigin origin = *parts->origin;
             origin.boot = boot_digest(boot);
             r.child.birth_identity =
                 fmt::format("proc-linux-start:{}:{}:{}", boot, parts->start_ticks, origin.text());
             return r;
         },
         K::None, "tells nothing of another boot"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one instance id, and some leave a renamed file or a link behind. Matching
        // on the id also finds names with an ending such as ".real", so the boot row does not meet
        // the link of the row before it.
        for (auto const& name : names_in(paths.families_dir))
            if (name.find(other) != std::string::npos) fs::remove(paths.families_dir / name);
        auto const record = row.arrange(other_family(other));
        auto const verdict = pt::judge_family_lock(paths, record);
        EXPECT_EQ(verdict.kind, row.want) << verdict.why;
        // An empty text is found in any string, so the first row checks its kind alone.
        EXPECT_NE(verdict.why.find(row.why), std::string::npos) << verdict.why;
    }

    // Held by a process of that instance's family, it may still run.
    fs::path const held = other_family(other);
    // Made once and judged twice: the verdict changes below with the lock's holder while the
    // record stays the same.
    auto const record = family_record(other, held);
    Child holder = hold_claim_in_another_process(held);
    auto const verdict = pt::judge_family_lock(paths, record);
    EXPECT_EQ(verdict.kind, K::MayRun);
    EXPECT_EQ(verdict.why, "its instance's family lock is held, so a process of that instance may still run");
    // Once the holder is reaped its descriptors are closed, and the kernel has dropped the lock
    // with the last of them. The next judgement can follow without polling.
    holder.signal(SIGKILL);
    (void)holder.wait();
    EXPECT_EQ(pt::judge_family_lock(paths, record).kind, K::Gone);
}

// A family file stays if its lock is held, a ledger record or run file names it, or a record
// elsewhere does. Of the files made here, just the unnamed one and the interrupted ".tmp" go.
TEST_F(FamilyLockTest, ASweepRemovesTheFamilyFilesNoLockAndNoRecordKeeps) {
    std::string const unnamed = uuid_v4(), named = uuid_v4(), held = uuid_v4(), interrupted = uuid_v4();
    std::string const in_runs = uuid_v4(), elsewhere = uuid_v4();
    other_family(unnamed);
    fs::path const named_file = other_family(named);
    fs::path const held_file = other_family(held);
    fs::path const runs_file = other_family(in_runs);
    other_family(elsewhere);
    write_text(paths.families_dir / ("." + interrupted + ".family.tmp"), "");
    // A link with a proper family name, to a target this test does not create. The sweep must
    // leave it in place, as the final list shows.
    fs::create_symlink(dir / "elsewhere", paths.families_dir / (uuid_v4() + ".family"));
    // Taken with everything in place except records, so the two refused sweeps can be shown to
    // remove nothing at all.
    auto const before = names_in(paths.families_dir);
    write_record(family_record(named, named_file));
    Child holder = hold_claim_in_another_process(held_file);
    // A gone instance's run file that names its family for its gits.
    auto runs = pt::RunRecords::create(paths, {in_runs, dead_identity()}, std::nullopt,
                                       pt::FamilyLockRef{inode_of(runs_file)});
    ASSERT_TRUE(runs) << runs.error().message();
    auto run = (*runs)->record({dead_identity(), 1, 10s});
    ASSERT_TRUE(run);
    // The run's entry has to outlast the RunRecords object, which is dropped next. From then on
    // that file alone speaks for the family of in_runs.
    run->keep();
    runs->reset();

    // A record that cannot be read may name any of them, and so may the
    // records elsewhere that cannot be read: nothing goes.
    fs::path const unreadable = record_file(uuid_v4());
    write_text(unreadable, "{");
    std::vector<std::string> errors;
    pt::sweep_family_files(paths, context().owner.instance_id, errors);
    EXPECT_EQ(names_in(paths.families_dir), before);
    fs::remove(unreadable);
    // The last argument supplies the instance ids that records elsewhere name. When it fails, the
    // sweep cannot know which files are still needed and keeps them all.
    pt::sweep_family_files(paths, context().owner.instance_id, errors,
                           [] { return std::expected<std::set<std::string>, std::string>(std::unexpected("unread")); });
    EXPECT_EQ(names_in(paths.families_dir), before);
    // Exactly one error after two sweeps: the one stopped by the unreadable record adds none of
    // its own to this list.
    EXPECT_EQ(errors, std::vector<std::string>{"the family files are kept: unread"});
    errors.clear();

    // No record, run file or lock here keeps the file of elsewhere, so its survival rests on the
    // set returned by this call.
    pt::sweep_family_files(paths, context().owner.instance_id, errors,
                           [&] { return std::expected<std::set<std::string>, std::string>({elsewhere}); });
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::vector<std::string> kept = {pt::family_file_name(context().owner.instance_id), pt::family_file_name(held),
                                     pt::family_file_name(named), pt::family_file_name(in_runs),
                                     pt::family_file_name(elsewhere)};
    // The link got a random id that was not saved, so it is found again by being a link.
    for (auto const& name : before)
        if (fs::is_symlink(paths.families_dir / name)) kept.push_back(name);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(paths.families_dir), kept);
    holder.signal(SIGKILL);
    (void)holder.wait();
}

// Two pid namespaces side by side, as two runs of a container or two
// launches of a sandbox: what one instance recorded and the next start
// cannot see by its pids is judged by the instance's family lock (its
// owner) and the cgroups its children were started in (their processes).
TEST_F(LedgerTest, AStartInASiblingPidNamespaceProvesAGoneFamilyGoneByItsLockAndItsCgroups) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    fs::create_directories(dir / "ws");
    std::string const workspace = fs::canonical(dir / "ws").string();
    auto in_namespace = [&](std::string const& mode) {
        auto argv = *unshare;
        // The "--" ends the launcher's own options; the program and its arguments follow.
        argv.insert(argv.end(), {"--", build_program("ravel_family_lock_helper").string(), mode, workspace});
        return argv;
    };
    auto launched = spawn(
        SpawnOptions{.argv = in_namespace("instance"), .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Inherit});
    ASSERT_TRUE(launched) << launched.error().message();
    Child instance = std::move(*launched);
    // A failed ASSERT returns from the test at once, and this guard then ends the launcher. The
    // reaped() check keeps it from signalling a pid already waited for. It is declared after
    // instance, so it is destroyed while the reference still holds.
    struct KillOnExit {
        Child& child;
        ~KillOnExit() {
            if (!child.reaped()) {
                child.signal(SIGKILL);
                (void)child.wait();
            }
        }
    } guard{instance};
    // The helper prints this line after both children are registered, so the ledger is complete
    // once it arrives.
    auto line = read_line(instance.stdout_pipe().get(), 30s);
    ASSERT_TRUE(line) << "the instance did not report its children";
    Json const started = Json::parse(*line);
    ASSERT_EQ(started["records"].size(), 2u) << *line;
    for (auto const& r : started["records"]) EXPECT_TRUE(r["familyLock"].get<bool>()) << *line;
    // Where no cgroup can be made here, neither record names one.
    bool const in_cgroups = started["records"][0]["cgroup"].get<bool>();
    EXPECT_EQ(started["records"][1]["cgroup"].get<bool>(), in_cgroups) << *line;
    auto const families = names_in(paths.families_dir);
    // This test uses the plain ledger fixture, which activates no lock in this process. The one
    // file is therefore the helper instance's.
    ASSERT_EQ(families.size(), 1u);
    fs::path const family = paths.families_dir / families.front();
    // Read now because the last judge sweeps the family file away, while the folder it names is
    // checked after that.
    auto const cgroups = named_cgroup_folder(read_text(family));
    EXPECT_EQ(cgroups.has_value(), in_cgroups) << read_text(family);

    struct Judged {
        Json out;
        std::string log;
    };
    // Each call starts a new pid namespace beside the instance's. ADD_FAILURE is used because a
    // fatal ASSERT cannot return from a lambda with a result.
    auto judge = [&]() -> Judged {
        auto ran = run_with_deadline(SpawnOptions{.argv = in_namespace("judge")}, 60s);
        if (!ran || !ran->status.success()) {
            ADD_FAILURE() << "the judge failed: " << (ran ? ran->stderr_text : ran.error().message());
            return {};
        }
        return {Json::parse(ran->stdout_text), ran->stderr_text};
    };

    // The instance is killed; its children live on in its namespace, holding
    // its family lock: nothing is proven, and each line says what the user
    // may do.
    pid_t const init = first_child_of(instance.pid());
    // The launcher's child is the namespace's pid 1, and its first child is the forked instance.
    // This must be read before "die": afterwards the instance's orphans pass to pid 1, and the
    // first child would be one of them.
    pid_t const killed = first_child_of(init);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::write(instance.stdin_pipe().get(), "die\n", 4), 4);
    ASSERT_TRUE(wait_until([&] { return !process_alive(killed); }, 30s)) << "the instance did not end";
    auto const kept = judge();
    std::string const record = started["records"][0]["record"];
    std::string const record_path = record_file(record).string();
    for (char const* proof : {"session", "workspace"}) {
        std::string const said = kept.out[proof];
        EXPECT_NE(said.find("is unverifiable at registration"), std::string::npos) << said;
        EXPECT_NE(said.find("it was made in a pid namespace this process does not see, and its instance's family lock "
                            "is held, so a process of that instance may still run; end that instance's sandbox or "
                            "container (or what it left running), or remove "),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(kept.out["retained"], 2) << dump_json(kept.out);
    EXPECT_EQ(kept.out["records"], 2);
    std::string const errors = dump_json(kept.out["errors"]);
    EXPECT_NE(errors.find("for record " + record + "; retained without signalling: it was made in a pid namespace "
                          "this process does not see, and its instance's family lock is held"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("or remove " + record_path + " once you know its processes have ended"), std::string::npos)
        << errors;
    EXPECT_TRUE(fs::exists(family));

    // Its whole namespace ends: the lock is free, and proves the instance
    // gone; the cgroups its children were started in are empty, and prove
    // them gone, with nothing signalled.
    instance.signal(SIGKILL);
    (void)instance.wait();
    // Waiting for the launcher says nothing about when the processes inside have closed their
    // descriptors, so the lock is polled. It comes free when the last holder has gone.
    ASSERT_TRUE(wait_until([&] { return lock_free(family); }, 20s)) << "the instance's namespace did not end";
    auto const gone = judge();
    // The free lock speaks for the owner alone. Without cgroups nothing speaks for its children,
    // so both records stay and the rest of the test does not apply.
    if (!in_cgroups) {
        // A free lock alone proves nothing of what the instance started.
        EXPECT_EQ(gone.out["retained"], 2) << dump_json(gone.out);
        EXPECT_NE(dump_json(gone.out["errors"]).find("for record " + record + "; retained without signalling: it was "
                                                     "made in a pid namespace this process does not see, and it names "
                                                     "no cgroup it was started in; remove " + record_path +
                                                     " once you know its process has ended"),
                  std::string::npos)
            << dump_json(gone.out);
        return;
    }
    // The helper asks for both proofs before it runs recovery, so they were reached with the two
    // records still present and not from an emptied ledger.
    EXPECT_EQ(gone.out["session"], "") << dump_json(gone.out);
    EXPECT_EQ(gone.out["workspace"], "") << dump_json(gone.out);
    EXPECT_EQ(gone.out["removed"], 2) << dump_json(gone.out);
    EXPECT_EQ(gone.out["retained"], 0) << dump_json(gone.out);
    EXPECT_EQ(gone.out["records"], 0);
    // The pid in the log is the number from the instance's own namespace, as its JSON line gave
    // it. In the judge's namespace that number could belong to another process.
    EXPECT_NE(gone.log.find("[pid_tracker] Removed ownership record " + record +
                            " of ClaudeSession PID " + std::to_string(started["records"][0]["pid"].get<int>()) +
                            " without signalling: the cgroup it was started in proves it gone where its pid cannot "
                            "(it was made in a pid namespace this process does not see)"),
              std::string::npos)
        << gone.log;
    EXPECT_FALSE(fs::exists(family)) << "the family file of a gone instance that nothing names is swept";
    EXPECT_FALSE(fs::exists(*cgroups)) << "the cgroups of a gone instance go with its records";
}

// Where the ledger's folder keeps no lock of the kernel's own (FUSE here, as
// NFS and SMB), no lock is made or recorded, and none is judged.
TEST(FamilyLockOnFuse, NothingIsClaimedWhereLocksAreNotTheKernels) {
    // The volume is declared after the folder it is mounted in, so it is destroyed first.
    TempDir dir;
    FuseVolume volume(dir / "backing", dir / "mnt");
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    fs::path const data = volume.path() / "data";
    ::setenv("RAVELTHORN_APP_DATA_DIR", data.c_str(), 1);
    // Clears the variable on an early return too, so later tests in this process do not inherit a
    // data folder that is gone.
    struct Unset {
        ~Unset() { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }
    } unset;
    auto const paths = pt::TrackerPaths::under(data);
    ASSERT_TRUE(pt::ensure_layout(paths));
    auto context = pt::TrackerContext::global();
    ASSERT_TRUE(context) << context.error().message();

    // A file system without the kernel's own locks is no error: the call succeeds, reports itself
    // inactive and leaves no family file.
    auto activated = pt::activate_family_lock(*context);
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_FALSE(activated->active);
    EXPECT_NE(activated->why_not.find("whose locks are not the kernel's own"), std::string::npos) << activated->why_not;
    EXPECT_TRUE(names_in(paths.families_dir).empty());

    SpawnOptions o{.argv = {"sleep", "100"}, .out = Stdio::Null, .err = Stdio::Null};
    // With no lock active, this must still leave options that spawn can use, and the registration
    // below must record no lock.
    pt::hand_family_lock(o);
    auto child = spawn(o);
    ASSERT_TRUE(child);
    auto reg = pt::register_process(static_cast<std::uint32_t>(child->pid()), OwnedProcessKind::BuildProcess);
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_FALSE(reg->record().family_lock);
    child->signal(SIGKILL);
    (void)child->wait();

    // A family file there whose lock anyone may take proves nothing.
    std::string const other = uuid_v4();
    fs::path const family = paths.families_dir / pt::family_file_name(other);
    write_text(family, "");
    ::chmod(family.c_str(), 0600);
    pt::PersistedProcessRecord record;
    // Owner and child are this living process and the inode is the file's true one, so neither
    // another boot nor a replaced file can be the reason for the verdict.
    record.owner = {other, identity_of(::getpid())};
    record.child = identity_of(::getpid());
    record.family_lock = pt::FamilyLockRef{inode_of(family)};
    auto const verdict = pt::judge_family_lock(paths, record);
    EXPECT_EQ(verdict.kind, FamilyVerdict::Kind::None);
    EXPECT_NE(verdict.why.find("its family lock proves nothing here"), std::string::npos) << verdict.why;
}

}  // namespace
}  // namespace ravel::test
