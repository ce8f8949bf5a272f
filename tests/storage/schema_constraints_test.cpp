// What the schema itself enforces: checks, unique and partial indexes,
// triggers, defaults and cascades, one statement per case on a new file.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::rows;

// Rows every case can refer to.
constexpr std::string_view kBaseRows = R"sql(
INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s1', 'one', '/p', 't0');
INSERT INTO changelog_entries (id, session_id, timestamp, headline, description) VALUES ('c1', 's1', 't', 'h', 'd');
INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, created_at)
    VALUES ('tr1', 's1', '/p', '/p', 3, 'running', 1);
INSERT INTO orchestration_definitions (id, name, plan_json, created_at, updated_at) VALUES ('d1', 'n', '{}', 1, 1);
INSERT INTO orchestration_runs (id, definition_id, project_path, project_key, objective, plan_json, status,
    created_at, updated_at) VALUES ('r1', 'd1', '/p', '/k1', 'o', '{}', 'running', 1, 1);
INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, updated_at)
    VALUES ('a1', 'r1', 'n1', 1, 'running', 1, 1);
INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, requested_at, binding_key,
    request_hash) VALUES ('ap1', 'r1', 'n1', 1, 'command', 'ok?', 1, 'b', 'h');
INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, target_provider,
    phase, status) VALUES ('h1', 's1', '/w', '/w', 'codex', 'preparing', 'active');
INSERT INTO voz_runs (id, primary_session_id, voz_session_id, project_path, status, config_json, created_at)
    VALUES ('v1', 's1', 's2', '/p', 'running', '{}', 1);
INSERT INTO recall_vaults (project_path, vault_path, created_at) VALUES ('/p', '/p/.recall', 't');
INSERT INTO recall_notes (vault_id, note_id, type, title, discovered_at, last_verified_at, file_path, body_hash)
    VALUES (1, 'n-1', 'gotcha', 'T', 't', 't', 'f.md', 'h');
)sql";

// The list stops at VALUES so that merge_handover() can append one row tuple. It names 18 columns,
// and their order binds that tuple: merge_sha is the 14th, stage the 15th, status the 16th, and
// the last two are the pair passed as extra. Moving or adding a column here means changing the
// tuple in the same way, or values land in the wrong column or SQLite rejects the count. The
// columns left out are nullable or have a default, so they cannot cause a failure of their own.
constexpr std::string_view kMergeHandoverColumns =
    "INSERT INTO merge_handover_runs (run_id, source_session_id, target_session_id, project_path, project_path_key, "
    "source_worktree_path, source_worktree_key, source_branch, base_branch, source_agent_id, expected_base_head, "
    "artifact_commit_sha, artifact_relative_path, merge_sha, stage, status, seed_restore_snapshot, last_error) "
    "VALUES ";

// Works like the list above, for integration(): 16 columns that must match its tuple one for one.
// created_at and updated_at have no default in this table, so they are named here and filled by
// the tuple, while session_base_tree_sha is nullable and is left out.
constexpr std::string_view kIntegrationColumns =
    "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, current_session_id, "
    "project_path, project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, intent, "
    "status, payload_json, created_at, updated_at) VALUES ";

// One row of the table that the test loops over. The entries in cases() are positional, so the
// field order matters: a third string is the expected error, a fourth is the follow-up query. With
// an error set, check and want are not looked at; with check empty, want is not compared, so a
// success case without a query proves just that the statement is accepted.
struct Case {
    // Goes into SCOPED_TRACE, so a failure in the shared loop can be traced back to its case.
    std::string name;
    // May hold several statements separated by semicolons, as the cascade cases do: they insert
    // child rows, delete the parent and let the check query count what is left.
    std::string sql;         // run inside a transaction that is rolled back
    // Compared as a prefix of the real message. The text SQLite adds after "CHECK constraint
    // failed" therefore need not be listed, while a UNIQUE message can be given with its columns
    // to show which index refused the row.
    std::string error;       // expected error text; empty: must succeed
    // Reads through the same connection before the rollback, so it sees the uncommitted rows of
    // sql as well as the base rows.
    std::string check = {};  // query run after a successful statement
    // Rows in the form test::rows gives them: columns joined by a bar, text in single quotes,
    // numbers and NULL bare. A row with the text closed, the number 0 and a null reads
    // 'closed'|0|NULL.
    std::vector<std::string> want = {};
};

