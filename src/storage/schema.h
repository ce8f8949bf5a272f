// The schema of the main database, one group of functions per table family.
// Each function runs the statements of one step (or part of a step) of the
// opening sequence in database_open.cpp, which fixes their order. Internal to
// the storage module.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/migrator.h"

namespace ravel::storage::schema {

// Sessions, messages and digests.
std::string_view session_base_tables_sql();
Result<void> add_session_columns(Migrator& m);
Result<void> add_session_activity_columns(Migrator& m);
Result<void> create_session_digests(Migrator& m);
Result<void> create_session_messages(Migrator& m);
Result<void> add_session_reasoning_effort(Migrator& m);
Result<void> add_session_team_columns(Migrator& m);

// Changelog, API log and usage windows.
std::string_view changelog_entries_base_sql();
Result<void> add_changelog_columns(Migrator& m);
Result<void> create_changelog_captures(Migrator& m);
Result<void> create_api_logs(Migrator& m);
Result<void> add_missing_api_log_columns(Migrator& m);
Result<void> backfill_api_log_correlation(Migrator& m);
Result<void> remove_api_log_foreign_key(Migrator& m);
Result<void> migrate_account_usage_windows(Migrator& m);
std::string_view usage_windows_sql();

// Project tasks, task plans, shared boards and the task-sync journal.
Result<void> create_task_plans_first_shape(Migrator& m);
Result<void> migrate_task_plans_v2(Migrator& m);
Result<void> create_project_tasks(Migrator& m);
/// The CREATE TABLE statement of the outbox (inbox) under the given name,
/// which may start with "IF NOT EXISTS".
std::string task_sync_outbox_sql(std::string_view table);
std::string task_sync_inbox_sql(std::string_view table);
Result<void> create_shared_boards_and_journal(Migrator& m);
Result<void> create_task_sync_state_tables(Migrator& m);
Result<void> drop_retired_task_sync_journal(Migrator& m);
Result<void> drop_planning_messages(Migrator& m);

// Handover, merge handover, merge integration and git operations.
Result<void> migrate_handover_lineage(Migrator& m);
Result<void> create_handover_runs(Migrator& m);
Result<void> add_handover_run_columns(Migrator& m);
Result<void> seed_handover_workspace_keys(Migrator& m);
/// The three guarded rebuilds of handover_runs (completion rule, verified
/// phase, Grok provider), in this order.
Result<void> widen_handover_runs(Migrator& m);
Result<void> create_handover_release_archive(Migrator& m);
Result<void> enforce_handover_ownership_indexes(Migrator& m);
Result<void> migrate_merge_handover_runs(Migrator& m);
Result<void> create_merge_integration_tables(Migrator& m);
Result<void> migrate_git_operation_records(Migrator& m);

// Feature tables.
Result<void> create_guide_and_mode_tables(Migrator& m);
Result<void> create_loop_runs(Migrator& m);
Result<void> create_preflight_and_voz_tables(Migrator& m);
Result<void> create_browser_proof_and_scheduling_tables(Migrator& m);
Result<void> migrate_scheduled_jobs(Migrator& m);

// Agent teams.
Result<void> create_team_base_tables(Migrator& m);
Result<void> migrate_team_safety_tables(Migrator& m);

// Monitoring.
Result<void> create_monitor_tables(Migrator& m);

// Orchestration.
Result<void> create_orchestration_tables(Migrator& m);
Result<void> add_review_dispatch_column(Migrator& m);
Result<void> add_review_snapshot_column(Migrator& m);
Result<void> add_terminal_attestation_columns(Migrator& m);
Result<void> add_step_usage_columns(Migrator& m);
Result<void> recover_steps_without_budget_admission(Migrator& m);
Result<void> add_approval_binding_columns(Migrator& m);
Result<void> index_approval_bindings(Migrator& m);
Result<void> add_run_project_key_column(Migrator& m);

// Recall index, remote access and loop metrics.
Result<void> create_recall_tables(Migrator& m);
Result<void> create_remote_tables(Migrator& m);
Result<void> create_loop_events(Migrator& m);

}  // namespace ravel::storage::schema
