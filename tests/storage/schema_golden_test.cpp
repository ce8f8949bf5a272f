// The schema of a new file, checked against the expected shape of every
// table, index, foreign key and trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::column_shape;
using test::rows;

// Columns in order: "name TYPE[ NN][ =default][ PKn]".
struct TableShape {
    // Used as the name to look up in the file and also as the entry in the expected set of names,
    // so it must match the schema's spelling exactly.
    std::string_view table;
    // Compared as one string with what column_shape() builds, so column order, spacing and the
    // order of the marks all count. A default is given as its SQL text: ='' is an empty string, =0
    // a number, =datetime('now') an expression evaluated on insert, and no = sign means no
    // default. The number after PK is the place in the primary key, not in the table;
    // account_usage_windows runs from PK1 to PK4. A text key without NN, as in "id TEXT PK1", is
    // not declared NOT NULL, and SQLite does not imply it for such keys.
    std::string_view columns;
};

// The expected tables, used twice: the table test compares names and columns, and the foreign key
// test walks the same list to know which tables to ask. A table added to the schema therefore
// needs an entry here, and the count in the table test has to rise with it. The order of entries
// has no effect, as the names end up in a set, but the order of columns within an entry does.
// CHECK and UNIQUE rules of a table do not appear in these strings; sql cases that break them
// cover part of that ground elsewhere in the suite.
constexpr TableShape kTables[] = {
    // Sessions, messages and digests.
    {"sessions",
     "id TEXT PK1, name TEXT NN, project_path TEXT NN, status TEXT NN ='closed', created_at TEXT NN, model TEXT, "
     "reasoning_effort TEXT, icon_index INTEGER NN =0, cli_session_id TEXT, closed_at TEXT, "
     "was_open INTEGER NN =0, agent_id TEXT NN ='claude_code', goal_summary TEXT, goal_pinned INTEGER NN =0, "
     "last_finished_at TEXT, last_seen_at TEXT, is_pinned INTEGER NN =0, auto_continue INTEGER NN =0, "
     "worktree_path TEXT, branch TEXT, isolation TEXT NN ='shared', base_tree_sha TEXT, "
     "had_activity INTEGER NN =0, team_run_id TEXT, team_role TEXT"},
    {"session_settings",
     "session_id TEXT PK1, auto_approve_read INTEGER NN =1, auto_approve_write INTEGER NN =0, "
     "auto_approve_bash INTEGER NN =0"},
    {"terminal_instances",
     "id TEXT PK1, session_id TEXT NN, name TEXT NN, sort_order INTEGER NN =0, created_at TEXT NN, shell TEXT, "
     "cwd TEXT"},
    {"session_messages",
     "id TEXT PK1, session_id TEXT NN, role TEXT NN, content TEXT NN, timestamp TEXT NN, thinking_content TEXT, "
     "sort_order INTEGER NN =0, multi_agent_delegations INTEGER NN =0, deliverables TEXT"},
    {"session_digests",
     "session_id TEXT PK1, digest TEXT NN, updated_at TEXT NN, last_turn_index INTEGER NN =-1"},
    {"codex_compaction_failed", "session_id TEXT PK1, marked_at TEXT NN"},
    // Changelog, API log and usage.
    {"changelog_entries",
     "id TEXT PK1, session_id TEXT NN, timestamp TEXT NN, headline TEXT NN, description TEXT NN, "
     "category TEXT NN ='feature', files_changed TEXT NN ='[]', turn_index INTEGER NN =0, "
     "technical_details TEXT NN ='', tools_summary TEXT NN ='', lines_added INTEGER NN =0, "
     "lines_removed INTEGER NN =0, tests_added INTEGER NN =0, commit_hash TEXT NN ='', branch TEXT NN ='', "
     "snapshot_tree TEXT NN ='', file_stats TEXT NN ='[]', base_tree TEXT NN ='', repeat_count INTEGER NN =1"},
    {"changelog_captures",
     "id TEXT PK1, nonce TEXT NN, entry_id TEXT NN, session_id TEXT NN, implementation_evidence TEXT NN, "
     "user_prompt TEXT NN, assistant_summary TEXT NN, tools_used TEXT NN ='[]', session_mode TEXT NN, "
     "has_verified_changes INTEGER NN =0, attributable_commit_subject TEXT, state TEXT NN ='pending', "
     "version INTEGER NN =0, created_at TEXT NN"},
    {"api_logs",
     "id TEXT PK1, timestamp TEXT NN, provider TEXT NN, model TEXT NN, session_id TEXT NN, "
     "correlation_kind TEXT NN ='unknown', correlation_id TEXT NN ='', feature TEXT NN ='unknown', "
     "input_tokens INTEGER NN =0, output_tokens INTEGER NN =0, cached_input_tokens INTEGER NN =0, "
     "reasoning_tokens INTEGER NN =0, cost_usd REAL NN =0.0, cost_usd_known INTEGER NN =0, pricing_source TEXT, "
     "outcome TEXT NN ='ok', billing TEXT NN ='api_key', latency_ms INTEGER, http_status INTEGER, "
     "request_id TEXT, success INTEGER NN =1, error_message TEXT"},
    {"account_usage_windows",
     "agent_id TEXT NN PK1, scope_id TEXT NN ='' PK2, window_type TEXT NN PK3, "
     "window_duration_mins INTEGER NN =-1 PK4, window_label TEXT, used_percent REAL, remaining_percent REAL, "
     "resets_at REAL, credits_balance TEXT, credits_unlimited INTEGER, plan_type TEXT, warning INTEGER NN =0, "
     "updated_at INTEGER NN"},
    {"usage_windows",
     "agent_id TEXT NN PK1, window_type TEXT NN PK2, resets_at INTEGER NN, updated_at INTEGER NN"},
    // Agent teams.
    {"team_runs",
     "id TEXT PK1, lead_session_id TEXT NN, project_path TEXT NN, workspace_path TEXT NN, multiplier INTEGER NN, "
     "status TEXT NN, mode TEXT NN ='advisory', config_json TEXT NN ='{}', created_at INTEGER NN, "
     "completed_at INTEGER"},
    {"team_members",
     "id TEXT PK1, run_id TEXT NN, session_id TEXT NN, slot INTEGER NN, role TEXT NN, status TEXT NN, "
     "created_at INTEGER NN, closed_at INTEGER"},
    {"team_tasks",
     "id TEXT PK1, run_id TEXT NN, label TEXT NN, title TEXT NN, goal TEXT NN ='', files_json TEXT NN ='[]', "
     "depends_on_json TEXT NN ='[]', wave_index INTEGER NN =0, status TEXT NN, assigned_session_id TEXT, "
     "result_summary TEXT, assignment_generation INTEGER NN =0, created_at INTEGER NN, updated_at INTEGER NN"},
    {"team_claims",
     "id TEXT PK1, run_id TEXT NN, task_id TEXT NN, session_id TEXT NN, path_glob TEXT NN, "
     "generation INTEGER NN =0, status TEXT NN, created_at INTEGER NN, released_at INTEGER"},
    {"team_events",
     "id TEXT PK1, run_id TEXT NN, ts INTEGER NN, kind TEXT NN, actor_session_id TEXT, payload_json TEXT NN ='{}'"},
    {"team_usage_ledger",
     "run_id TEXT NN PK1, session_id TEXT NN PK2, input_tokens INTEGER NN =0, output_tokens INTEGER NN =0, "
     "reasoning_tokens INTEGER NN =0, cached_input_tokens INTEGER NN =0, observed_turns INTEGER NN =0, "
     "model TEXT, effort TEXT, fast_mode INTEGER, updated_at INTEGER NN"},
    {"team_verification_cache",
     "run_id TEXT NN PK1, wave INTEGER NN PK2, fingerprint TEXT NN PK3, status TEXT NN, verdict_json TEXT NN, "
     "created_at INTEGER NN, updated_at INTEGER NN"},
    {"team_run_control",
     "run_id TEXT PK1, admission_state TEXT NN ='open', cancellation_epoch INTEGER NN =0, "
     "active_turns_json TEXT NN ='[]', base_generation INTEGER NN =0, base_head TEXT, "
     "base_dirty_paths_json TEXT NN ='[]', base_state TEXT NN ='unset', created_at INTEGER NN, "
     "updated_at INTEGER NN"},
    {"team_write_leases",
     "run_id TEXT NN PK1, session_id TEXT NN PK2, assignment_generation INTEGER NN PK3, "
     "base_generation INTEGER NN, state TEXT NN, reason TEXT, validated_at INTEGER, invalidated_at INTEGER"},
    {"team_turn_ledger",
     "id TEXT PK1, run_id TEXT NN, session_id TEXT NN, provider_turn_id TEXT NN ='root', member_role TEXT NN, "
     "task_id TEXT NN, assignment_generation INTEGER NN =0, turn_kind TEXT NN, model TEXT NN, effort TEXT NN, "
     "mode TEXT NN, rework INTEGER NN =0, status TEXT NN, input_tokens INTEGER, output_tokens INTEGER, "
     "reasoning_tokens INTEGER, cached_input_tokens INTEGER, provider_reported_tokens INTEGER, "
     "duration_ms INTEGER, cancellation_epoch INTEGER NN =0, started_at INTEGER NN, completed_at INTEGER"},
    {"team_verification_jobs",
     "fingerprint TEXT PK1, policy_version TEXT NN, head_sha TEXT NN, owner_run_id TEXT NN, "
     "owner_wave INTEGER NN, verifier_session_id TEXT NN, state TEXT NN, status TEXT, verdict_json TEXT, "
     "created_at INTEGER NN, dispatch_started_at INTEGER, completed_at INTEGER, updated_at INTEGER NN"},
    {"team_runtime_metrics",
     "run_id TEXT PK1, lock_wait_ms INTEGER NN =0, lock_acquisitions INTEGER NN =0, lock_timeouts INTEGER NN =0, "
     "verification_runs INTEGER NN =0, verification_cache_hits INTEGER NN =0, "
     "duplicate_verifications_prevented INTEGER NN =0, updated_at INTEGER NN"},
    {"team_economic_state",
     "run_id TEXT PK1, workload_fingerprint TEXT, workload_shape TEXT NN ='unknown', first_credit_balance REAL, "
     "latest_credit_balance REAL, credit_measurement_valid INTEGER NN =1, first_quota_used_percent REAL, "
     "latest_quota_used_percent REAL, quota_measurement_valid INTEGER NN =1, updated_at INTEGER NN"},
    {"team_economic_benchmarks",
     "id TEXT PK1, cohort_id TEXT NN, workload_fingerprint TEXT NN, committed_diff_fingerprint TEXT NN, "
     "multiplier INTEGER NN, workload_shape TEXT NN, accepted_criteria INTEGER NN, total_criteria INTEGER NN, "
     "elapsed_ms INTEGER NN, model_turns INTEGER NN, known_tokens INTEGER NN, "
     "unknown_usage_turns INTEGER NN =0, duplicate_full_suites INTEGER NN =0, verification_runs INTEGER NN =0, "
     "verification_cache_hits INTEGER NN =0, credits_spent REAL, created_at INTEGER NN"},
    // Orchestration.
    {"orchestration_definitions",
     "id TEXT PK1, project_path TEXT, name TEXT NN, description TEXT NN ='', version INTEGER NN =1, "
     "plan_json TEXT NN, created_at INTEGER NN, updated_at INTEGER NN"},
    {"orchestration_runs",
     "id TEXT PK1, definition_id TEXT, definition_version INTEGER, project_path TEXT NN, project_key TEXT, "
     "objective TEXT NN, specification TEXT NN ='', plan_json TEXT NN, policy_json TEXT NN ='{}', "
     "budget_json TEXT NN ='{}', base_sha TEXT, status TEXT NN, last_event_seq INTEGER NN =0, "
     "error_message TEXT, created_at INTEGER NN, updated_at INTEGER NN, started_at INTEGER, finished_at INTEGER"},
    {"orchestration_start_requests", "run_id TEXT PK1, request_hash TEXT NN, created_at INTEGER NN"},
    {"orchestration_step_attempts",
     "id TEXT PK1, run_id TEXT NN, node_id TEXT NN, attempt INTEGER NN, status TEXT NN, "
     "executor_json TEXT NN ='{}', session_id TEXT, worktree_path TEXT, branch TEXT, input_json TEXT NN ='{}', "
     "output_json TEXT NN ='{}', error_message TEXT, cost_usd REAL NN =0.0, cost_usd_known INTEGER NN =1, "
     "input_tokens INTEGER NN =0, output_tokens INTEGER NN =0, reserved_cost_usd REAL NN =0.0, "
     "reserved_input_tokens INTEGER NN =0, reserved_output_tokens INTEGER NN =0, budget_admitted_at INTEGER, "
     "started_at INTEGER, finished_at INTEGER, created_at INTEGER NN, updated_at INTEGER NN"},
    {"orchestration_managed_sessions",
     "session_id TEXT PK1, run_id TEXT NN, step_id TEXT NN, attempt INTEGER NN, purpose TEXT NN, "
     "created_at INTEGER NN, settled_at INTEGER"},
    {"orchestration_events",
     "run_id TEXT NN PK1, seq INTEGER NN PK2, step_id TEXT, event_type TEXT NN, payload_json TEXT NN ='{}', "
     "created_at INTEGER NN"},
    {"orchestration_merge_operations",
     "operation_key TEXT PK1, run_id TEXT NN, step_id TEXT NN, attempt INTEGER NN, source_branch TEXT NN, "
     "target_branch TEXT NN, source_sha TEXT NN, target_sha TEXT NN, status TEXT NN, result_json TEXT, "
     "created_at INTEGER NN, completed_at INTEGER"},
    {"orchestration_artifacts",
     "id TEXT PK1, run_id TEXT NN, step_id TEXT, attempt INTEGER, kind TEXT NN, name TEXT NN, uri TEXT NN ='', "
     "sha256 TEXT, metadata_json TEXT NN ='{}', created_at INTEGER NN"},
    {"orchestration_approvals",
     "id TEXT PK1, run_id TEXT NN, step_id TEXT, attempt INTEGER, snapshot_sha TEXT, binding_key TEXT, "
     "request_hash TEXT, command TEXT, cwd TEXT, timeout_ms INTEGER, kind TEXT NN, prompt TEXT NN, "
     "status TEXT NN ='pending', requested_at INTEGER NN, decided_at INTEGER, decided_by TEXT, note TEXT"},
    {"orchestration_command_executions",
     "request_hash TEXT PK1, approval_id TEXT NN, run_id TEXT NN, step_id TEXT NN, attempt INTEGER NN, "
     "binding_key TEXT NN, execution_id TEXT NN, status TEXT NN, result_json TEXT, error_message TEXT, "
     "created_at INTEGER NN, completed_at INTEGER"},
    {"orchestration_review_executions",
     "execution_id TEXT PK1, run_id TEXT NN, step_id TEXT NN, attempt INTEGER NN, gate_id TEXT NN, "
     "session_id TEXT NN, source_sha TEXT NN, target_sha TEXT NN, target_branch TEXT NN, status TEXT NN, "
     "result_json TEXT, error_message TEXT, dispatched_at INTEGER, created_at INTEGER NN, completed_at INTEGER, "
     "snapshot_path TEXT"},
    {"orchestration_agent_terminal_attestations",
     "run_id TEXT NN PK1, step_id TEXT NN PK2, attempt INTEGER NN PK3, session_id TEXT NN, "
     "outcome TEXT NN ='succeeded', output_json TEXT NN, error_message TEXT, cost_usd REAL NN, "
     "cost_usd_known INTEGER NN =1, input_tokens INTEGER NN, output_tokens INTEGER NN, created_at INTEGER NN"},
    // Merge, handover and git operations.
    {"handover_lineage",
     "target_session_id TEXT PK1, source_session_id TEXT NN, source_provider TEXT NN, source_model TEXT, "
     "checkpoint_content TEXT NN, created_at TEXT NN =datetime('now')"},
    {"handover_runs",
     "run_id TEXT PK1, source_session_id TEXT NN, target_session_id TEXT, source_workspace_path TEXT NN, "
     "source_workspace_key TEXT NN, source_branch TEXT, target_provider TEXT NN, phase TEXT NN, status TEXT NN, "
     "recovery_snapshot TEXT, created_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
     "updated_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"},
    {"handover_runs_released",
     "run_id TEXT PK1, source_session_id TEXT NN, target_session_id TEXT, source_workspace_path TEXT NN, "
     "source_workspace_key TEXT NN, source_branch TEXT, target_provider TEXT NN, phase TEXT NN, status TEXT NN, "
     "recovery_snapshot TEXT, created_at TEXT NN, updated_at TEXT NN, released_at TEXT NN, "
     "release_reason TEXT NN"},
    {"merge_handover_runs",
     "run_id TEXT PK1, source_session_id TEXT NN, target_session_id TEXT NN, project_path TEXT NN, "
     "project_path_key TEXT NN, source_worktree_path TEXT NN, source_worktree_key TEXT NN, source_branch TEXT NN, "
     "base_branch TEXT NN, source_agent_id TEXT NN, source_model TEXT, source_effort TEXT, "
     "expected_base_head TEXT NN, artifact_commit_sha TEXT NN, artifact_relative_path TEXT NN, merge_sha TEXT, "
     "next_goal TEXT, stage TEXT NN, status TEXT NN, seed_restore_snapshot TEXT, last_error TEXT, "
     "created_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
     "updated_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"},
    {"merge_integration_runs",
     "run_id TEXT PK1, schema_version INTEGER NN, revision INTEGER NN, source_session_id TEXT NN, "
     "current_session_id TEXT NN, project_path TEXT NN, project_path_key TEXT NN, source_worktree_path TEXT NN, "
     "source_worktree_key TEXT NN, source_branch TEXT NN, base_branch TEXT NN, session_base_tree_sha TEXT, "
     "intent TEXT NN, status TEXT NN, payload_json TEXT NN, created_at TEXT NN, updated_at TEXT NN"},
    {"merge_integration_force_releases",
     "archive_id INTEGER PK1, run_id TEXT NN, prior_revision INTEGER NN, prior_status TEXT NN, "
     "prior_row_json TEXT NN, outcome TEXT NN, released_at TEXT NN"},
    {"merge_integration_runs_quarantine",
     "quarantine_id INTEGER PK1, run_id TEXT NN, schema_version INTEGER, revision INTEGER, source_session_id TEXT, "
     "current_session_id TEXT, project_path TEXT, project_path_key TEXT, source_worktree_path TEXT, "
     "source_worktree_key TEXT, source_branch TEXT, base_branch TEXT, session_base_tree_sha TEXT, intent TEXT, "
     "status TEXT, payload_json TEXT, created_at TEXT, updated_at TEXT, quarantined_at TEXT NN, "
     "quarantine_reason TEXT NN"},
    {"git_operation_records",
     "id TEXT PK1, project_path TEXT NN, repository_path TEXT, session_id TEXT, operation TEXT NN, status TEXT NN, "
     "message TEXT NN ='', before_head_sha TEXT, after_head_sha TEXT, branch TEXT, before_proof_json TEXT, "
     "after_proof_json TEXT, undo_token_json TEXT, error_kind TEXT, error_message TEXT, created_at INTEGER NN, "
     "recovery_status TEXT NN ='unavailable', recovery_error TEXT, recovered_at INTEGER"},
    // Project tasks, plans, shared boards and the task-sync journal.
    {"task_plans",
     "id TEXT PK1, project_path TEXT NN, plan_json TEXT NN, status TEXT NN ='active', "
     "created_at TEXT NN =datetime('now'), updated_at TEXT NN =datetime('now')"},
    {"project_tasks",
     "id TEXT PK1, project_path TEXT NN, title TEXT NN, details TEXT NN ='', status TEXT NN ='open', "
     "order_index INTEGER NN =0, images TEXT NN ='[]', completed_at INTEGER, completion_note TEXT NN ='', "
     "completion_percent INTEGER, created_at INTEGER NN, updated_at INTEGER NN, spec TEXT NN ='', "
     "merged_into TEXT NN ='', parent_task_id TEXT NN ='', needs_action INTEGER NN =0, "
     "owner_membership_id TEXT NN ='', completed_session_id TEXT NN ='', attachments TEXT NN ='[]'"},
    {"shared_task_boards",
     "shared_project_id TEXT PK1, board_path TEXT NN, board_title TEXT NN ='', role TEXT NN, "
     "owner_display_name TEXT NN ='', membership_id TEXT NN ='', state TEXT NN, "
     "membership_generation INTEGER NN =1, key_epoch INTEGER NN =1, last_server_sequence INTEGER NN =0, "
     "protocol_version TEXT NN ='task-sync-v2', schema_version INTEGER NN =2, created_at INTEGER NN, "
     "updated_at INTEGER NN"},
    {"task_sync_outbox",
     "operation_id TEXT PK1, shared_project_id TEXT NN, actor_device_id TEXT NN, actor_sequence INTEGER NN, "
     "membership_generation INTEGER NN, key_epoch INTEGER NN, schema_version INTEGER NN, "
     "operation_class TEXT NN, ciphertext TEXT NN, ciphertext_hash TEXT NN, signature TEXT NN, "
     "asset_refs_json TEXT NN ='[]', state TEXT NN, server_sequence INTEGER, rejection_code TEXT NN ='', "
     "created_at INTEGER NN, updated_at INTEGER NN"},
    {"task_sync_inbox",
     "shared_project_id TEXT NN PK1, server_sequence INTEGER NN PK2, operation_id TEXT NN, "
     "actor_device_id TEXT NN, actor_sequence INTEGER NN, membership_generation INTEGER NN, key_epoch INTEGER NN, "
     "schema_version INTEGER NN, operation_class TEXT NN, ciphertext TEXT NN, ciphertext_hash TEXT NN, "
     "signature TEXT NN, asset_refs_json TEXT NN ='[]', state TEXT NN, received_at INTEGER NN, applied_at INTEGER"},
    {"task_sync_cursors",
     "shared_project_id TEXT PK1, downloaded_high_water INTEGER NN =0, applied_high_water INTEGER NN =0, "
     "acknowledged_high_water INTEGER NN =0, updated_at INTEGER NN"},
    {"task_sync_reconstruction_state",
     "shared_project_id TEXT PK1, canonical_state TEXT NN, high_water INTEGER NN, "
     "membership_generation INTEGER NN, key_epoch INTEGER NN, updated_at INTEGER NN"},
    {"task_sync_actor_sequences",
     "shared_project_id TEXT NN PK1, actor_device_id TEXT NN PK2, next_sequence INTEGER NN"},
    // Feature tables.
    {"implementation_guides",
     "id TEXT PK1, project_path TEXT NN, data_json TEXT NN, created_at TEXT NN =datetime('now'), "
     "updated_at TEXT NN =datetime('now')"},
    {"super_bro_observations",
     "id TEXT PK1, project_path TEXT NN, text TEXT NN, category TEXT NN, created_at TEXT NN, "
     "last_referenced_at TEXT NN"},
    {"self_drive_runs", "project_path TEXT PK1, data_json TEXT NN, updated_at INTEGER NN"},
    {"loop_runs",
     "id TEXT PK1, project_path TEXT NN, session_id TEXT NN, status TEXT NN, data_json TEXT NN, "
     "created_at INTEGER NN, updated_at INTEGER NN"},
    {"preflight_capabilities",
     "id TEXT PK1, project_id TEXT NN, capability_id TEXT NN, catalog_ref TEXT, state TEXT NN, "
     "last_checked INTEGER NN, last_message TEXT, last_error TEXT, detection_source TEXT, "
     "user_acknowledged_optional_skip INTEGER NN =0, created_at INTEGER NN, updated_at INTEGER NN"},
    {"voz_runs",
     "id TEXT PK1, primary_session_id TEXT NN, voz_session_id TEXT NN, project_path TEXT NN, status TEXT NN, "
     "config_json TEXT NN, outcome TEXT, created_at INTEGER NN, completed_at INTEGER"},
    {"voz_events",
     "id TEXT PK1, run_id TEXT NN, ts INTEGER NN, kind TEXT NN, actor TEXT NN, payload_json TEXT NN, "
     "diff_stats_json TEXT"},
    {"voz_analyst_snapshots",
     "id TEXT PK1, run_id TEXT NN, ts INTEGER NN, narrative TEXT NN, metrics_json TEXT NN, series_json TEXT NN"},
    {"browser_proof_runs",
     "id TEXT PK1, project_path TEXT NN, environment TEXT NN, run_type TEXT NN, status TEXT NN, started_at TEXT, "
     "finished_at TEXT, commit_hash TEXT, summary_json TEXT NN, updated_at INTEGER NN"},
    {"browser_proof_findings",
     "id TEXT PK1, project_path TEXT NN, journey_id TEXT NN, environment TEXT NN, severity TEXT NN, "
     "status TEXT NN, first_detected TEXT NN, last_seen TEXT NN, commit_hash TEXT, session_id TEXT, "
     "summary_json TEXT NN, updated_at INTEGER NN"},
    {"scheduled_jobs",
     "id TEXT PK1, project_path TEXT NN, name TEXT NN, query TEXT NN, agent_id TEXT NN ='claude_code', "
     "model TEXT, effort TEXT, enabled INTEGER NN =1, kind TEXT NN ='daily', time_of_day TEXT, "
     "days_of_week TEXT, run_at INTEGER, interval_minutes INTEGER, next_run_at INTEGER, last_run_at INTEGER, "
     "last_status TEXT, task_ids TEXT, created_at INTEGER NN, updated_at INTEGER NN, "
     "job_type TEXT NN ='standard', parallel_tasks INTEGER NN =0, reset_target TEXT NN ='job_agent', "
     "continue_until_done INTEGER NN =1, chain_part INTEGER NN =0, target_session_id TEXT"},
    {"scheduled_job_runs",
     "id TEXT PK1, job_id TEXT NN, project_path TEXT NN, job_name TEXT NN, session_id TEXT, status TEXT NN, "
     "outcome TEXT NN ='', started_at INTEGER NN, finished_at INTEGER, report TEXT NN ='', "
     "part_number INTEGER NN =1, ended_reason TEXT NN ='', tasks_completed TEXT NN =''"},
    // Recall index.
    {"recall_vaults",
     "id INTEGER PK1, project_path TEXT NN, vault_path TEXT NN, is_meta INTEGER NN =0, created_at TEXT NN, "
     "last_indexed_at TEXT"},
    {"recall_notes",
     "id INTEGER PK1, vault_id INTEGER NN, note_id TEXT NN, type TEXT NN, title TEXT NN, "
     "status TEXT NN ='active', trust TEXT NN ='medium', severity TEXT, discovered_at TEXT NN, "
     "last_verified_at TEXT NN, file_path TEXT NN, body_hash TEXT NN"},
    {"recall_note_paths", "note_id INTEGER NN PK1, source_path TEXT NN PK2"},
    {"recall_note_commits",
     "note_id INTEGER NN PK1, commit_hash TEXT NN PK2, role TEXT NN PK3, occurred_at TEXT NN"},
    {"recall_note_links",
     "src_note_id INTEGER NN PK1, dst_note_id INTEGER, dst_text TEXT NN PK2, is_meta INTEGER NN =0"},
    {"recall_note_tags", "note_id INTEGER NN PK1, tag TEXT NN PK2"},
    {"recall_notes_fts", "title, body"},
    {"recall_enrichments",
     "id INTEGER PK1, project_path TEXT NN, session_id TEXT, occurred_at TEXT NN, user_prompt_summary TEXT, "
     "notes_injected TEXT NN, brief_tokens INTEGER, model_used TEXT, cost_usd REAL"},
    {"recall_harvests",
     "id INTEGER PK1, project_path TEXT NN, session_id TEXT, commit_hash TEXT, occurred_at TEXT NN, "
     "note_id INTEGER, fidelity_status TEXT, flagged_tokens TEXT, model_used TEXT, cost_usd REAL"},
    {"recall_misses",
     "id INTEGER PK1, project_path TEXT NN, occurred_at TEXT NN, source_path TEXT NN, has_note INTEGER NN, "
     "processed_at TEXT"},
    // Remote access and loop metrics.
    {"private_links",
     "id TEXT PK1, account_id TEXT NN ='', device_id TEXT NN, device_name TEXT NN ='', "
     "device_platform TEXT NN ='', device_fingerprint TEXT NN ='', privilege_tier TEXT NN ='safe', "
     "status TEXT NN ='active', created_at INTEGER NN, suspended_at INTEGER, revoked_at INTEGER, "
     "last_connected_at INTEGER"},
    {"remote_audit_events",
     "id TEXT PK1, device_id TEXT NN, project_id TEXT, session_id TEXT, capability TEXT NN, result TEXT NN, "
     "risk TEXT NN ='safe', detail TEXT, created_at INTEGER NN"},
    {"remote_idempotency",
     "link_id TEXT NN PK1, command_id TEXT NN PK2, outcome_json TEXT NN, created_at INTEGER NN"},
    {"loop_events",
     "id TEXT PK1, event TEXT NN, recorded_at TEXT NN, project_id_hash TEXT, shell TEXT, duration_s INTEGER, "
     "week TEXT, kind TEXT"},
    // Monitoring.
    {"monitor_configs",
     "project_path TEXT PK1, enabled INTEGER NN =1, git_repo_url TEXT NN ='', report_branch TEXT NN ='', "
     "triage_provider TEXT NN ='', triage_model TEXT NN ='', investigate_agent_id TEXT NN ='claude_code', "
     "investigate_model TEXT NN ='', investigate_effort TEXT NN ='', schedule_time TEXT NN ='03:00', "
     "auto_investigate INTEGER NN =0, created_at INTEGER NN, updated_at INTEGER NN"},
    {"monitor_sources",
     "id TEXT PK1, project_path TEXT NN, environment TEXT NN ='prod', source_type TEXT NN, label TEXT NN ='', "
     "config_json TEXT NN ='{}', secret_ref TEXT NN ='', env_url TEXT NN ='', enabled INTEGER NN =1, "
     "error_patterns TEXT NN ='[]', created_at INTEGER NN, updated_at INTEGER NN"},
    {"monitor_watermarks",
     "source_id TEXT NN PK1, item_key TEXT NN ='' PK2, byte_offset INTEGER NN =0, last_ts TEXT NN ='', "
     "updated_at INTEGER NN, file_device INTEGER, file_inode INTEGER"},
    {"monitor_findings",
     "id TEXT PK1, project_path TEXT NN, source_id TEXT NN, environment TEXT NN ='prod', fingerprint TEXT NN, "
     "severity TEXT NN ='error', title TEXT NN, sample TEXT NN ='', occurrences INTEGER NN =1, "
     "first_seen INTEGER NN, last_seen INTEGER NN, status TEXT NN ='new', diagnosis TEXT NN ='', "
     "session_id TEXT NN ='', fix_branch TEXT NN ='', regressed_count INTEGER NN =0, created_at INTEGER NN, "
     "updated_at INTEGER NN"},
    {"monitor_runs",
     "id TEXT PK1, project_path TEXT NN, trigger TEXT NN ='scheduled', status TEXT NN ='running', "
     "started_at INTEGER NN, finished_at INTEGER, sources_total INTEGER NN =0, sources_failed INTEGER NN =0, "
     "events_scanned INTEGER NN =0, findings_new INTEGER NN =0, findings_updated INTEGER NN =0, "
     "error TEXT NN ='', report TEXT NN =''"},
    {"monitor_source_health",
     "id TEXT PK1, run_id TEXT NN, source_id TEXT NN, checked_at INTEGER NN, ok INTEGER NN =1, "
     "message TEXT NN ='', events INTEGER NN =0, latency_ms INTEGER NN =0"},
    {"monitor_telemetry_spans",
     "trace_id TEXT NN PK1, span_id TEXT NN PK2, parent_span_id TEXT NN ='', project_path TEXT NN, "
     "service_name TEXT NN, operation_name TEXT NN, span_kind TEXT NN ='internal', environment TEXT NN ='dev', "
     "started_at INTEGER NN, finished_at INTEGER NN, duration_ms INTEGER NN =0, status_code TEXT NN ='unset', "
     "http_status INTEGER NN =0, attributes_json TEXT NN ='{}', created_at INTEGER NN"},
};