// Builds one merge_handover_runs insert. run, target, stage and status get their quotes from the
// format string, but merge_sha and extra go in as raw SQL, so the caller passes NULL or 'abc' with
// its quotes. That is what lets the cases tell a null merge commit from a text one. The default
// extra leaves seed_restore_snapshot and last_error null; a case that needs an error passes "NULL,
// 'boom'". The result has no trailing semicolon, so joining two inserts needs one in between.
std::string merge_handover(std::string_view run, std::string_view target, std::string_view merge_sha,
                           std::string_view stage, std::string_view status, std::string_view extra = "NULL, NULL") {
    // The source session, worktree and branch are fixed, so two rows made here collide on the
    // unique indexes over active rows if both are active. The case that reuses a target avoids
    // this by making its first run completed: the partial indexes skip that row, and
    // target_session_id is the column left to clash.
    return fmt::format("{}('{}', 's1', '{}', '/p', '/pk', '/w', '/wk', 'feature', 'main', 'grok', 'h', 'a', 'x.md', "
                       "{}, '{}', '{}', {})",
                       kMergeHandoverColumns, run, target, merge_sha, stage, status, extra);
}

// Builds one merge_integration_runs insert. payload is an SQL expression and not a plain string,
// so a case can pass a quoted literal or a concatenation that SQLite evaluates. This keeps the
// oversized payload out of the C++ source. Its numbers are 6 characters of opening JSON, 262137
// times x and 2 closing characters, 262145 in all, which is one more than 256 KiB (262144).
std::string integration(std::string_view run, int schema_version, std::string_view payload) {
    // The fixed values are those of an acceptable active row; the plain receipt case with version
    // 1 and an empty object shows this. The cases that expect a CHECK failure change just the
    // version or the payload, so the refusal can be put down to that one value.
    return fmt::format("{}('{}', {}, 1, 's1', 's1', '/p', '/pk', '/w', '/wk', 'feature', 'main', 'finish_branch', "
                       "'active', {}, 't', 't')",
                       kIntegrationColumns, run, schema_version, payload);
}

