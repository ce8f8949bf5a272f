"""The places that write a file or folder by its path on purpose, read by
scripts/writes-by-path.py (its docstring says what a writer by path is).

BY_DESIGN: file -> {function -> (what it writes, the kinds of writer it may
call there, why)}. A function is named as its definition names it, with the
class it is a member of ("Connection::open"); a kind is a writer as the
check names it ("open", "std::filesystem::remove", "atomic_write_file") or a
helper of HELPERS. A finding of another kind in a listed function, or in a
function of the file that is not listed, is reported.

HELPERS: file -> the functions there that write at whatever path their
caller hands them (named by their namespace, or their class, and name). A
call of one is a writer by path of that name in the calling function, which
must be listed for it in turn.
"""

# What a place that writes by path on purpose writes.
USER = "the user's file"        # a document or file the user asked for, where the user chose
AGENT = "agent configuration"    # the agents' own configuration files the user keeps
PROJECT = "the project's files"  # a project's or a checkout's files, as an editor writes them
GIT = "the repository's git folder"  # a repository's git folder, under git's own locks, in git's own forms
HELD = "held by its own checks"  # an own file or folder that the call itself cannot lead astray

BY_DESIGN = {
    "src/agent_config/claude_md.cpp": {
        "generate_claude_md_in_project": (AGENT, {"open"}, "CLAUDE.md, made only where none stands"),
    },
    "src/agent_config/json_file.cpp": {
        "replace_json_file": (AGENT, {"atomic_write_file"},
                              ".mcp.json, ~/.claude.json and the project's capability file"),
    },
    "src/agent_config/mcp_config.cpp": {
        "delete_mcp_server": (AGENT, {"agent_config::delete_mcp_server_at_path"},
                              "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names "
                              "it"),
        "delete_mcp_server_at_path": (AGENT, {"agent_config::replace_json_file"},
                                      "an agent's MCP configuration at the path its caller names, replaced whole"),
        "rename_mcp_server": (AGENT, {"agent_config::rename_mcp_server_at_path"},
                              "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names "
                              "it"),
        "rename_mcp_server_at_path": (AGENT, {"agent_config::replace_json_file"},
                                      "an agent's MCP configuration at the path its caller names, replaced whole"),
        "save_mcp_server": (AGENT, {"agent_config::save_mcp_server_at_path"},
                            "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names it"),
        "save_mcp_server_at_path": (AGENT, {"agent_config::replace_json_file"},
                                    "an agent's MCP configuration at the path its caller names, replaced whole"),
    },
    "src/agents/acp/process_handle.cpp": {
        "release_session_instructions": (AGENT, {"opencode::cleanup_instructions_file"},
                                         "the session's instructions file in its working folder, removed when the "
                                         "session lets it go"),
    },
    "src/agents/claude_code/hook_scripts.cpp": {
        "cleanup_legacy_hook_config": (AGENT, {"atomic_write_file"},
                                       "the project's .claude/settings.local.json, rid of the hooks an older build "
                                       "left"),
    },
    "src/agents/codex/commands/codex_commands.cpp": {
        "codex_open_config_toml": (AGENT, {"open_cloexec", "std::filesystem::create_directories"},
                                   "Codex's config.toml, made only where none stands"),
    },
    "src/agents/opencode/managed_config.cpp": {
        "cleanup_instructions_file": (AGENT, {"std::filesystem::remove"},
                                      "a session's opencode.json in its working folder"),
        "release_instructions_file": (AGENT, {"opencode::cleanup_instructions_file"},
                                      "the session's instructions file in its working folder, removed when the "
                                      "session lets it go"),
        "write_managed_config": (AGENT, {"atomic_write_file", "opencode::write_instructions_file"},
                                 "a session's opencode.json in its working folder"),
    },
    "src/agents/opencode/managed_files.cpp": {
        "write_instructions_file": (AGENT, {"atomic_write_file", "std::filesystem::create_directories"},
                                    "a session's instructions file in its working folder"),
    },
    "src/app/startup.cpp": {
        "run_holding_the_log": (HELD, {"create_private_directory"}, "makes the data folder itself"),
    },
    "src/app/startup_log.cpp": {
        "install_log_file": (HELD, {"create_private_directory"},
                             "makes the logs folder itself; a log folder that is a link is written through as the "
                             "user set it"),
    },
    "src/attachments/attachments.cpp": {
        "save_clipboard_image_inner": (PROJECT, {"std::filesystem::create_directories"},
                                       "the project's folder the attachment is saved in"),
    },
    "src/documentation/document_operations.cpp": {
        "DocumentationRoot::delete_archived_document": (USER, {"documentation::remove_checked"},
                                                        "an archived document of the documentation workspace, "
                                                        "removed only at the revision the user saw"),
    },
    "src/documentation/filesystem.cpp": {
        "DocumentationRoot::from_workspace": (USER, {"std::filesystem::create_directories"},
                                              "the documentation workspace"),
        "DocumentationRoot::initialize": (USER, {"documentation::atomic_write",
                                                 "std::filesystem::create_directories"},
                                          "the documentation workspace"),
        "DocumentationRoot::resolve_new_document": (USER, {"std::filesystem::create_directories"},
                                                    "the documentation workspace"),
        "atomic_create": (USER, {"documentation::write_flushed_sibling", "link", "unlink"},
                          "the documentation workspace"),
        "atomic_write": (USER, {"documentation::write_flushed_sibling", "rename", "unlink"},
                         "the documentation workspace"),
        "remove_checked": (USER, {"unlink"}, "the documentation workspace"),
        "write_flushed_sibling": (USER, {"open", "std::filesystem::create_directories", "unlink"},
                                  "the documentation workspace"),
    },
    "src/documentation/manifest.cpp": {
        "reconcile_root": (USER, {"documentation::atomic_write"}, "the documentation workspace's catalogue"),
    },
    "src/documentation/write_primitives.cpp": {
        "DocumentationRoot::finish_relocation": (USER, {"documentation::remove_checked"},
                                                 "the documentation workspace's documents"),
        "DocumentationRoot::rollback_written_document": (USER, {"documentation::atomic_write",
                                                                "documentation::remove_checked"},
                                                         "the documentation workspace's documents"),
        "DocumentationRoot::write_frontmatter": (USER, {"documentation::atomic_create",
                                                        "documentation::atomic_write"},
                                                 "the documentation workspace's documents"),
    },
    "src/git/index_snapshot.cpp": {
        "IndexSnapshot::restore": (GIT, {"atomic_write_file", "std::filesystem::remove"},
                                   "the index put back under git's lock"),
    },
    "src/git/owned_lock.cpp": {
        "remove_lock_exactly": (GIT, {"unlink"}, "git's own lock, removed only while it is ours"),
    },
    "src/git/tree_writer.cpp": {
        "write_loose": (GIT, {"link", "mkdir", "open", "unlink"},
                        "loose objects, made exclusively as git makes them"),
    },
    "src/git/worktree_snapshot_derive.cpp": {
        "derive": (HELD, {"snapshot_parts::seed_private_index"}, "fills a private index in its own folder"),
        "tree_of_index": (HELD, {"snapshot_parts::seed_private_index"}, "fills a private index in its own folder"),
    },
    "src/git/worktree_snapshot_index.cpp": {
        "seed_private_index": (HELD, {"open"}, "a private index in its own folder"),
    },
    "src/git/worktree_snapshot_plain.cpp": {
        "snapshot_by_adding": (HELD, {"std::filesystem::remove"}, "removes that private index"),
    },
    "src/git_changes/changes_snapshot.cpp": {
        "tree_of_index_copy": (HELD, {"git_changes::create_exclusive_file", "git_changes::remove_quietly"},
                               "a copy of the index made exclusively in a private folder of its own, removed "
                               "once git has read it"),
    },
    "src/git_changes/commit_staged.cpp": {
        "commit_staged": (GIT, {"git_changes::remove_quietly"},
                          "the verdict file the reviewed-head hooks leave in the repository's git folder"),
        "recover_interrupted_staged_commit": (GIT, {"git_changes::remove_quietly"},
                                              "the verdict file the reviewed-head hooks leave in the repository's "
                                              "git folder"),
    },
    "src/git_changes/discard.cpp": {
        "recover_interrupted_discard": (HELD, {"TemporaryFolder::remove"},
                                        "the folder an interrupted discard named in its intent, removed through "
                                        "its parent without following a link"),
        "remove_confirmed_untracked": (HELD, {"TemporaryFolder::make"},
                                       "a folder made exclusively, 0700, at a fresh temporary name beside the "
                                       "file, named in the write intent and removed through its parent"),
        "restore_reviewed_file": (HELD, {"TemporaryFolder::make"},
                                  "a folder made exclusively, 0700, at a fresh temporary name beside the file, "
                                  "named in the write intent and removed through its parent"),
    },
    "src/git_changes/index_files.cpp": {
        "create_exclusive_file": (GIT, {"open", "unlink"}, "the index and git's files, replaced under git's lock"),
        "remove_quietly": (GIT, {"std::filesystem::remove"},
                           "the index and git's files, replaced under git's lock"),
        "replace_git_file_atomically": (GIT, {"git_changes::replace_through_sibling",
                                              "std::filesystem::create_directories"},
                                        "the index and git's files, replaced under git's lock"),
        "replace_index_atomically": (GIT, {"git_changes::replace_through_sibling"},
                                     "the index and git's files, replaced under git's lock"),
        "replace_through_sibling": (GIT, {"open", "rename", "unlink"},
                                    "the index and git's files, replaced under git's lock"),
    },
    "src/git_changes/index_publication.cpp": {
        "IndexSnapshot::restore": (GIT, {"git_changes::replace_index_atomically", "unlink"},
                                   "the index's lock and its published copy"),
        "hunk_error_after_index_publication": (GIT, {"git_changes::replace_index_atomically", "unlink"},
                                               "the index's lock and its published copy"),
        "prepare_expected_hunk_index": (GIT, {"git_changes::create_exclusive_file",
                                              "git_changes::remove_quietly",
                                              "unlink"},
                                        "the index's lock and its published copy"),
        "publish_expected_index_with": (GIT, {"git_changes::replace_index_atomically"},
                                        "the index's lock and its published copy"),
        "tree_of_index_bytes": (GIT, {"git_changes::create_exclusive_file", "git_changes::remove_quietly"},
                                "the index's lock and its published copy"),
    },
    "src/git_conflict/merge_conclusion.cpp": {
        "FileSnapshot::restore": (GIT, {"git_changes::replace_git_file_atomically",
                                        "git_changes::replace_index_atomically",
                                        "std::filesystem::remove"},
                                  "the merge state put back under git's lock"),
    },
    "src/git_write/merge_state_notes.cpp": {
        "notes_folder": (HELD, {"create_private_directory"}, "makes the data folder itself"),
    },
    "src/handover/branch_move.cpp": {
        "attach_detached_head": (GIT, {"atomic_write_file"}, "HEAD, under its lock"),
    },
    "src/handover/concluded_merge.cpp": {
        "forget_changed_resolutions": (GIT, {"atomic_write_file"},
                                       "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "remove_exact_merge_head": (GIT, {"unlink"},
                                    "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "remove_merge_state": (GIT, {"handover::write_back", "unlink"},
                               "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "restore_exact_merge_head": (GIT, {"handover::write_back"},
                                     "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "restore_merge_state": (GIT, {"handover::write_back"},
                                "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "restore_missing_merge_state": (GIT, {"handover::write_back"},
                                        "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "write_back": (GIT, {"atomic_write_file"},
                       "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
    },
    "src/handover/handover_merge.cpp": {
        "legacy_handover_merge_tree": (HELD, {"std::filesystem::create_directory"},
                                       "a folder in a private 0700 scratch folder"),
    },
    "src/lifecycle/clean_shutdown.cpp": {
        "take_clean_shutdown_marker": (HELD, {"std::filesystem::remove"},
                                       "the marker beside the database, replaced or removed by its name, never "
                                       "written through a link"),
        "write_clean_shutdown_marker": (HELD, {"atomic_write_file"},
                                        "the marker beside the database, replaced or removed by its name, never "
                                        "written through a link"),
    },
    "src/monitoring/telemetry_bootstrap.cpp": {
        "write_bootstrap": (PROJECT, {"monitoring::write_whole", "std::filesystem::create_directories"},
                            "the project's .ravelthorn/telemetry.json the user asked for"),
        "write_whole": (PROJECT, {"atomic_write_file"},
                        "the project's .ravelthorn/telemetry.json the user asked for"),
    },
    "src/orchestration/gates/review_snapshots.cpp": {
        "canonical_review_snapshot_root": (HELD, {"mkdir"},
                                           "the review snapshots' root, refused unless it is a 0700 folder of the "
                                           "user's own; the snapshot's own entry in the repository's git folder "
                                           "removed"),
        "drop_registration": (GIT, {"std::filesystem::remove_all"},
                              "the review snapshot's own entry in the repository's git folder, found by the "
                              "gitdir that names the snapshot, removed"),
    },
    "src/practice/backups.cpp": {
        "copy_dir": (USER, {"DirHandle::open_creating"},
                     "the studio's backup folder and the export the user chose"),
        "export_client_zip": (USER, {"std::filesystem::create_directories"},
                              "the studio's backup folder and the export the user chose"),
        "restore_backup": (USER, {"DirHandle::open_creating"},
                           "the studio's backup folder and the export the user chose"),
        "run_backup_at": (USER, {"DirHandle::open_creating"},
                          "the studio's backup folder and the export the user chose"),
    },
    "src/practice/cabinet.cpp": {
        "create_cabinet": (USER, {"DirHandle::open_creating"}, "the cabinet folder the user chose"),
    },
    "src/practice/cabinet_folders.cpp": {
        "cabinet_folder": (USER, {"DirHandle::open_creating"},
                           "the cabinet's root where the user chose it, made where missing; the folders below it "
                           "reached and made through it"),
    },
    "src/practice/write_steps.cpp": {
        "WriteSteps::reach": (USER, {"atomic_write_file"}, "the hold marker at the path a test names"),
    },
    "src/practice/zip_package.cpp": {
        "write_docx": (USER, {"DirHandle::open_creating"}, "the document the user asked for"),
    },
    "src/preflight/commands/manifest_generation.cpp": {
        "generate_manifest": (PROJECT, {"atomic_write_file"}, "the project's preflight.yaml the user asked for"),
    },
    "src/process/subprocess.cpp": {
        "spawn": (HELD, {"posix_spawn_file_actions_addopen"},
                  "the pseudo-terminal the caller names as the child's controlling terminal, opened (never made) "
                  "in the child"),
    },
    "src/project_context/storage/database.cpp": {
        "PcDatabase::open_checked": (HELD, {"sqlite::Connection::open"},
                                     "an in-memory store only; a store file is opened through its held folder"),
    },
    "src/project_files/capability_record.cpp": {
        "write_project_capabilities_inner": (AGENT, {"agent_config::replace_json_file",
                                                     "std::filesystem::create_directories"},
                                             "the project's capability record"),
    },
    "src/project_files/file_operations.cpp": {
        "create_directory_inner": (PROJECT, {"std::filesystem::create_directories"}, "the file explorer's writes"),
        "create_empty": (PROJECT, {"open"}, "the file explorer's writes"),
        "create_parents": (PROJECT, {"std::filesystem::create_directories"}, "the file explorer's writes"),
        "delete_file_inner": (PROJECT, {"std::filesystem::remove", "std::filesystem::remove_all", "unlink"},
                              "the file explorer's writes"),
        "rename_file_inner": (PROJECT, {"rename", "renameat2"}, "the file explorer's writes"),
    },
    "src/project_tools/clone_project.cpp": {
        "clone_from_git": (PROJECT, {"atomic_write_file"}, "the clone's destination"),
    },
    "src/project_tools/scaffold_flows.cpp": {
        "scaffold_from_template": (PROJECT, {"std::filesystem::remove", "std::filesystem::remove_all"},
                                   "the scaffolded project"),
        "write_claude_md": (PROJECT, {"atomic_write_file"}, "the scaffolded project"),
    },
    "src/recall/vault/vault.cpp": {
        "Vault::open_or_create": (PROJECT, {"std::filesystem::create_directories"}, "the project's notes vault"),
        "folder_of": (PROJECT, {"DirHandle::open_creating"}, "the project's notes vault"),
    },
    "src/session/session_repairs.cpp": {
        "clear_git_index_lock": (GIT, {"std::filesystem::remove"},
                                 "a stale index.lock, under the repository's write lock after its checks"),
    },
    "src/settings/loop_metrics.cpp": {
        "export_loop_events": (HELD, {"atomic_write_file", "std::filesystem::create_directories"},
                               "makes the data folder for the key, written through it; the export is the user's "
                               "file at the path the user gave"),
        "loop_metrics_key": (HELD, {"std::filesystem::create_directories"},
                             "makes the data folder for the key, written through it; the export is the user's file "
                             "at the path the user gave"),
    },
    "src/settings/secret_box.cpp": {
        "get_or_load_key": (HELD, {"std::filesystem::create_directories"},
                            "the key made exclusively at a random name and linked into place, never replacing one"),
        "load_or_create_key_file": (HELD, {"open", "unlink"},
                                    "the key made exclusively at a random name and linked into place, never "
                                    "replacing one"),
    },
    "src/settings/settings_store.cpp": {
        "acquire_settings_process_lock": (USER, {"FileLock::acquire", "std::filesystem::create_directories"},
                                          "settings.json and its lock at the place the settings store names, "
                                          "replaced by a rename, as the store has always saved it"),
        "write_settings_to_path": (USER, {"atomic_write_file", "std::filesystem::create_directories"},
                                   "settings.json and its lock at the place the settings store names, replaced by "
                                   "a rename, as the store has always saved it"),
    },
    "src/settings/worktree_roots.cpp": {
        "merge_worktree_roots": (USER, {"std::filesystem::create_directories"},
                                 "the isolated workspace location the user chose"),
    },
    "src/spec_writer/file_text.cpp": {
        "replace_file_text": (PROJECT, {"atomic_write_file"}, "a spec document in the project"),
    },
    "src/spec_writer/spec_documents.cpp": {
        "open_spec_folder": (PROJECT, {"DirHandle::open_creating"},
                             "the project's folder as the user names it, made where missing; docs/specs below it "
                             "reached and made through it"),
    },
    "src/spec_writer/verification_workflow.cpp": {
        "add_verification_workflow": (PROJECT, {"spec_writer::replace_file_text"},
                                      "a spec document in the project"),
    },
    "src/storage/database_open.cpp": {
        "open_connection": (HELD, {"sqlite::Connection::open"},
                            "a name that is no plain file's (a URI, \":memory:\"); a plain file is opened through "
                            "its held folder"),
    },
    "src/storage/new_file_schema.cpp": {
        "place_database_image": (HELD, {"linkat", "open"},
                                 "a new database linked in from an unnamed file only where nothing stands"),
    },
    "src/storage/schema_text/generator/write_schema_text.cpp": {
        "main": (USER, {"mkdtemp", "std::filesystem::remove_all", "write_output"}, "the build's generated source"),
        "write_output": (USER, {"atomic_write_file"}, "the build's generated source"),
    },
    "src/storage/sqlite.cpp": {
        "Connection::open": (HELD, {"sqlite3_open_v2", "sqlite::create_private_database_file"},
                             "SQLite's open of the name it is given: the application's databases by their held "
                             "folder's descriptor path (open_in), a plain name made 0600 exclusively first"),
        "Connection::open_in": (HELD, {"sqlite::Connection::open"},
                                "the database by its held folder's descriptor path, made there exclusively first"),
        "Connection::open_memory": (HELD, {"sqlite::Connection::open"}, "an in-memory database, in no file"),
        "create_private_database_file": (HELD, {"open_cloexec"},
                                         "a plain name SQLite is to open, made 0600 exclusively first"),
    },
    "src/worktree/add_rollback.cpp": {
        "clear_empty_worktree_debris": (HELD, {"rmdir"}, "an empty folder only"),
    },
    "src/worktree/cleanup_rules.cpp": {
        "mark_worktree_cleanup_hazard": (GIT, {"open_cloexec"}, "a marker made only where none stands"),
    },
    "src/worktree/removal_recovery.cpp": {
        "settle_interrupted_worktree_removal": (HELD, {"rename"},
                                                "each move checked against the folder's identity"),
    },
    "src/worktree/removal_transaction.cpp": {
        "cleanup_trash_target": (HELD, {"mkdir"}, "each move checked against the folder's identity"),
        "move_folder_to_free_name": (HELD, {"mkdir", "rename", "renameat2", "rmdir"},
                                     "each move checked against the folder's identity"),
        "settle_quarantined_checkout": (HELD, {"rename"}, "each move checked against the folder's identity"),
    },
    "src/worktree/shared_provisioning.cpp": {
        "detach_shared_dependencies_for_verification": (PROJECT, {"unlink"},
                                                        "a worktree's shared dependencies and env files"),
        "prepare_shared_env_files": (PROJECT, {"std::filesystem::create_directories", "symlink", "unlink"},
                                     "a worktree's shared dependencies and env files"),
        "provision_shared_dependencies": (PROJECT, {"symlink", "unlink"},
                                          "a worktree's shared dependencies and env files"),
    },
    "src/worktree/worktree_creation.cpp": {
        "create": (HELD, {"std::filesystem::create_directories"},
                   "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_gc.cpp": {
        "quarantine_debris": (HELD, {"DirHandle::open_creating"},
                              ".trash made with its parents, refused when it is a link"),
    },
    "src/worktree/worktree_reattach.cpp": {
        "reattach_worktree": (HELD, {"std::filesystem::create_directories"},
                              "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_removal.cpp": {
        "drop_empty_repo_parent": (PROJECT, {"rmdir"}, "a session's checkout and its empty parent"),
        "remove_worktree": (PROJECT, {"unlink"}, "a session's checkout and its empty parent"),
    },
}


HELPERS = {
    "src/agent_config/json_file.cpp": {"agent_config::replace_json_file"},
    "src/agent_config/mcp_config.cpp": {"agent_config::save_mcp_server_at_path",
                                        "agent_config::rename_mcp_server_at_path",
                                        "agent_config::delete_mcp_server_at_path"},
    "src/spec_writer/file_text.cpp": {"spec_writer::replace_file_text"},
    "src/documentation/filesystem.cpp": {"documentation::atomic_write", "documentation::atomic_create",
                                         "documentation::remove_checked", "documentation::write_flushed_sibling"},
    "src/git_changes/index_files.cpp": {"git_changes::remove_quietly", "git_changes::create_exclusive_file",
                                        "git_changes::replace_git_file_atomically",
                                        "git_changes::replace_index_atomically",
                                        "git_changes::replace_through_sibling"},
    "src/git/worktree_snapshot_index.cpp": {"snapshot_parts::seed_private_index"},
    "src/agents/opencode/managed_files.cpp": {"opencode::write_instructions_file"},
    "src/agents/opencode/managed_config.cpp": {"opencode::cleanup_instructions_file"},
    "src/storage/sqlite.cpp": {"sqlite::Connection::open", "sqlite::create_private_database_file"},
    "src/handover/concluded_merge.cpp": {"handover::write_back"},
    "src/monitoring/telemetry_bootstrap.cpp": {"monitoring::write_whole"},
    "src/storage/schema_text/generator/write_schema_text.cpp": {"write_output"},
}
