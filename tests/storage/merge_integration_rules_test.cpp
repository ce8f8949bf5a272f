/*
 * Exercises the rules a receipt must pass by itself, the rules for moving from one receipt to the
 * next, and the check that ties a receipt to a stored session. The table-driven tests start from a
 * valid receipt built by initial() or accepted(), change a few fields and compare the error text,
 * from which rules_error_text has cut the common prefix. Transition cases also pass a proof,
 * because some moves rest on facts that the receipt cannot vouch for itself. Only the session
 * identity test at the end needs a database and real directories.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/merge_integration_rules.h"
#include "storage/session_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

namespace mi = storage::merge_integration;
using Proof = mi::MergeIntegrationTransitionProof;
using mi::SourceRefProof;

// Forty characters from a to f have the form of a full lowercase Git object id, and three
// different letters keep source, base and merge apart.
std::string const kSha = std::string(40, 'a');
std::string const kOther = std::string(40, 'b');
std::string const kMerge = std::string(40, 'c');

// The baseline for the tables below. It has to pass validate_run as it stands, or a case that
// changes one field could fail for another reason. The fields left at their defaults matter too:
// no heads, no merge and no flags are set.
MergeIntegrationRun initial() {
    MergeIntegrationRun r;
    r.id = "run-1";
    r.session_id = "s1";
    r.project_path = "/p";
    r.worktree_path = "/w";
    r.source_branch = "feature";
    r.base_branch = "main";
    r.intent = "finish_branch";
    r.phase = "preflight";
    r.status = "queued";
    r.resume_phase = "preflight";
    r.message = "Waiting";
    r.max_repair_attempts = 3;
    r.created_at = "2026-01-01T10:00:00.000Z";
    r.updated_at = "2026-01-01T10:00:00.000Z";
    return r;
}

// A receipt whose merge was accepted, in the given phase.
MergeIntegrationRun accepted(std::string phase, std::string status) {
    auto r = initial();
    r.phase = std::move(phase);
    r.status = std::move(status);
    // An accepted merge is described by these fields together: both expected heads, the integrated
    // source tip, the merge commit and the verified flag. Leaving one out would make the receipt a
    // poor starting point for cases that are about something else. The intent stays finish_branch,
    // which is why completing such a receipt also brings in the cleanup rule.
    r.expected_source_head = kSha;
    r.expected_base_head = kOther;
    r.integrated_source_tip = kSha;
    r.merge_sha = kMerge;
    r.integration_verified = true;
    return r;
}

// Text without the prefix is returned whole, so an error of another kind shows up in full in the
// failed comparison instead of being cut at the wrong place.
std::string rules_error_text(Result<void> const& r) {
    static std::string const prefix = "Database error: Invalid merge integration run: ";
    if (r) return "<ok>";
    auto text = r.error().message();
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

TEST(MergeIntegrationRules, ReceiptChecks) {
    EXPECT_EQ(rules_error_text(mi::validate_run(initial())), "<ok>");
    struct Case {
        char const* name;
        std::function<MergeIntegrationRun()> make;
        std::string error;
    };
    // Wraps an edit in a function that builds a new initial() receipt when it is called, so that
    // no case sees the changes of another.
    auto with = [](std::function<void(MergeIntegrationRun&)> f) {
        return [f] {
            auto r = initial();
            f(r);
            return r;
        };
    };
    // Limits are tested one step outside: 129 bytes for an id of at most 128, 39 characters for an
    // object id of 40, and 0 and 16 for a repair budget of 1 to 15. The bytes c2 85 are the UTF-8
    // form of U+0085, a control character that a test for bytes below 0x20 would miss. The
    // updated_at just before created_at is one millisecond too early. An empty error marks the one
    // case whose text is compared only by its beginning.
    std::vector<Case> cases = {
        {"blank message", with([](auto& r) { r.message = "   "; }), "message must not be empty"},
        {"branch with a newline", with([](auto& r) { r.source_branch = "feature\n"; }),
         "source_branch contains control characters"},
        {"C1 control", with([](auto& r) { r.base_branch = "main\xc2\x85"; }), "base_branch contains control characters"},
        {"id of 129 bytes", with([](auto& r) { r.id = std::string(129, 'r'); }), "id exceeds the 128-byte limit"},
        {"upper-case oid", with([](auto& r) { r.merge_sha = std::string(40, 'A'); }),
         "merge_sha must be a full lowercase 40- or 64-character Git object id"},
        {"short oid", with([](auto& r) { r.session_base_tree_sha = std::string(39, 'a'); }),
         "session_base_tree_sha must be a full lowercase 40- or 64-character Git object id"},
        {"unknown phase", with([](auto& r) { r.phase = "merging"; }), "phase has unsupported value merging"},
        {"same branches", with([](auto& r) { r.base_branch = "feature"; }), "source_branch and base_branch must differ"},
        {"no repair budget", with([](auto& r) { r.max_repair_attempts = 0; }), "max_repair_attempts must be between 1 and 15"},
        {"too much repair budget", with([](auto& r) { r.max_repair_attempts = 16; }),
         "max_repair_attempts must be between 1 and 15"},
        {"1001 rounds", with([](auto& r) { r.integration_rounds = 1001; }), "integration_rounds exceeds the 1000-round limit"},
        {"bad time", with([](auto& r) { r.updated_at = "yesterday"; }), ""},
        {"updated before created", with([](auto& r) { r.updated_at = "2026-01-01T09:59:59.999Z"; }),
         "updated_at cannot precede created_at"},
        {"verifying and waiting", with([](auto& r) { r.phase = "verifying"; r.status = "waiting"; }),
         "waiting status requires waiting_decision phase"},
        {"one head only", with([](auto& r) { r.expected_source_head = kSha; }),
         "expected_source_head and expected_base_head must be captured together"},
        {"accepted with guarded dispatch pending",
         [] {
             // The same receipt without the flag is a valid start for several transitions below,
             // so the pending dispatch alone causes the refusal.
             auto r = accepted("cleanup", "running");
             r.requires_guarded_dispatch = true;
             return r;
         },
         "accepted integration requires exact source/base/merge proof and no pending guarded dispatch"},
        {"finish completed without cleanup", [] { return accepted("completed", "completed"); },
         "finish-branch completion requires positively closed session cleanup"},
        {"merge asserted early", with([](auto& r) { r.merge_sha = kMerge; }),
         "merge_sha cannot be asserted before integration is accepted"},
        {"force release while active", with([](auto& r) { r.force_released = true; }),
         "force_released requires a terminal receipt"},
    };
    for (auto const& c : cases) {
        auto text = rules_error_text(mi::validate_run(c.make()));
        // For the unreadable timestamp only the fixed beginning is compared, and what follows the
        // colon may be worded freely.
        if (c.error.empty())
            EXPECT_TRUE(text.starts_with("updated_at is not an RFC 3339 timestamp: ")) << c.name << ": " << text;
        else
            EXPECT_EQ(text, c.error) << c.name;
    }
    auto passing = [](MergeIntegrationRun r) { return rules_error_text(mi::validate_run(r)); };
    // 1000 rounds is the last value allowed; the table above refuses 1001.
    auto rounds = initial();
    rounds.integration_rounds = 1000;
    EXPECT_EQ(passing(rounds), "<ok>");
    auto offset = initial();
    // With its offset, 10:00 at +02:00 is 08:00 UTC, so an update at 08:30 UTC is thirty minutes
    // later. Compared as strings, 08:30 would sort before 10:00 and the receipt would be refused.
    offset.created_at = "2026-01-01T10:00:00+02:00";
    offset.updated_at = "2026-01-01T08:30:00Z";
    EXPECT_EQ(passing(offset), "<ok>") << "updated_at is the later instant";
    auto waiting = initial();
    // The status is still queued here. The rule runs one way only: a waiting status needs the
    // waiting_decision phase, but that phase does not need a waiting status.
    waiting.phase = "waiting_decision";
    EXPECT_EQ(passing(waiting), "<ok>");
    auto released = accepted("completed", "completed");
    // Without this flag the same receipt is refused in the table above for lack of a closed
    // session. A forced release lifts that demand, and it is allowed here because the receipt is
    // terminal.
    released.force_released = true;
    EXPECT_EQ(passing(released), "<ok>");
}

// Each case copies a previous receipt, edits the copy and asks whether the move is allowed with
// the given proof. The proofs are kept apart so that a case can supply exactly the fact it needs,
// or withhold it.
TEST(MergeIntegrationRules, Transitions) {
    Proof const none;
    Proof integrated;
    integrated.integration_proven = true;
    Proof retained;
    retained.retained_source_proven = true;
    struct Case {
        // The name is shown when a comparison fails, which is the only way to tell the rows of the
        // table apart.
        char const* name;
        MergeIntegrationRun prev;
        std::function<void(MergeIntegrationRun&)> change;
        Proof proof;
        std::string error;  // "<ok>" when the change passes
    };
    auto at = [](std::string phase, std::string status) {
        auto r = initial();
        r.phase = std::move(phase);
        r.status = std::move(status);
        return r;
    };
    // Builds an accepted receipt that has stopped for attention and remembers in resume_phase
    // where it may go on. For finish_branch the session counts as already closed, which the
    // completion rule needs and which later moves may not undo.
    auto attention = [&](std::string resume, std::string intent = "finish_branch") {
        auto r = accepted("attention", "attention");
        r.resume_phase = std::move(resume);
        r.intent = std::move(intent);
        r.session_closed = r.intent == "finish_branch";
        return r;
    };
    // The budget of 3 comes from initial(), so 3 attempts use it up. That is the state in which
    // the budget may be raised.
    auto exhausted = [&] {
        auto r = at("attention", "attention");
        r.resume_phase = "resolving";
        r.repair_attempts = 3;
        return r;
    };
    // Completing a finish takes proof of the integration and of the cleanup. The source ref is
    // reported as present, in line with receipts that do not claim branch_deleted.
    Proof closed;
    closed.integration_proven = true;
    closed.cleanup_proven = true;
    closed.source_ref_exists = SourceRefProof::ProvenPresent;
    // Some rows differ from a passing one by a single fact. A budget of 3 may grow to 6 from an
    // exhausted attention receipt, but not to 7, and not to 6 while a repair is running.
    // Completion from attention passes when the resume phase is cleanup and is refused when it is
    // integrating, although the proof is the same. In the row that returns to the resume phase the
    // move itself is permitted, and the refusal comes from resetting session_closed.
    std::vector<Case> cases = {
        {"preflight to checkpoint", initial(), [](auto& r) { r.phase = "checkpoint"; }, none, "<ok>"},
        {"skip to verifying", initial(), [](auto& r) { r.phase = "verifying"; }, none,
         "phase cannot move from preflight to verifying"},
        {"anything to attention", at("verifying", "running"),
         [](auto& r) { r.phase = "attention"; r.status = "attention"; }, none, "<ok>"},
        {"cleanup to cancelled", accepted("cleanup", "running"),
         [](auto& r) { r.phase = "cancelled"; r.status = "cancelled"; }, retained,
         "phase cannot move from cleanup to cancelled"},
        {"attention back to its resume phase", attention("integrating"),
         [](auto& r) { r.phase = "integrating"; r.status = "queued"; r.session_closed = false; }, none,
         "session_closed cannot be rolled back"},
        {"attention to another phase", attention("cleanup"), [](auto& r) { r.phase = "verifying"; r.status = "running"; },
         none, "phase cannot move from attention to verifying"},
        {"attention to completed for a finish at cleanup", attention("cleanup"),
         [](auto& r) { r.phase = "completed"; r.status = "completed"; }, closed, "<ok>"},
        {"attention to completed elsewhere", attention("integrating"),
         [](auto& r) { r.phase = "completed"; r.status = "completed"; }, closed,
         "phase cannot move from attention to completed"},
        {"repair budget raised by three", exhausted(),
         [](auto& r) { r.max_repair_attempts = 6; }, none, "<ok>"},
        {"repair budget raised by four", exhausted(), [](auto& r) { r.max_repair_attempts = 7; }, none,
         "max_repair_attempts may increase only by 3 from an exhausted attention receipt, up to 15"},
        {"repair budget raised while running", at("resolving", "running"),
         [](auto& r) { r.max_repair_attempts = 6; }, none,
         "max_repair_attempts may increase only by 3 from an exhausted attention receipt, up to 15"},
        {"repair attempt outside a repair turn", at("resolving", "queued"), [](auto& r) { r.repair_attempts = 1; },
         none, "repair_attempts may increase only while a supervised repair turn is running"},
        {"branch deleted without proof", accepted("cleanup", "running"),
         [](auto& r) { r.session_closed = true; r.branch_deleted = true; },
         Proof{false, false, true, false, false, SourceRefProof::NotProven},
         "branch_deleted requires fresh backend source-ref absence proof"},
        {"accepted without proof", at("integrating", "running"),
         [](auto& r) {
             // With these fields the receipt equals accepted("integrating", "running"), which the
             // next case uses as a valid start. The refusal therefore comes from the missing proof
             // and not from an incomplete receipt.
             r.expected_source_head = kSha;
             r.expected_base_head = kOther;
             r.integrated_source_tip = kSha;
             r.merge_sha = kMerge;
             r.integration_verified = true;
         },
         none, "integration_verified requires fresh backend Git proof"},
        {"keep-open completion with the branch gone", accepted("integrating", "running"),
         [](auto& r) { r.intent = "commit_merge_keep_open"; r.phase = "completed"; r.status = "completed"; },
         Proof{false, true, false, false, false, SourceRefProof::ProvenAbsent},
         "commit-and-merge completion requires proof that the feature branch remains open"},
        {"rounds changed on a plain move", at("resolving", "running"),
         [](auto& r) { r.phase = "integrating"; r.integration_rounds = 1; }, none,
         "integration_rounds may change only at dispatch, reconciled rewind, or an explicit attention-batch retry"},
        {"attention-batch retry resets the rounds",
         [&] {
             // The lambda is called on the spot, because the table needs a finished receipt. Going
             // from 4 rounds back to 0 passes here since the run leaves attention for its resume
             // phase; the case before shows that an ordinary move from resolving may not touch the
             // counter.
             auto r = at("attention", "attention");
             r.resume_phase = "integrating";
             r.integration_rounds = 4;
             return r;
         }(),
         [](auto& r) { r.phase = "integrating"; r.status = "queued"; r.integration_rounds = 0; }, none, "<ok>"},
        {"cancel without retained-source proof", at("verifying", "running"),
         [](auto& r) { r.phase = "cancelled"; r.status = "cancelled"; }, none,
         "cancellation requires fresh backend retained-source proof"},
        {"cancel with proof", at("verifying", "running"), [](auto& r) { r.phase = "cancelled"; r.status = "cancelled"; },
         retained, "<ok>"},
        {"force release flipped by a persist", at("verifying", "running"),
         [](auto& r) { r.phase = "cancelled"; r.status = "cancelled"; r.force_released = true; }, retained,
         "force_released can only be changed by the audited backend force-release path"},
    };
    for (auto const& c : cases) {
        auto next = c.prev;
        c.change(next);
        // A case whose starting receipt is invalid would prove nothing about the move, so the test
        // stops there.
        ASSERT_EQ(rules_error_text(mi::validate_run(c.prev)), "<ok>") << c.name << " (previous)";
        if (c.error == "<ok>") {
            // Only for permitted moves must the result also be valid by itself. A refused one may
            // break either kind of rule, and its expected text says which.
            ASSERT_EQ(rules_error_text(mi::validate_run(next)), "<ok>") << c.name << " (next)";
        }
        EXPECT_EQ(rules_error_text(mi::validate_transition(c.prev, next, c.proof)), c.error) << c.name;
    }
}

TEST(MergeIntegrationRules, InitialStateAndIdentity) {
    auto r = initial();
    EXPECT_TRUE(mi::is_initial_merge_integration_run(r));
    // The base tree and the message may differ without the receipt losing its initial state, while
    // a requested abort ends it.
    r.session_base_tree_sha = kSha;
    r.message = "anything";
    EXPECT_TRUE(mi::is_initial_merge_integration_run(r));
    r.abort_requested = true;
    EXPECT_FALSE(mi::is_initial_merge_integration_run(r));

    auto moved = initial();
    // The session may change hands during a run, so session_id is not part of the fixed identity.
    // The base tree recorded for the session is, and even filling it in where it was unset counts
    // as a change.
    moved.session_id = "s2";
    EXPECT_TRUE(mi::immutable_identity_matches(initial(), moved));
    moved.session_base_tree_sha = kSha;
    EXPECT_FALSE(mi::immutable_identity_matches(initial(), moved));
}

// A suite name of its own is needed because GoogleTest does not allow TEST and TEST_F to share
// one.
struct MergeIntegrationSessionIdentity : StoreFixture {};

TEST_F(MergeIntegrationSessionIdentity, OnlyTheWorktreeSessionOfThatBranchOwnsTheCheckout) {
    auto project = dir / "project";
    auto worktree = dir / "worktree";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(worktree);
    // The worktree is reached through a symbolic link below, and the key must still name the real
    // directory. Otherwise one checkout could appear under two keys.
    std::filesystem::create_directory_symlink(worktree, dir / "linked");
    auto project_key = value_of(mi::canonical_directory_key(project.string(), "project_path"));
    auto worktree_key = value_of(mi::canonical_directory_key((dir / "linked").string(), "worktree_path"));
    EXPECT_EQ(worktree_key, std::filesystem::canonical(worktree).string());
    // This directory is never created. The key is an error in that case, not the unresolved path,
    // and the message ends with the system's own text.
    auto gone = mi::canonical_directory_key((dir / "gone").string(), "worktree_path");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(),
              "Database error: Invalid merge integration run: worktree_path cannot be resolved exactly: No such file "
              "or directory");

    // s1 has a worktree and a branch of its own, while s2 shares the project and has neither. Both
    // name the same project, so the project alone cannot decide who owns the checkout.
    exec("INSERT INTO sessions (id, name, project_path, created_at, isolation, worktree_path, branch) VALUES ('s1', "
         "'n', '" + project.string() + "', '2026-01-01', 'worktree', '" + worktree.string() +
         "', 'feature'), ('s2', 'n', '" + project.string() + "', '2026-01-01', 'shared', NULL, NULL)");
    // The validator works on a connection and not on db, so the lock is held here for as long as
    // the checks use it.
    auto g = db->lock();
    auto check = [&](std::string session, std::string branch) {
        return rules_error_text(mi::validate_durable_session_identity(g->conn(), session, project_key, worktree_key, branch,
                                                                std::nullopt));
    };
    // The three refusals are told apart: s1 has a worktree but another branch, s2 has no worktree
    // path to compare, and s9 has no row at all. For s2 the missing path is reported although its
    // branch is missing as well.
    EXPECT_EQ(check("s1", "feature"), "<ok>");
    EXPECT_EQ(check("s1", "other"), "session_id s1 does not own the canonical project/worktree/source-branch identity");
    EXPECT_EQ(check("s2", "feature"), "session_id s2 has no durable worktree_path");
    EXPECT_EQ(check("s9", "feature"), "session_id s9 does not identify a durable session");
}

}  // namespace
}  // namespace ravel::test