// Indexes: table, key columns ("col" or "col DESC"), unique, partial predicate.
struct IndexShape {
    // Index names share one namespace per SQLite database, so the name alone finds the index and
    // the table can be checked as a result. The name must not contain "where", because the
    // predicate is found by searching the CREATE text for its first occurrence.
    std::string_view name;
    // Checked against tbl_name, and also used to ask for the table's index list, where the unique
    // and partial flags are found.
    std::string_view table;
    // Key columns in index order, joined by a comma and a space, with " DESC" after a descending
    // one. Order is part of the check because it decides which queries can use the index: "run_id,
    // slot" serves a lookup by run_id, but not an efficient one by slot alone.
    std::string_view columns;
    // Tells an index that enforces a rule from one that merely speeds up lookups. Together with a
    // predicate it limits the rule to some rows, as with one active handover per source session
    // while finished ones may repeat.
    bool unique;
    // The text after WHERE, or empty for an index over the full table. Letter case and whitespace
    // are ignored in the comparison, but nothing else is: an IN list in another order, or added
    // parentheses, counts as a difference even if the meaning is the same.
    std::string_view where;
};

// The indexes made by an explicit CREATE INDEX. Those that SQLite creates for PRIMARY KEY and
// UNIQUE clauses inside a table have no SQL text and are left out on both sides. Most unique
// entries carry a predicate and so bind only live rows: idx_loop_runs_one_active_per_session
// covers statuses from queued to waiting_quota, so a completed run and a queued one can share a
// session, but a running and a paused one cannot. idx_monitor_findings_fp has no predicate and
// covers every finding of a project, whatever its status.
constexpr IndexShape kIndexes[] = {
    {"idx_sessions_agent_id", "sessions", "agent_id", false, ""},
    {"idx_session_messages_session", "session_messages", "session_id", false, ""},
    {"idx_changelog_captures_session_state", "changelog_captures", "session_id, state, created_at", false, ""},
    {"idx_api_logs_feature_time", "api_logs", "feature, timestamp DESC", false, ""},
    {"idx_api_logs_unpriced", "api_logs", "model", false, "cost_usd_known = 0"},
    {"idx_account_usage_windows_agent", "account_usage_windows", "agent_id", false, ""},
    {"idx_team_runs_project", "team_runs", "project_path", false, ""},
    {"idx_team_runs_lead", "team_runs", "lead_session_id", false, ""},
    {"idx_team_runs_status", "team_runs", "status", false, ""},
    {"idx_team_members_run", "team_members", "run_id, slot", false, ""},
    {"idx_team_members_session", "team_members", "session_id", false, ""},
    {"idx_team_tasks_run", "team_tasks", "run_id, wave_index", false, ""},
    {"idx_team_claims_run", "team_claims", "run_id, status", false, ""},
    {"idx_team_claims_task", "team_claims", "task_id", false, ""},
    {"idx_team_events_run", "team_events", "run_id, ts", false, ""},
    {"idx_team_usage_run", "team_usage_ledger", "run_id, updated_at", false, ""},
    {"idx_team_verification_run", "team_verification_cache", "run_id, wave, updated_at", false, ""},
    {"idx_team_write_leases_run", "team_write_leases", "run_id, base_generation, state", false, ""},
    {"idx_team_turn_run_started", "team_turn_ledger", "run_id, started_at, id", false, ""},
    {"idx_team_turn_task", "team_turn_ledger", "run_id, task_id, assignment_generation", false, ""},
    {"idx_team_turn_one_active_provider", "team_turn_ledger", "run_id, session_id, provider_turn_id", true,
     "status = 'active'"},
    {"idx_team_verification_jobs_owner", "team_verification_jobs", "owner_run_id, owner_wave, state", false, ""},
    {"idx_team_economic_benchmark_workload", "team_economic_benchmarks",
     "workload_fingerprint, workload_shape, created_at", false, ""},
    {"idx_orchestration_definitions_project", "orchestration_definitions", "project_path, updated_at DESC", false,
     ""},
    {"idx_orchestration_runs_project_time", "orchestration_runs", "project_path, created_at DESC", false, ""},
    {"idx_orchestration_runs_status", "orchestration_runs", "status, updated_at DESC", false, ""},
    {"idx_orchestration_runs_one_active_project", "orchestration_runs", "project_key", true,
     "status NOT IN ('succeeded', 'failed', 'cancelled')"},
    {"idx_orchestration_steps_run_status", "orchestration_step_attempts", "run_id, status, node_id, attempt DESC",
     false, ""},
    {"idx_orchestration_steps_session", "orchestration_step_attempts", "session_id", false,
     "session_id IS NOT NULL"},
    {"idx_orchestration_managed_sessions_owner", "orchestration_managed_sessions", "run_id, step_id, attempt", false,
     ""},
    {"idx_orchestration_managed_sessions_one_active_purpose", "orchestration_managed_sessions",
     "run_id, step_id, attempt, purpose", true, "settled_at IS NULL"},
    {"idx_orchestration_events_step", "orchestration_events", "run_id, step_id, seq", false, ""},
    {"idx_orchestration_merge_operations_run_status", "orchestration_merge_operations", "run_id, status, created_at",
     false, ""},
    {"idx_orchestration_artifacts_run_step", "orchestration_artifacts", "run_id, step_id, created_at", false, ""},
    {"idx_orchestration_approvals_run_status", "orchestration_approvals", "run_id, status, requested_at", false, ""},
    {"idx_orchestration_approvals_step_attempt", "orchestration_approvals", "run_id, step_id, attempt, status", false,
     ""},
    {"idx_orchestration_approvals_binding", "orchestration_approvals",
     "run_id, step_id, attempt, kind, binding_key, request_hash", true,
     "binding_key IS NOT NULL AND request_hash IS NOT NULL"},
    {"idx_orchestration_command_executions_run_status", "orchestration_command_executions",
     "run_id, status, created_at", false, ""},
    {"idx_orchestration_review_executions_run_status", "orchestration_review_executions",
     "run_id, status, created_at", false, ""},
    {"idx_orchestration_review_executions_session", "orchestration_review_executions", "session_id", false, ""},
    {"idx_handover_lineage_source", "handover_lineage", "source_session_id", false, ""},
    {"idx_handover_runs_active_source", "handover_runs", "source_session_id", true, "status = 'active'"},
    {"idx_handover_runs_active_workspace", "handover_runs", "source_workspace_key", true, "status = 'active'"},
    {"idx_handover_runs_active", "handover_runs", "status, updated_at", false, ""},
    {"idx_handover_runs_released_source", "handover_runs_released", "source_session_id", false, ""},
    {"idx_merge_handover_runs_active_source", "merge_handover_runs", "source_session_id", true, "status = 'active'"},
    {"idx_merge_handover_runs_active_worktree", "merge_handover_runs", "source_worktree_key", true,
     "status = 'active'"},
    {"idx_merge_handover_runs_active_branch", "merge_handover_runs", "project_path_key, source_branch", true,
     "status = 'active'"},
    {"idx_merge_handover_runs_active", "merge_handover_runs", "status, updated_at", false, ""},
    {"idx_merge_integration_runs_active_session", "merge_integration_runs", "current_session_id", true,
     "status = 'active'"},
    {"idx_merge_integration_runs_active_worktree", "merge_integration_runs", "source_worktree_key", true,
     "status = 'active'"},
    {"idx_merge_integration_runs_active_branch", "merge_integration_runs", "project_path_key, source_branch", true,
     "status = 'active'"},
    {"idx_merge_integration_runs_status_updated", "merge_integration_runs", "status, updated_at, run_id", false, ""},
    {"idx_merge_integration_force_releases_run", "merge_integration_force_releases", "run_id, archive_id", false, ""},
    {"idx_merge_integration_runs_quarantine_run", "merge_integration_runs_quarantine", "run_id, quarantine_id", false,
     ""},
    {"idx_git_operation_records_project_time", "git_operation_records", "project_path, created_at DESC", false, ""},
    {"idx_git_operation_records_repository_time", "git_operation_records", "repository_path, created_at DESC", false,
     ""},
    {"idx_task_plans_project", "task_plans", "project_path", false, ""},
    {"idx_task_plans_status", "task_plans", "status", false, ""},
    {"idx_project_tasks_project", "project_tasks", "project_path", false, ""},
    {"idx_shared_task_boards_visible", "shared_task_boards", "state, updated_at DESC", false, ""},
    {"idx_task_sync_outbox_flush", "task_sync_outbox", "shared_project_id, state, created_at", false, ""},
    {"idx_task_sync_inbox_apply", "task_sync_inbox", "shared_project_id, state, server_sequence", false, ""},
    {"idx_impl_guides_project", "implementation_guides", "project_path", false, ""},
    {"idx_super_bro_obs_project", "super_bro_observations", "project_path", false, ""},
    {"idx_self_drive_runs_updated", "self_drive_runs", "updated_at", false, ""},
    {"idx_loop_runs_project_updated", "loop_runs", "project_path, updated_at DESC", false, ""},
    {"idx_loop_runs_session_status", "loop_runs", "session_id, status", false, ""},
    {"idx_loop_runs_one_active_per_session", "loop_runs", "session_id", true,
     "status IN ('queued', 'running', 'pausing', 'paused', 'waiting_quota')"},
    {"idx_preflight_capabilities_project", "preflight_capabilities", "project_id", false, ""},
    {"idx_voz_runs_project", "voz_runs", "project_path", false, ""},
    {"idx_voz_runs_created", "voz_runs", "created_at", false, ""},
    {"idx_voz_events_run", "voz_events", "run_id, ts", false, ""},
    {"idx_voz_snapshots_run", "voz_analyst_snapshots", "run_id, ts", false, ""},
    {"idx_bp_runs_project", "browser_proof_runs", "project_path, started_at", false, ""},
    {"idx_bp_findings_project", "browser_proof_findings", "project_path, severity, status", false, ""},
    {"idx_scheduled_jobs_project", "scheduled_jobs", "project_path", false, ""},
    {"idx_scheduled_jobs_due", "scheduled_jobs", "enabled, next_run_at", false, ""},
    {"idx_scheduled_job_runs_job", "scheduled_job_runs", "job_id", false, ""},
    {"idx_scheduled_job_runs_started", "scheduled_job_runs", "started_at", false, ""},
    {"idx_recall_notes_vault", "recall_notes", "vault_id", false, ""},
    {"idx_recall_notes_type", "recall_notes", "type", false, ""},
    {"idx_recall_note_paths_path", "recall_note_paths", "source_path", false, ""},
    {"idx_recall_note_links_dst", "recall_note_links", "dst_note_id", false, ""},
    {"idx_recall_note_tags_tag", "recall_note_tags", "tag", false, ""},
    {"idx_recall_enrichments_project", "recall_enrichments", "project_path", false, ""},
    {"idx_recall_harvests_project", "recall_harvests", "project_path", false, ""},
    {"idx_recall_harvests_commit", "recall_harvests", "commit_hash", false, ""},
    {"idx_recall_misses_project", "recall_misses", "project_path", false, ""},
    {"idx_private_links_status", "private_links", "status, created_at DESC", false, ""},
    {"idx_remote_audit_device_time", "remote_audit_events", "device_id, created_at DESC", false, ""},
    {"idx_remote_audit_time", "remote_audit_events", "created_at DESC", false, ""},
    {"idx_remote_idempotency_time", "remote_idempotency", "created_at", false, ""},
    {"idx_loop_events_recorded", "loop_events", "recorded_at", false, ""},
    {"idx_loop_events_hash_event", "loop_events", "project_id_hash, event, recorded_at", false, ""},
    {"idx_monitor_sources_project", "monitor_sources", "project_path", false, ""},
    {"idx_monitor_findings_fp", "monitor_findings", "project_path, fingerprint", true, ""},
    {"idx_monitor_findings_status", "monitor_findings", "project_path, status", false, ""},
    {"idx_monitor_findings_last_seen", "monitor_findings", "last_seen", false, ""},
    {"idx_monitor_runs_project", "monitor_runs", "project_path, started_at", false, ""},
    {"idx_monitor_source_health_source", "monitor_source_health", "source_id, checked_at", false, ""},
    {"idx_monitor_telemetry_project_time", "monitor_telemetry_spans", "project_path, started_at", false, ""},
    {"idx_monitor_telemetry_trace", "monitor_telemetry_spans", "trace_id, parent_span_id", false, ""},
};