// Returns the table of cases. Each is written against the base rows alone, because the loop rolls
// back after every case; ids such as 'r2' or 'm1' can therefore be reused, and the order carries
// no meaning. A new case should break one rule at a time. For example, the second handover of a
// session uses workspace /w2, so the session index must refuse it, and the second handover of a
// workspace uses session s2, so the workspace index must. If both values clashed, the message
// would not show that each rule exists.
std::vector<Case> cases() {
    // Stops before the part where SQLite names the constraint or quotes its expression, so
    // rewording a CHECK does not break a case. It also means the case cannot tell two CHECKs
    // apart; the row has to be valid in its other columns for the result to mean anything.
    std::string const check = "CHECK constraint failed";
    // SQLite names neither table nor column in this message, so the case's statement must leave
    // one missing parent as the possible cause. The merge saga case does so by naming step n9,
    // while the base rows hold an attempt for n1.
    std::string const fk = "FOREIGN KEY constraint failed";
    // Size limits are tested on both sides of the edge: printf('%.*c', n, 'x') gives x repeated n
    // times, so 524288 is exactly 512 KiB and 524289 is one too many; 8388608 does the same for 8
    // MiB. Some cases lean on defaults: the two active turns omit provider_turn_id, both get
    // 'root' and collide. The handover time case needs no change of its own, so it runs SELECT 1
    // and checks the base row h1. Counts in cascade cases include base rows: deleting run r1 also
    // removes a1 and ap1, while the managed session stays, giving 0|0|0|1.
    return {
        // Sessions, messages, changelog.
        {"session defaults", "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s9', 'n', '/p', 't')", "",
         "SELECT status, icon_index, agent_id, isolation, was_open, is_pinned, model FROM sessions WHERE id = 's9'",
         {"'closed'|0|'claude_code'|'shared'|0|0|NULL"}},
        {"message needs its session",
         "INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 'nope', 'u', 'c', 't')",
         fk},
        {"digest needs its session",
         "INSERT INTO session_digests (session_id, digest, updated_at) VALUES ('nope', 'd', 't')", fk},
        {"session delete cascades, compaction marker stays",
         "INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 's1', 'u', 'c', 't');"
         "INSERT INTO session_digests (session_id, digest, updated_at) VALUES ('s1', 'd', 't');"
         "INSERT INTO changelog_captures (id, nonce, entry_id, session_id, implementation_evidence, user_prompt, "
         "assistant_summary, session_mode, created_at) VALUES ('cc', 'n', 'c1', 's1', 'e', 'p', 'a', 'm', 't');"
         "INSERT INTO codex_compaction_failed (session_id, marked_at) VALUES ('s1', 't');"
         "DELETE FROM sessions WHERE id = 's1'",
         "",
         "SELECT (SELECT COUNT(*) FROM session_messages), (SELECT COUNT(*) FROM session_digests), "
         "(SELECT COUNT(*) FROM changelog_entries), (SELECT COUNT(*) FROM changelog_captures), "
         "(SELECT COUNT(*) FROM codex_compaction_failed)",
         {"0|0|0|0|1"}},
        {"changelog entry defaults",
         "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description) VALUES "
         "('c2', 's1', 't', 'h', 'd')",
         "",
         "SELECT lines_added, technical_details, file_stats, repeat_count, category FROM changelog_entries "
         "WHERE id = 'c2'",
         {"0|''|'[]'|1|'feature'"}},
        {"capture state outside its list",
         "INSERT INTO changelog_captures (id, nonce, entry_id, session_id, implementation_evidence, user_prompt, "
         "assistant_summary, session_mode, created_at, state) VALUES ('cc', 'n', 'c1', 's1', 'e', 'p', 'a', 'm', 't', "
         "'done')",
         check},
        {"one capture per entry",
         "INSERT INTO changelog_captures (id, nonce, entry_id, session_id, implementation_evidence, user_prompt, "
         "assistant_summary, session_mode, created_at) VALUES ('cc', 'n', 'c1', 's1', 'e', 'p', 'a', 'm', 't'), "
         "('cd', 'n', 'c1', 's1', 'e', 'p', 'a', 'm', 't')",
         "UNIQUE constraint failed: changelog_captures.entry_id"},
        {"api log defaults",
         "INSERT INTO api_logs (id, timestamp, provider, model, session_id) VALUES ('l', 't', 'p', 'm', 's')", "",
         "SELECT correlation_kind, correlation_id, feature, cost_usd_known, outcome, billing, success FROM api_logs",
         {"'unknown'|''|'unknown'|0|'ok'|'api_key'|1"}},
        {"api log outcome outside its list",
         "INSERT INTO api_logs (id, timestamp, provider, model, session_id, outcome) VALUES ('l', 't', 'p', 'm', 's', "
         "'failed')",
         check},
        {"api log billing outside its list",
         "INSERT INTO api_logs (id, timestamp, provider, model, session_id, billing) VALUES ('l', 't', 'p', 'm', 's', "
         "'free')",
         check},
        {"usage windows differ by duration",
         "INSERT INTO account_usage_windows (agent_id, window_type, window_duration_mins, updated_at) VALUES "
         "('codex', 'primary', 300, 1), ('codex', 'primary', 10080, 1)",
         ""},
        // Teams.
        {"two active turns of one provider turn",
         "INSERT INTO team_turn_ledger (id, run_id, session_id, member_role, task_id, turn_kind, model, effort, mode, "
         "status, started_at) VALUES ('t1', 'tr1', 's1', 'worker', 'k', 'x', 'm', 'e', 'm', 'active', 1), "
         "('t2', 'tr1', 's1', 'worker', 'k', 'x', 'm', 'e', 'm', 'active', 2)",
         "UNIQUE constraint failed: team_turn_ledger.run_id, team_turn_ledger.session_id, "
         "team_turn_ledger.provider_turn_id"},
        {"active turns of different provider turns",
         "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, member_role, task_id, turn_kind, "
         "model, effort, mode, status, started_at) VALUES ('t1', 'tr1', 's1', 'root', 'worker', 'k', 'x', 'm', 'e', "
         "'m', 'active', 1), ('t2', 'tr1', 's1', 'child', 'worker', 'k', 'x', 'm', 'e', 'm', 'active', 2)",
         ""},
        {"benchmark multiplier outside 1, 3, 5",
         "INSERT INTO team_economic_benchmarks (id, cohort_id, workload_fingerprint, committed_diff_fingerprint, "
         "multiplier, workload_shape, accepted_criteria, total_criteria, elapsed_ms, model_turns, known_tokens, "
         "created_at) VALUES ('b', 'c', 'w', 'd', 2, 'serial', 1, 1, 1, 1, 1, 1)",
         check},
        {"team run delete cascades, jobs stay",
         "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES "
         "('m', 'tr1', 's1', 0, 'lead', 'idle', 1);"
         "INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES ('tr1', 1, 1);"
         "INSERT INTO team_verification_jobs (fingerprint, policy_version, head_sha, owner_run_id, owner_wave, "
         "verifier_session_id, state, created_at, updated_at) VALUES ('f', 'p', 'h', 'tr1', 0, 's', 'reserved', 1, 1);"
         "DELETE FROM team_runs WHERE id = 'tr1'",
         "",
         "SELECT (SELECT COUNT(*) FROM team_members), (SELECT COUNT(*) FROM team_run_control), "
         "(SELECT COUNT(*) FROM team_verification_jobs)",
         {"0|0|1"}},
        {"control row defaults", "INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES ('tr1', 1, 1)", "",
         "SELECT admission_state, cancellation_epoch, base_state, active_turns_json FROM team_run_control",
         {"'open'|0|'unset'|'[]'"}},
        // Orchestration.
        {"nonterminal run with a blank key",
         "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
         "updated_at) VALUES ('r2', '/q', '   ', 'o', '{}', 'queued', 1, 1)",
         "nonterminal orchestration requires project_key"},
        {"terminal run without a key",
         "INSERT INTO orchestration_runs (id, project_path, objective, plan_json, status, created_at, updated_at) "
         "VALUES ('r2', '/q', 'o', '{}', 'failed', 1, 1)",
         ""},
        {"clearing the key of a running run",
         "UPDATE orchestration_runs SET project_key = NULL WHERE id = 'r1'",
         "nonterminal orchestration requires project_key"},
        {"second active run of a project",
         "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
         "updated_at) VALUES ('r2', '/p', '/k1', 'o', '{}', 'queued', 1, 1)",
         "UNIQUE constraint failed: orchestration_runs.project_key"},
        {"plan that is not JSON",
         "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
         "updated_at) VALUES ('r2', '/q', '/k2', 'o', 'nope', 'queued', 1, 1)",
         check},
        {"settled reservation does not block a new one",
         "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at, "
         "settled_at) VALUES ('ms1', 'r1', 'n1', 1, 'agent_turn', 1, 2), ('ms2', 'r1', 'n1', 1, 'agent_turn', 3, NULL)",
         ""},
        {"two live reservations of one purpose",
         "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
         "VALUES ('ms1', 'r1', 'n1', 1, 'agent_turn', 1), ('ms2', 'r1', 'n1', 1, 'agent_turn', 2)",
         "UNIQUE constraint failed: orchestration_managed_sessions.run_id, orchestration_managed_sessions.step_id, "
         "orchestration_managed_sessions.attempt, orchestration_managed_sessions.purpose"},
        {"second approval with the same binding",
         "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, requested_at, binding_key, "
         "request_hash) VALUES ('ap2', 'r1', 'n1', 1, 'command', 'ok?', 2, 'b', 'h')",
         "UNIQUE constraint failed: orchestration_approvals.run_id, orchestration_approvals.step_id, "
         "orchestration_approvals.attempt, orchestration_approvals.kind, orchestration_approvals.binding_key, "
         "orchestration_approvals.request_hash"},
        {"approvals without a binding may repeat",
         "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, requested_at) VALUES "
         "('ap2', 'r1', 'n1', 1, 'command', 'ok?', 2), ('ap3', 'r1', 'n1', 1, 'command', 'ok?', 3)",
         ""},
        {"run delete cascades through its steps",
         "INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
         "target_branch, source_sha, target_sha, status, created_at) VALUES ('op', 'r1', 'n1', 1, 'a', 'b', 'c', 'd', "
         "'intent', 1);"
         "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
         "VALUES ('ms1', 'r1', 'n1', 1, 'agent_turn', 1);"
         "DELETE FROM orchestration_runs WHERE id = 'r1'",
         "",
         "SELECT (SELECT COUNT(*) FROM orchestration_step_attempts), (SELECT COUNT(*) FROM orchestration_approvals), "
         "(SELECT COUNT(*) FROM orchestration_merge_operations), (SELECT COUNT(*) FROM orchestration_managed_sessions)",
         {"0|0|0|1"}},
        {"definition delete keeps its runs", "DELETE FROM orchestration_definitions WHERE id = 'd1'", "",
         "SELECT id, definition_id FROM orchestration_runs", {"'r1'|NULL"}},
        {"merge saga needs its step attempt",
         "INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
         "target_branch, source_sha, target_sha, status, created_at) VALUES ('op', 'r1', 'n9', 1, 'a', 'b', 'c', 'd', "
         "'intent', 1)",
         fk},
        // Handover and merge ledgers.
        {"second active handover of a session",
         "INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
         "target_provider, phase, status) VALUES ('h2', 's1', '/w2', '/w2', 'codex', 'preparing', 'active')",
         "UNIQUE constraint failed: handover_runs.source_session_id"},
        {"second active handover of a workspace",
         "INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
         "target_provider, phase, status) VALUES ('h2', 's2', '/w', '/w', 'codex', 'preparing', 'active')",
         "UNIQUE constraint failed: handover_runs.source_workspace_key"},
        {"finished handovers of one session may repeat",
         "INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
         "target_provider, phase, status) VALUES ('h2', 's1', '/w', '/w', 'grok', 'uncertain', 'failed'), "
         "('h3', 's1', '/w', '/w', 'grok', 'target_verified', 'completed')",
         ""},
        {"recovery snapshot of 512 KiB",
         "UPDATE handover_runs SET recovery_snapshot = printf('%.*c', 524288, 'x') WHERE run_id = 'h1'", ""},
        {"recovery snapshot over 512 KiB",
         "UPDATE handover_runs SET recovery_snapshot = printf('%.*c', 524289, 'x') WHERE run_id = 'h1'", check},
        {"handover time defaults", "SELECT 1", "",
         "SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*.[0-9][0-9][0-9]Z' FROM handover_runs",
         {"1"}},
        {"checkpoint of 8 MiB",
         "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, checkpoint_content) "
         "VALUES ('t', 's', 'codex', printf('%.*c', 8388608, 'x'))",
         ""},
        {"checkpoint over 8 MiB",
         "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, checkpoint_content) "
         "VALUES ('t', 's', 'codex', printf('%.*c', 8388609, 'x'))",
         check},
        {"checkpoint of spaces",
         "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, checkpoint_content) "
         "VALUES ('t', 's', 'codex', '   ')",
         check},
        {"merge handover pending without merge commit",
         merge_handover("m1", "t1", "NULL", "merge-pending", "active"), ""},
        {"merge handover pending with a merge commit", merge_handover("m1", "t1", "'abc'", "merge-pending", "active"),
         check},
        {"merge handover past the merge without a merge commit",
         merge_handover("m1", "t1", "NULL", "create-target", "active"), check},
        {"merge handover completed before its last stage",
         merge_handover("m1", "t1", "'abc'", "close-source", "completed"), check},
        {"merge handover error while active",
         merge_handover("m1", "t1", "'abc'", "close-source", "active", "NULL, 'boom'"), check},
        {"merge handover reuses a finished run's target",
         merge_handover("m1", "t1", "'abc'", "completed", "completed") + ";" +
             merge_handover("m2", "t1", "NULL", "merge-pending", "active"),
         "UNIQUE constraint failed: merge_handover_runs.target_session_id"},
        {"integration payload that is an array", integration("i1", 1, "'[]'"), check},
        {"integration payload over 256 KiB",
         integration("i1", 1, "'{\"a\":\"' || printf('%.*c', 262137, 'x') || '\"}'"), check},
        {"integration schema version 2", integration("i1", 2, "'{}'"), check},
        {"integration receipt", integration("i1", 1, "'{}'"), ""},
        // Tasks and the task-sync journal.
        {"two boards on one path",
         "INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, created_at, updated_at) VALUES "
         "('b1', '/p', 'owner', 'active', 1, 1), ('b2', '/p', 'editor', 'active', 1, 1)",
         "UNIQUE constraint failed: shared_task_boards.board_path"},
        {"board role outside its list",
         "INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, created_at, updated_at) VALUES "
         "('b1', '/p', 'viewer', 'active', 1, 1)",
         check},
        {"outbox sequence taken by another operation",
         "INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
         "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
         "state, created_at, updated_at) VALUES ('o1', 'b', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'pending', "
         "1, 1), ('o2', 'b', 'd', 1, 1, 1, 2, 'task.delete', 'c', 'h', 's', 'pending', 1, 1)",
         "UNIQUE constraint failed: task_sync_outbox.shared_project_id, task_sync_outbox.actor_device_id, "
         "task_sync_outbox.actor_sequence"},
        {"outbox operation class outside the eight",
         "INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
         "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
         "state, created_at, updated_at) VALUES ('o1', 'b', 'd', 1, 1, 1, 2, 'task.rename', 'c', 'h', 's', 'pending', "
         "1, 1)",
         check},
        {"outbox row stores no asset references",
         "INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, "
         "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
         "state, created_at, updated_at) VALUES ('o1', 'b', 'd', 1, 1, 1, 2, 'task.assets.set', 'c', 'h', 's', "
         "'accepted', 1, 1)",
         "", "SELECT asset_refs_json, rejection_code FROM task_sync_outbox", {"'[]'|''"}},
        {"inbox state of the outbox",
         "INSERT INTO task_sync_inbox (shared_project_id, server_sequence, operation_id, actor_device_id, "
         "actor_sequence, membership_generation, key_epoch, schema_version, operation_class, ciphertext, "
         "ciphertext_hash, signature, state, received_at) VALUES ('b', 1, 'o1', 'd', 1, 1, 1, 2, 'task.create', 'c', "
         "'h', 's', 'accepted', 1)",
         check},
        {"inbox operation received twice",
         "INSERT INTO task_sync_inbox (shared_project_id, server_sequence, operation_id, actor_device_id, "
         "actor_sequence, membership_generation, key_epoch, schema_version, operation_class, ciphertext, "
         "ciphertext_hash, signature, state, received_at) VALUES ('b', 1, 'o1', 'd', 1, 1, 1, 2, 'task.create', 'c', "
         "'h', 's', 'pending', 1), ('b', 2, 'o1', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'pending', 1)",
         "UNIQUE constraint failed: task_sync_inbox.operation_id"},
        // Feature tables.
        {"two live Loop runs of one session",
         "INSERT INTO loop_runs (id, project_path, session_id, status, data_json, created_at, updated_at) VALUES "
         "('l1', '/p', 's1', 'running', '{}', 1, 1), ('l2', '/p', 's1', 'paused', '{}', 1, 1)",
         "UNIQUE constraint failed: loop_runs.session_id"},
        {"a finished and a queued Loop run",
         "INSERT INTO loop_runs (id, project_path, session_id, status, data_json, created_at, updated_at) VALUES "
         "('l1', '/p', 's1', 'completed', '{}', 1, 1), ('l2', '/p', 's1', 'queued', '{}', 1, 1)",
         ""},
        {"Rev-Izadid run delete cascades",
         "INSERT INTO voz_events (id, run_id, ts, kind, actor, payload_json) VALUES ('e', 'v1', 1, 'k', 'a', '{}');"
         "INSERT INTO voz_analyst_snapshots (id, run_id, ts, narrative, metrics_json, series_json) VALUES "
         "('a', 'v1', 1, 'n', '{}', '[]');"
         "DELETE FROM voz_runs WHERE id = 'v1'",
         "", "SELECT (SELECT COUNT(*) FROM voz_events), (SELECT COUNT(*) FROM voz_analyst_snapshots)", {"0|0"}},
        {"guide times default to the current UTC time",
         "INSERT INTO implementation_guides (id, project_path, data_json) VALUES ('g', '/p', '{}')", "",
         "SELECT created_at = updated_at AND abs(strftime('%s', created_at) - strftime('%s', 'now')) < 60 "
         "FROM implementation_guides",
         {"1"}},
        // Recall.
        {"vault delete cascades to notes; harvests keep their rows",
         "INSERT INTO recall_note_tags (note_id, tag) VALUES (1, 'x');"
         "INSERT INTO recall_harvests (project_path, occurred_at, note_id) VALUES ('/p', 't', 1);"
         "DELETE FROM recall_vaults",
         "",
         "SELECT (SELECT COUNT(*) FROM recall_notes), (SELECT COUNT(*) FROM recall_note_tags), "
         "(SELECT COUNT(*) || ':' || IFNULL(note_id, 'null') FROM recall_harvests)",
         {"0|0|'1:null'"}},
        {"second ordinary vault of a project",
         "INSERT INTO recall_vaults (project_path, vault_path, created_at) VALUES ('/p', '/other', 't')",
         "UNIQUE constraint failed: recall_vaults.project_path, recall_vaults.is_meta"},
        {"full-text matching ignores accents",
         "INSERT INTO recall_notes_fts (rowid, title, body) VALUES (1, 'Café crème', 'Résumé of the naïve fix')", "",
         "SELECT rowid FROM recall_notes_fts WHERE recall_notes_fts MATCH 'cafe AND resume AND naive'", {"1"}},
        // Remote access and monitoring.
        {"private link defaults",
         "INSERT INTO private_links (id, device_id, created_at) VALUES ('pl', 'd', 1)", "",
         "SELECT privilege_tier, status, account_id, device_name FROM private_links", {"'safe'|'active'|''|''"}},
        {"second idempotency row of a command",
         "INSERT INTO remote_idempotency (link_id, command_id, outcome_json, created_at) VALUES ('l', 'c', '{}', 1), "
         "('l', 'c', '{}', 2)",
         "UNIQUE constraint failed: remote_idempotency.link_id, remote_idempotency.command_id"},
        {"second finding of a fingerprint from another source",
         "INSERT INTO monitor_findings (id, project_path, source_id, fingerprint, title, first_seen, last_seen, "
         "created_at, updated_at) VALUES ('f1', '/p', 'src1', 'fp', 't', 1, 1, 1, 1), "
         "('f2', '/p', 'src2', 'fp', 't', 1, 1, 1, 1)",
         "UNIQUE constraint failed: monitor_findings.project_path, monitor_findings.fingerprint"},
        {"monitor configuration defaults",
         "INSERT INTO monitor_configs (project_path, created_at, updated_at) VALUES ('/p', 1, 1)", "",
         "SELECT enabled, schedule_time, investigate_agent_id, auto_investigate FROM monitor_configs",
         {"1|'03:00'|'claude_code'|0"}},
    };
}

