/*
 * Checks what the absence proofs answer for a session, a workspace and a command gate, given
 * process records in a ledger on disk. The fixture keeps real shells running; a test pairs a
 * target identity with an owner identity, writes that as a record, runs a proof and compares the
 * whole error message, so the wording is pinned as well. Records stay in the ledger folder until
 * removed, so the table tests empty it before writing the next one; a leftover could decide the
 * next answer. The last two tests need no ledger and check path derivation and scope comparison on
 * their own.
 */
#include "process/absence_proofs.h"

#include "process/group_shutdown.h"
#include "process/ledger_fixture.h"
#include "process/ownership_ledger.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::OwnedProcessKind;

// The processes the decision tables use: a live group leader, a live process
// that does not lead its group (its group cannot be verified), and a live
// process standing for another application instance.
struct AbsenceProofsTest : LedgerTest {
    // exec replaces the shell with sleep, so the recorded pid is the sleeping process itself and
    // one SIGKILL ends it with no grandchild left.
    Child leader = start_shell("exec sleep 100");
    Child in_our_group = start_shell("exec sleep 100", /*own_group=*/false);
    Child other_instance = start_shell("exec sleep 100");

    // Runs before the members and the ledger base are destroyed. The kill must come before the
    // wait, which would otherwise block until the sleep ends by itself.
    ~AbsenceProofsTest() override {
        for (Child* c : {&leader, &in_our_group, &other_instance}) {
            c->signal(SIGKILL);
            (void)c->wait();
        }
    }

    // The state of the recorded process and the state of the instance that recorded it vary
    // independently; the tables combine the two.
    enum class Target { Running, Unverifiable, Gone };
    enum class Owner { Alive, Gone };

    pt::OsProcessIdentity target(Target t) {
        switch (t) {
        case Target::Running: return identity_of(leader.pid());
        case Target::Unverifiable: return identity_of(in_our_group.pid());
        case Target::Gone: break;
        }
        // Gone leaves the switch and ends here, so the function returns a value on every path
        // without a default label.
        return dead_identity();
    }
    // A live owner is the other_instance shell, not this test process, so such a record belongs to
    // an instance that still runs but is not the caller.
    pt::AppOwnerIdentity owner(Owner o) { return o == Owner::Alive ? live_owner(other_instance.pid()) : dead_owner(); }

    // Must run between cases: a running record left from one row would still block the proof of
    // the next.
    void clear_ledger() {
        for (auto const& e : fs::directory_iterator(paths.records_dir)) fs::remove(e.path());
    }
    // Writes one record (with an optional unknown kind text).
    pt::PersistedProcessRecord put(Target t, Owner o, OwnedProcessKind kind, std::optional<std::string> session,
                                   std::optional<std::string> workspace = std::nullopt,
                                   std::string const& newer_kind = {}) {
        // The command-gate table passes its execution id through the session argument, so this one
        // helper serves both kinds of binding.
        auto r = make_record(owner(o), target(t), kind, std::move(session), std::move(workspace));
        if (newer_kind.empty()) return write_record(r);
        // The enum has no value for an unknown kind, so the record is serialized with a known one
        // and its text is then replaced. The returned record still carries the known kind; callers
        // take just its record id.
        Json j = pt::record_to_json(r);
        j["kind"] = newer_kind;
        write_text(record_file(r.record_id), j.dump(2));
        return r;
    }
};