// Foreign keys: "table.from -> parent(to) ON DELETE action".
constexpr std::string_view kForeignKeys[] = {
    "changelog_captures.entry_id -> changelog_entries(id) ON DELETE CASCADE",
    "changelog_captures.session_id -> sessions(id) ON DELETE CASCADE",
    "changelog_entries.session_id -> sessions(id) ON DELETE CASCADE",
    "session_digests.session_id -> sessions(id) ON DELETE CASCADE",
    "session_messages.session_id -> sessions(id) ON DELETE CASCADE",
    "session_settings.session_id -> sessions(id) ON DELETE CASCADE",
    "terminal_instances.session_id -> sessions(id) ON DELETE CASCADE",
    "team_members.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_tasks.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_claims.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_events.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_usage_ledger.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_verification_cache.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_run_control.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_write_leases.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_turn_ledger.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_runtime_metrics.run_id -> team_runs(id) ON DELETE CASCADE",
    "team_economic_state.run_id -> team_runs(id) ON DELETE CASCADE",
    "orchestration_runs.definition_id -> orchestration_definitions(id) ON DELETE SET NULL",
    "orchestration_start_requests.run_id -> orchestration_runs(id) ON DELETE CASCADE",
    "orchestration_step_attempts.run_id -> orchestration_runs(id) ON DELETE CASCADE",
    "orchestration_events.run_id -> orchestration_runs(id) ON DELETE CASCADE",
    "orchestration_merge_operations.run_id,step_id,attempt -> orchestration_step_attempts(run_id,node_id,attempt) "
    "ON DELETE CASCADE",
    "orchestration_artifacts.run_id -> orchestration_runs(id) ON DELETE CASCADE",
    "orchestration_approvals.run_id -> orchestration_runs(id) ON DELETE CASCADE",
    "orchestration_command_executions.approval_id -> orchestration_approvals(id) ON DELETE CASCADE",
    "orchestration_command_executions.run_id,step_id,attempt -> orchestration_step_attempts(run_id,node_id,attempt) "
    "ON DELETE CASCADE",
    "orchestration_review_executions.run_id,step_id,attempt -> orchestration_step_attempts(run_id,node_id,attempt) "
    "ON DELETE CASCADE",
    "orchestration_agent_terminal_attestations.run_id,step_id,attempt -> "
    "orchestration_step_attempts(run_id,node_id,attempt) ON DELETE CASCADE",
    "voz_events.run_id -> voz_runs(id) ON DELETE CASCADE",
    "voz_analyst_snapshots.run_id -> voz_runs(id) ON DELETE CASCADE",
    "recall_notes.vault_id -> recall_vaults(id) ON DELETE CASCADE",
    "recall_note_paths.note_id -> recall_notes(id) ON DELETE CASCADE",
    "recall_note_commits.note_id -> recall_notes(id) ON DELETE CASCADE",
    "recall_note_links.src_note_id -> recall_notes(id) ON DELETE CASCADE",
    "recall_note_tags.note_id -> recall_notes(id) ON DELETE CASCADE",
    "recall_harvests.note_id -> recall_notes(id) ON DELETE SET NULL",
};