// Holds one database for the whole suite, in static members, since the test undoes its own
// changes. A test added here must also leave the base rows as it found them.
struct SchemaConstraints : ::testing::Test {
    // Runs once before the first test. An ASSERT that fails here returns early, which leaves the
    // later steps undone.
    static void SetUpTestSuite() {
        // Must come first, as the database path is taken from it. A plain pointer lets
        // TearDownTestSuite choose the moment of destruction and not leave it to the end of the
        // program.
        dir_ = new test::TempDir;
        // The directory is new, so this opens a file that did not exist and the schema in it is
        // the one a new file gets.
        db_ = test::open_database(dir_->path() / "ravelthorn.db");
        ASSERT_TRUE(db_);
        // The connection is reached through this guard, which is held to the end of the function.
        auto g = db_->lock();
        // Runs with no surrounding BEGIN, so the rows are committed and outlive the rollbacks in
        // the test. The order of the inserts follows the foreign keys, parents first. The note
        // names vault_id 1, which relies on the vault being the first row of an empty table.
        ASSERT_TRUE(g->conn().execute_batch(kBaseRows));
    }
    // Runs once after the last test and undoes the setup in reverse.
    static void TearDownTestSuite() {
        // Gives up the database before the directory that holds its file; the other order would
        // take the directory away under an open file.
        db_.reset();
        // Deleting a null pointer does nothing, so this also works if setup stopped early.
        delete dir_;
    }
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline test::TempDir* dir_ = nullptr;
    // Kept open across the cases, so the schema is built once and not once per case.
    static inline std::shared_ptr<Database> db_;
};