TEST_F(AbsenceProofsTest, SessionProofDecisionTable) {
    struct Case {
        char const* name;
        Target target;
        Owner owner;
        OwnedProcessKind kind;
        std::optional<std::string> session;
        std::string newer_kind;
        std::string want;  // "" = proven absent; "ALIVE" = the still-owns message; else the reason
    };
    // A running target is paired with a gone owner in the blocking rows, which shows that a live
    // process counts even when nobody owns it any more. Once the target is gone the owner decides:
    // gone proves absence, alive means its receipt must be retired first. A record with no session
    // blocks the proof for "s", since it cannot be ruled out. A record bound to "s2", or of a
    // language server, does not, although its process and owner both live.
    Case const cases[] = {
        {"bound running", Target::Running, Owner::Gone, OwnedProcessKind::ClaudeSession, "s", "", "ALIVE"},
        {"unbound running", Target::Running, Owner::Gone, OwnedProcessKind::CodexSession, std::nullopt, "",
         "a live legacy CodexSession process has no session binding"},
        {"unverifiable group", Target::Unverifiable, Owner::Gone, OwnedProcessKind::ClaudeSession, "s", "",
         "the owned process group could not be proven absent"},
        {"gone, live owner", Target::Gone, Owner::Alive, OwnedProcessKind::GrokSession, "s", "",
         "the live owning Ravelthorn instance has not retired its exact process receipt"},
        {"unbound gone, live owner", Target::Gone, Owner::Alive, OwnedProcessKind::BuildProcessGroup, std::nullopt,
         "", "the live owning Ravelthorn instance has not retired its legacy unbound process receipt"},
        {"gone, owner gone", Target::Gone, Owner::Gone, OwnedProcessKind::ClaudeSession, "s", "", ""},
        {"another session", Target::Running, Owner::Alive, OwnedProcessKind::ClaudeSession, "s2", "", ""},
        {"kind not considered", Target::Running, Owner::Alive, OwnedProcessKind::LanguageServerGroup, "s", "", ""},
        {"newer kind running", Target::Running, Owner::Gone, OwnedProcessKind::ClaudeSession, "s", "warp_session",
         "ownership record holds process kind `warp_session` written by a newer Ravelthorn build"},
        {"newer kind gone, live owner", Target::Gone, Owner::Alive, OwnedProcessKind::ClaudeSession, std::nullopt,
         "warp_session", "the live owning Ravelthorn instance has not retired its `warp_session` process receipt"},
        {"newer kind gone, owner gone", Target::Gone, Owner::Gone, OwnedProcessKind::ClaudeSession, "s",
         "warp_session", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_ledger();
        // The record id is new for this row and appears in the expected message, so the record is
        // kept.
        auto r = put(c.target, c.owner, c.kind, c.session, std::nullopt, c.newer_kind);
        auto proof = pt::prove_session_process_absent("s");
        if (c.want.empty()) {
            EXPECT_TRUE(proof) << proof.error().message();
        } else if (c.want == "ALIVE") {
            // Asserted rather than expected because the next line reads the error, which exists
            // only when the proof failed.
            ASSERT_FALSE(proof);
            // Rows marked ALIVE use Target::Running, so the pid named is the leader's.
            EXPECT_EQ(proof.error().message(), "session s still owns process " + std::to_string(leader.pid()) +
                                                   " through registration " + r.record_id);
        } else {
            ASSERT_FALSE(proof);
            EXPECT_EQ(proof.error().message(),
                      "process absence for session s is unverifiable at registration " + r.record_id + ": " + c.want);
        }
    }
    clear_ledger();
    // Valid JSON without a record's fields. The proof must fail rather than skip the file, as an
    // unreadable record might be the one that names a live process.
    write_text(paths.records_dir / "00000000-0000-4000-8000-000000000000.json", "{}");
    EXPECT_EQ(pt::prove_session_process_absent("s").error().kind(), pt::TrackerErrorKind::InvalidRecord);
    // The bad record is still in the folder, yet the error is about the id: a malformed id is
    // reported ahead of the ledger's contents. The tab appears escaped in the message.
    EXPECT_EQ(pt::prove_session_process_absent("\t").error().message(), "invalid Ravelthorn session id \"\\t\"");
}

// Follows one registration made by this process through its life: running, ended but not retired,
// retired. The end of the process alone does not prove absence while the owner, here the test
// itself, is alive.
TEST_F(AbsenceProofsTest, OwnSessionNeedsItsReceiptRetired) {
    fs::create_directories(dir / "ws");
    Child agent = start_shell("exec sleep 100");
    auto reg = pt::register_session_workspace(static_cast<std::uint32_t>(agent.pid()), OwnedProcessKind::ClaudeSession,
                                              "mine", dir / "ws");
    ASSERT_TRUE(reg);
    EXPECT_EQ(*pt::session_process_pids("mine"), std::vector<std::uint32_t>{static_cast<std::uint32_t>(agent.pid())});
    // The wait reaps the child, so its pid no longer names even a zombie and the proof below sees
    // a process that is gone.
    agent.signal(SIGKILL);
    (void)agent.wait();
    EXPECT_EQ(pt::prove_session_process_absent("mine").error().message(),
              "process absence for session mine is unverifiable at registration " + reg->record_id() +
                  ": the live owning Ravelthorn instance has not retired its exact process receipt");
    // Retiring the receipt removes the record. That step, not the death above, is what lets the
    // next proof succeed.
    EXPECT_EQ(*pt::complete_exit(*reg), pt::ReleaseOutcome::Removed);
    EXPECT_TRUE(pt::prove_session_process_absent("mine"));
    // A session without processes gives an empty list, not an error.
    EXPECT_TRUE(pt::session_process_pids("mine")->empty());
}

TEST_F(AbsenceProofsTest, WorkspaceProofsFollowScopeAndKinds) {
    fs::create_directories(dir / "repo/wt");
    std::string const repo = (dir / "repo").string(), wt = (dir / "repo/wt").string();
    // A live agent bound to the repository root blocks writers of a worktree
    // inside it, but not the worktree's language-server proof.
    auto agent = put(Target::Running, Owner::Alive, OwnedProcessKind::ClaudeSession, "s", repo);
    // The path is passed with a trailing "/." but the message names it without, so it is
    // normalized before it is compared and printed.
    EXPECT_EQ(pt::prove_workspace_writer_process_absent(dir / "repo/wt/.").error().message(),
              "workspace " + wt + " still owns process " + std::to_string(leader.pid()) + " through registration " +
                  agent.record_id);
    EXPECT_TRUE(pt::prove_language_server_workspace_absent(dir / "repo/wt"));
    clear_ledger();
    // Authentication probes never block a writer proof.
    put(Target::Running, Owner::Alive, OwnedProcessKind::ClaudeAuthProbe, std::nullopt, wt);
    // The probe is running, has a live owner and is bound to exactly this workspace, so its kind
    // is the one thing that can let the proof pass.
    EXPECT_TRUE(pt::prove_workspace_writer_process_absent(dir / "repo/wt"));
    // A language server inside the workspace blocks its proof; one of a sibling does not.
    put(Target::Running, Owner::Alive, OwnedProcessKind::LanguageServerGroup, std::nullopt, (dir / "repo2").string());
    // "repo2" starts with the text "repo" but is a different folder. The probe record bound to the
    // worktree inside repo is still in the ledger too, and does not count for language servers
    // either.
    EXPECT_TRUE(pt::prove_language_server_workspace_absent(dir / "repo"));
    // This process is gone but its owner lives, so the expected reason is the unretired receipt,
    // not a running process. The record sits in repo/wt and blocks the proof for its parent repo.
    auto ls = put(Target::Gone, Owner::Alive, OwnedProcessKind::LanguageServer, std::nullopt, wt);
    EXPECT_EQ(pt::prove_language_server_workspace_absent(dir / "repo").error().message(),
              "process absence for workspace " + repo + " is unverifiable at registration " + ls.record_id +
                  ": the live owning Ravelthorn instance has not retired its exact workspace process receipt");
    clear_ledger();
    // With no workspace in the record, the process might be writing anywhere, so it blocks the
    // proof for a workspace it never names.
    auto legacy = put(Target::Running, Owner::Gone, OwnedProcessKind::BuildProcessGroup, std::nullopt);
    EXPECT_EQ(pt::prove_workspace_writer_process_absent(dir / "repo").error().message(),
              "process absence for workspace " + repo + " is unverifiable at registration " + legacy.record_id +
                  ": a live legacy BuildProcessGroup process has no workspace binding");
    // A deleted workspace is proven under its derived canonical path.
    clear_ledger();
    // Neither "gone" nor "deeper" exists and the ledger is empty, so this would fail only if a
    // missing path were refused.
    EXPECT_TRUE(pt::prove_workspace_writer_process_absent(dir / "repo/gone/deeper"));
}

TEST_F(AbsenceProofsTest, CommandGateProofDecisionTable) {
    struct Case {
        char const* name;
        Target target;
        Owner owner;
        std::optional<std::string> execution;
        std::string newer_kind;
        std::string want;
    };
    // Differs from the session table in two rows. An unbound record whose process is gone proves
    // absence even with a live owner, where the session proof demands retirement. An unknown kind
    // with a live owner gives one message that names both the kind and the unretired receipt.
    Case const cases[] = {
        {"bound running", Target::Running, Owner::Gone, "e", "", "ALIVE"},
        {"unbound running", Target::Running, Owner::Gone, std::nullopt, "",
         "a live legacy orchestration command-gate group has no execution binding"},
        {"unverifiable", Target::Unverifiable, Owner::Gone, "e", "",
         "the owned command-gate process group could not be proven absent"},
        {"bound gone, live owner", Target::Gone, Owner::Alive, "e", "",
         "the live owning Ravelthorn instance has not retired its exact process receipt"},
        {"unbound gone, live owner", Target::Gone, Owner::Alive, std::nullopt, "", ""},
        {"bound gone, owner gone", Target::Gone, Owner::Gone, "e", "", ""},
        {"newer kind gone, live owner", Target::Gone, Owner::Alive, "e", "gate_v9",
         "ownership record holds process kind `gate_v9` written by a newer Ravelthorn build, and its live or "
         "unverifiable owner has not retired the receipt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_ledger();
        // The execution id goes into the record's session field; there is no separate one for
        // gates.
        auto r = put(c.target, c.owner, OwnedProcessKind::OrchestrationCommandGateGroup, c.execution, std::nullopt,
                     c.newer_kind);
        auto proof = pt::prove_orchestration_command_gate_process_absent("e");
        if (c.want.empty()) {
            EXPECT_TRUE(proof) << proof.error().message();
        } else if (c.want == "ALIVE") {
            ASSERT_FALSE(proof);
            EXPECT_EQ(proof.error().message(), "orchestration command gate e still owns process " +
                                                   std::to_string(leader.pid()) + " through registration " + r.record_id);
        } else {
            ASSERT_FALSE(proof);
            EXPECT_EQ(proof.error().message(), "process absence for orchestration command gate e is unverifiable at "
                                               "registration " +
                                                   r.record_id + ": " + c.want);
        }
    }
}

TEST_F(AbsenceProofsTest, SessionPidsAreUniqueAndOnlyLiveAgents) {
    put(Target::Running, Owner::Alive, OwnedProcessKind::ClaudeSession, "s");
    put(Target::Running, Owner::Alive, OwnedProcessKind::CodexSession, "s");
    put(Target::Running, Owner::Alive, OwnedProcessKind::IntegratedTerminalGroup, "s");
    put(Target::Gone, Owner::Alive, OwnedProcessKind::ClaudeSession, "s");
    // An unknown kind bound to the session does not make the listing fail, whereas the session
    // proof above refuses a running record of that sort.
    put(Target::Running, Owner::Alive, OwnedProcessKind::ClaudeSession, "s", std::nullopt, "future_agent");
    auto pids = pt::session_process_pids("s");
    ASSERT_TRUE(pids);
    // The Claude and Codex records both name the leader, so its pid must appear once, and the
    // ended process adds nothing.
    EXPECT_EQ(*pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(leader.pid())});
    auto processes = pt::session_processes("s");
    // The size is asserted first because the next line indexes the list.
    ASSERT_EQ(processes->size(), 1u);
    EXPECT_EQ((*processes)[0], identity_of(leader.pid()));
}

TEST(WorkspacePathForProof, DerivesTheCanonicalFormOfMissingPaths) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_symlink(dir / "a", dir / "link");
    // Traced: "link" resolves to "a", "b/.." cancels out, and "c/d" is appended, giving a/c/d.
    // Neither b nor c exists, so the missing part is worked out from the text alone.
    EXPECT_EQ(*pt::workspace_path_for_proof(dir / "link/b/../c/d"), dir / "a/c/d");
    EXPECT_EQ(*pt::workspace_path_for_proof(dir / "link"), dir / "a");
    EXPECT_EQ(pt::workspace_path_for_proof("rel/missing").error().message(),
              "workspace path is unavailable or invalid: rel/missing is not an absolute path");
    // The kernel would treat "/.." as "/", but here climbing above the root is an error rather
    // than being quietly dropped.
    EXPECT_EQ(pt::workspace_path_for_proof("/../ravel-no-such-dir/x").error().message(),
              "workspace path is unavailable or invalid: /../ravel-no-such-dir/x escapes its filesystem root");
    write_text(dir / "file", "x");
    // The message names the file that stands in the way, not the longer path that was asked for.
    EXPECT_EQ(pt::workspace_path_for_proof(dir / "file/sub").error().message(),
              "workspace path is unavailable or invalid: " + (dir / "file").string() + " is not a directory");
    // Existing is not enough: a workspace must be a directory, with the same message as for a path
    // below the file.
    EXPECT_EQ(pt::workspace_path_for_proof(dir / "file").error().message(),
              "workspace path is unavailable or invalid: " + (dir / "file").string() + " is not a directory");
}

TEST(WorkspaceScope, ComparesComponents) {
    struct Case {
        char const *record, *proof;
        bool writer, want;
    };
    // The writer flag widens the scope upwards: a record at "/r" covers "/r/wt" for writers but
    // not otherwise. "/r/wt2" stays out even for a writer, because its second component differs
    // although the text begins alike. Doubled slashes, "." and a trailing slash are ignored:
    // "/r//wt/./x" reads as r, wt, x and so lies inside "/r/wt".
    Case const cases[] = {
        {"/r/wt", "/r/wt", false, true},  {"/r/wt/sub", "/r/wt", false, true}, {"/r", "/r/wt", false, false},
        {"/r", "/r/wt", true, true},      {"/r/wt2", "/r/wt", true, false},    {"/r/wt/", "/r/wt", false, true},
        {"/r//wt/./x", "/r/wt", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " vs " + c.proof);
        EXPECT_EQ(pt::workspace_record_is_in_scope(c.record, c.proof, c.writer), c.want);
    }
}

}  // namespace
}  // namespace ravel::test