// Brings SQL text into a form in which layout and keyword case no longer matter, so the schema's
// CREATE text can be compared with a shorter expected string. Whitespace is dropped and not
// collapsed, also inside quoted literals: "USING fts5 (" becomes "usingfts5(", and 'unicode61
// remove_diacritics 2' becomes 'unicode61remove_diacritics2'. Both sides of a comparison must be
// in this form, either by calling squash or by writing the literal that way. Words run together in
// the result, so it suits comparison and searching but is no longer valid SQL.
std::string squash(std::string_view text) {
    std::string out;
    // Works byte by byte. The cast to unsigned char is needed because std::isspace has undefined
    // behaviour for negative values, which a plain char can hold.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    // Empty input, or input of whitespace alone, gives an empty string.
    return out;
}

// Takes the first and last character away without looking at them, so it is meant for text values
// alone: 'sessions' with its quotes becomes sessions, but a bare 42 would come back empty. Strings
// shorter than two characters are returned unchanged. A row with several columns has to be split
// at its bars first, or just the outermost quotes go.
std::string strip_quotes(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

// Gives the three tests a path in a directory of their own. GoogleTest builds a new fixture object
// for each test, so each one creates its own database file and none depends on another having run.
struct SchemaGolden : ::testing::Test {
    // Must stay above path: members are initialised in the order they are declared, and path is
    // built from this one. It also has to live as long as the test uses the file.
    test::TempDir dir;
    // Only a name at this point; the file comes into being when a test calls open_database().
    std::filesystem::path path = dir / "ravelthorn.db";
};

// Checks the tables in two directions. The loop over kTables compares the columns of each expected
// table, and the comparison of name sets then finds tables that are in the file but not in the
// list. The rest looks at things that names and columns cannot show: views, the tokenizer of the
// full-text table and the triggers.
TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedTables) {
    // Opening the file this way is what creates the schema. The returned handle is a temporary
    // that nobody keeps, so the test gives up its hold on the database here, and what follows
    // reads the schema as stored in the file.
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);

    // A set, so the names come out sorted and can be compared with the actual ones whatever the
    // order of kTables.
    std::set<std::string> expected;
    for (auto const& t : kTables) {
        // The strings compared below do not contain the table name, so without this a failure
        // would not say which table differs.
        SCOPED_TRACE(t.table);
        // Filled in the same loop as the column check, so a name cannot be expected without its
        // columns being compared.
        expected.emplace(t.table);
        // EXPECT lets the loop go on, so one run reports every table whose columns differ. A
        // column that was added, dropped, moved or given another default shows up as a difference
        // between two long strings.
        EXPECT_EQ(column_shape(conn, std::string(t.table)), t.columns);
    }
    // Collected from the file itself and not from kTables, which is how a table that nobody listed
    // gets noticed.
    std::set<std::string> actual;
    // Two groups are filtered out: SQLite's own tables, such as sqlite_sequence, and the shadow
    // tables FTS5 makes to store its index, whose names start with recall_notes_fts_. In LIKE the
    // underscore stands for exactly one character, so the second pattern needs at least one more
    // character after recall_notes_fts, and the virtual table itself stays in the result.
    for (auto const& r : rows(conn,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "AND name NOT LIKE 'recall_notes_fts_%'"))
        actual.insert(strip_quotes(r));
    // Equality covers both a missing and an extra table, and the failure message prints both sets.
    EXPECT_EQ(actual, expected);
    // A fixed number beside the set comparison: it fails even when the schema and kTables change
    // together, so adding or dropping a table has to be confirmed here as well. recall_notes_fts
    // counts towards the 86, its shadow tables do not.
    EXPECT_EQ(actual.size(), 86u);
    // Views are stored in sqlite_master under another type, so the table query above would not
    // show one.
    EXPECT_TRUE(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'view'").empty());
    // The full-text index is an FTS5 table that ignores diacritics.
    auto fts = squash(test::scalar(path, "SELECT sql FROM sqlite_master WHERE name = 'recall_notes_fts'"));
    // column_shape() gives "title, body" for this table, which says nothing about the module
    // behind it, so the CREATE text is searched instead. The opening parenthesis is included so
    // that the module name has to end there.
    EXPECT_NE(fts.find("usingfts5("), std::string::npos) << fts;
    EXPECT_NE(fts.find("tokenize='unicode61remove_diacritics2'"), std::string::npos) << fts;
    // The two project-key triggers are the only triggers.
    EXPECT_EQ(rows(conn, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{
                  "'trg_orchestration_runs_active_project_key_insert'|'orchestration_runs'",
                  "'trg_orchestration_runs_active_project_key_update'|'orchestration_runs'",
              }));
}

TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedIndexes) {
    // Creates the file and drops the handle at once, as in the table test; each fixture starts
    // without a file.
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);

    // Gathers the names while the loop checks the details; it is compared at the end with what the
    // file holds.
    std::set<std::string> expected;
    for (auto const& ix : kIndexes) {
        // The column and flag strings do not name the index, so the trace has to.
        SCOPED_TRACE(ix.name);
        expected.emplace(ix.name);
        // An std::string copy, because the SQL below is put together with + and a string_view
        // cannot be added to a literal. The name is pasted between single quotes unescaped, so it
        // must not contain one.
        auto name = std::string(ix.name);
        // Yields one row of two text columns, the table and the CREATE text, for example
        // 'api_logs'|'CREATE INDEX ...'. Both halves are used: the first just below, the second
        // for the predicate.
        auto owner = rows(conn, "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
        // Must be an ASSERT, as owner[0] is read next. An expected index that does not exist ends
        // the test at this point, so the ones after it go unchecked in that run.
        ASSERT_EQ(owner.size(), 1u);
        // Everything before the first bar is the table column, still quoted, so the expected name
        // gets quotes too. Bars inside the SQL text do no harm, since they come later in the row.
        EXPECT_EQ(owner[0].substr(0, owner[0].find('|')), "'" + std::string(ix.table) + "'");
        // Rebuilt in the notation of IndexShape::columns, so that one string comparison covers the
        // names, their order and the direction.
        std::string columns;
        // index_xinfo is used because it reports the sort direction, which index_info does not. It
        // also lists the columns SQLite appends to find the table row, and key = 1 leaves those
        // out. seqno is the place within the index, so sorting by it gives the key order. desc
        // needs its double quotes because it is an SQL keyword.
        for (auto const& c : rows(conn, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name +
                                            "') WHERE key = 1 ORDER BY seqno")) {
            // A row looks like 'timestamp'|1: the quoted column name, a bar and the direction
            // flag.
            auto bar = c.find('|');
            // Adds the separator before each column except the first. The flag is an integer and
            // so comes without quotes, which is why it is compared with a bare 1. For
            // idx_api_logs_feature_time the rows 'feature'|0 and 'timestamp'|1 give "feature,
            // timestamp DESC". The name is stripped of its quotes only after the cut at the bar.
            columns += (columns.empty() ? "" : ", ") + strip_quotes(c.substr(0, bar)) +
                       (c.substr(bar + 1) == "1" ? " DESC" : "");
        }
        // A failure here does not stop the loop, so the flags and the predicate of the same index
        // are still reported.
        EXPECT_EQ(columns, ix.columns);
        auto list = rows(conn, "SELECT \"unique\", partial FROM pragma_index_list('" + std::string(ix.table) +
                                   "') WHERE name = '" + name + "'");
        // Guards the access to list[0]. It ends the test when the index is not on the table that
        // the entry names.
        ASSERT_EQ(list.size(), 1u);
        // Both flags are checked at once as a string of two integers.
        // idx_loop_runs_one_active_per_session must give 1|1, idx_monitor_findings_fp 1|0,
        // idx_api_logs_unpriced 0|1 and an ordinary index 0|0. The partial flag is derived from
        // where, so an index that has a predicate in the file but none in the list is caught here,
        // before any text is compared.
        EXPECT_EQ(list[0], fmt::format("{}|{}", ix.unique ? 1 : 0, ix.where.empty() ? 0 : 1));
        // An empty predicate needs no further look, as the flag above has already shown that the
        // index is not partial.
        if (!ix.where.empty()) {
            // Squashes the whole row, table name and quotes included, so the text ends in the
            // quote that closes the SQL value.
            auto sql = squash(owner[0]);
            // Takes what follows the first "where"; 5 is the length of that word. For
            // idx_api_logs_unpriced the squashed text ends in wherecost_usd_known=0' and this
            // leaves cost_usd_known=0' with the closing quote still on it.
            auto where = sql.substr(sql.find("where") + 5);
            where.pop_back();  // the quote around the value
            // The expected text is squashed the same way, so kIndexes can keep readable spacing
            // and capitals. What remains must agree character by character.
            EXPECT_EQ(where, squash(ix.where));
        }
    }
    // As in the table test, this is read from the file so that an index missing from kIndexes
    // comes to light.
    std::set<std::string> actual;
    // SQLite stores a null sql for the indexes it creates itself to back PRIMARY KEY and UNIQUE
    // clauses. The condition drops these, so such a clause in a table definition does not call for
    // an entry in kIndexes.
    for (auto const& r : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
        actual.insert(strip_quotes(r));
    // Missing indexes have already ended the test in the loop, so a difference here means an index
    // in the file that the list does not have.
    EXPECT_EQ(actual, expected);
}

// Turns every foreign key of the listed tables into the one-line notation of kForeignKeys and
// compares the two sorted lists. Tables without a key add nothing, and that is checked as well: a
// key added to codex_compaction_failed or orchestration_managed_sessions, whose rows are meant to
// outlive their parents, would appear as an extra line. The string holds the child columns, the
// parent with its columns and the delete action.
TEST_F(SchemaGolden, NewFileHasExactlyTheExpectedForeignKeys) {
    // Builds the schema in this test's own file; the handle is not needed afterwards.
    ASSERT_TRUE(test::open_database(path));
    auto conn = test::raw_connection(path);
    // A vector and not a set, so that the same key declared twice shows up as two entries and does
    // not pass as one.
    std::vector<std::string> actual;
    for (auto const& t : kTables) {
        auto fks = rows(conn,
                        "SELECT group_concat(\"from\", ','), \"table\", group_concat(\"to\", ','), on_delete "
                        "FROM (SELECT * FROM pragma_foreign_key_list('" + std::string(t.table) +
                            "') ORDER BY id, seq) GROUP BY id");
        // Each row has four quoted columns, such as 'run_id'|'voz_runs'|'id'|'CASCADE', which are
        // taken apart below.
        for (auto const& fk : fks) {
            // Receives the columns in the order of the SELECT: child columns, parent table, parent
            // columns, delete action.
            std::vector<std::string> f;
            // Index of the first character of the column being cut out; it moves on past each bar.
            std::size_t start = 0;
            // Has no condition of its own, because the last column has no bar after it and must
            // still be stored before the loop ends. Splitting at every bar relies on table and
            // column names that contain none. The commas inside a composite key are not split, so
            // it stays one field.
            for (;;) {
                // Finds the end of the current column, or npos for the last one.
                auto bar = fk.find('|', start);
                // With bar at npos the length is far larger than what is left, and substr then
                // stops at the end of the string, so the last column needs no special case.
                f.push_back(strip_quotes(fk.substr(start, bar - start)));
                // Comes after the push, so the final column is kept, and before the next line,
                // which would otherwise move start by npos plus one.
                if (bar == std::string::npos) break;
                // Skips the bar itself, so the next column starts at its opening quote.
                start = bar + 1;
            }
            // Must reproduce the notation of kForeignKeys exactly, spaces included. The key
            // 'run_id'|'voz_runs'|'id'|'CASCADE' of voz_events becomes "voz_events.run_id ->
            // voz_runs(id) ON DELETE CASCADE".
            actual.push_back(fmt::format("{}.{} -> {}({}) ON DELETE {}", t.table, f[0], f[1], f[2], f[3]));
        }
    }
    // The actual list follows kTables and SQLite's own key numbering, neither of which is the
    // order of kForeignKeys, so both lists are sorted before the comparison.
    std::sort(actual.begin(), actual.end());
    // Copies the string_view constants into strings: the array is constexpr and cannot be sorted
    // in place, and both sides need the same element type to be compared.
    std::vector<std::string> expected(std::begin(kForeignKeys), std::end(kForeignKeys));
    // Allows kForeignKeys to stay grouped by parent table, with new entries put wherever they read
    // best.
    std::sort(expected.begin(), expected.end());
    // Compares all keys in one go, so a failure shows the two full lists; each line begins with
    // its table, which is why no trace is set in the loop.
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace ravel