// Runs the cases one after another as a single test: begin, execute, compare, roll back. No commit
// ever happens, so a foreign key case passes only if the violation is reported by the statement
// itself; a deferred key would speak up at COMMIT and fail the case.
TEST_F(SchemaConstraints, EachStatementMeetsTheSchema) {
    for (auto const& c : cases()) {
        // Lives for one turn of the loop, so the name attached to a failure is that of the current
        // case.
        SCOPED_TRACE(c.name);
        // Taken anew for each case and released at the end of the turn, after the rollback, so the
        // transaction begins and ends under one guard.
        auto g = db_->lock();
        ASSERT_TRUE(g);
        auto& conn = g->conn();
        // Foreign key enforcement cannot be switched on inside a transaction in SQLite, so the
        // connection has to come with it enabled already. If an earlier transaction were still
        // open, this BEGIN would fail and stop the test.
        ASSERT_TRUE(conn.execute_batch("BEGIN"));
        // The result is kept and not asserted at once, because whether failure is right depends on
        // the case.
        auto r = conn.execute_batch(c.sql);
        if (c.error.empty()) {
            // EXPECT and not ASSERT, so a refused statement is reported and the loop still reaches
            // the rollback and the remaining cases.
            EXPECT_TRUE(r) << r.error().message;
            // The query is skipped after a failure, where its rows would only add a second,
            // misleading report.
            if (r && !c.check.empty()) {
                // Compares the whole list, so row count and row order both matter; the check
                // queries here yield one row.
                EXPECT_EQ(rows(conn, c.check), c.want);
            }
        } else {
            // Stops the whole test if the statement was accepted, because the next line reads
            // r.error() and a successful result has none.
            ASSERT_FALSE(r);
            // Cuts the message to the length of the expected text. With "CHECK constraint failed"
            // that is the first 23 characters, and whatever follows is ignored; the full message
            // is still printed on a mismatch. A message shorter than the expected text cannot
            // match.
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
        }
        // Puts the base rows back for the next case. It also shows that the failed statement left
        // the transaction open: SQLite's usual ABORT undoes the statement alone, whereas a
        // constraint that rolled back the transaction would make this ROLLBACK fail.
        ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
    }
}

}  // namespace
}  // namespace ravel
