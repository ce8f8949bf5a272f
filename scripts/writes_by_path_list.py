"""The places that write a file or folder by its path on purpose, read by
scripts/writes-by-path.py (its docstring says what a writer by path is).

BY_DESIGN: file -> {function -> (what it writes, the kinds of writer it may
call there, why)}. A function is named by its namespaces, the class it is a
member of, its name and its parameters' types as its definition spells them
("ravel::sqlite::Connection::open(std::string const&, int)"), so that no
other overload or namespace's function of the name is covered; a kind is a
writer as the check names it ("open", "std::filesystem::remove",
"atomic_write_file", "shell redirection") or a helper of HELPERS. A finding
of another kind in a listed function, or in a function of the file that is
not listed, is reported; so is a caller that may hold a listed function's
writer inlined, unless it is listed itself.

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
COMMAND = "the user's own command"  # a command the user or the project's configuration gives, run as given

BY_DESIGN = {
    "src/agent_config/claude_md.cpp": {
        "ravel::agent_config::generate_claude_md_in_project(AppState&, std::string const&)": (
            AGENT, {"open"}, "CLAUDE.md, made only where none stands"),
    },
    "src/agent_config/json_file.cpp": {
        "ravel::agent_config::replace_json_file(fs::path const&, Json const&, std::function<void()> const&)": (
            AGENT, {"atomic_write_file"}, ".mcp.json, ~/.claude.json and the project's capability file"),
    },
    "src/agent_config/mcp_config.cpp": {
        ("ravel::agent_config::delete_mcp_server(AppState&, fs::path const&, std::optional<std::string> const&, "
         "std::string const&, std::string const&)"): (
            AGENT, {"agent_config::delete_mcp_server_at_path"},
            "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names it"),
        "ravel::agent_config::delete_mcp_server_at_path(fs::path const&, std::string const&)": (
            AGENT, {"agent_config::replace_json_file"},
            "an agent's MCP configuration at the path its caller names, replaced whole"),
        ("ravel::agent_config::rename_mcp_server(AppState&, fs::path const&, std::optional<std::string> const&, "
         "std::string const&, std::string const&, std::string const&)"): (
            AGENT, {"agent_config::rename_mcp_server_at_path"},
            "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names it"),
        "ravel::agent_config::rename_mcp_server_at_path(fs::path const&, std::string const&, std::string const&)": (
            AGENT, {"agent_config::replace_json_file"},
            "an agent's MCP configuration at the path its caller names, replaced whole"),
        ("ravel::agent_config::save_mcp_server(AppState&, fs::path const&, std::optional<std::string> const&, "
         "McpServerConfig const&)"): (
            AGENT, {"agent_config::save_mcp_server_at_path"},
            "the project's .mcp.json or the user's ~/.claude.json, as the server's scope names it"),
        "ravel::agent_config::save_mcp_server_at_path(fs::path const&, std::string const&, Json const&, bool)": (
            AGENT, {"agent_config::replace_json_file"},
            "an agent's MCP configuration at the path its caller names, replaced whole"),
    },
    "src/agents/acp/process_handle.cpp": {
        ("ravel::agents::acp::(anonymous namespace)::release_session_instructions(AppHandle const&, "
         "std::string const&, std::filesystem::path const&)"): (
            AGENT, {"opencode::cleanup_instructions_file"},
            "the session's instructions file in its working folder, removed when the session lets it go"),
        "ravel::agents::acp::AcpProcessHandle::prepare_detached_shutdown()": (
            AGENT, {"opencode::cleanup_instructions_file"},
            "the session's instructions file in its working folder, removed when the session lets it go; it may hold "
            "release_session_instructions inlined"),
    },
    "src/agents/claude_code/hook_scripts.cpp": {
        "ravel::agents::claude_code::cleanup_legacy_hook_config(std::filesystem::path const&)": (
            AGENT, {"atomic_write_file"},
            "the project's .claude/settings.local.json, rid of the hooks an older build left"),
    },
    "src/agents/codex/commands/codex_commands.cpp": {
        "ravel::commands::codex::codex_open_config_toml(Shell&)": (
            AGENT, {"open_cloexec", "std::filesystem::create_directories"},
            "Codex's config.toml, made only where none stands"),
    },
    "src/agents/opencode/managed_config.cpp": {
        "ravel::agents::acp::opencode::cleanup_instructions_file(fs::path const&)": (
            AGENT, {"std::filesystem::remove"}, "a session's opencode.json in its working folder"),
        ("ravel::agents::acp::opencode::release_instructions_file(AppState&, OpenCodeConfigLocks&, std::string_view, "
         "fs::path const&)"): (
            AGENT, {"opencode::cleanup_instructions_file"},
            "the session's instructions file in its working folder, removed when the session lets it go"),
        "ravel::agents::acp::opencode::write_managed_config(OpenCodeConfigLocks&, ManagedConfigRequest const&)": (
            AGENT, {"atomic_write_file", "opencode::write_instructions_file"},
            "a session's opencode.json in its working folder"),
    },
    "src/agents/opencode/managed_files.cpp": {
        ("ravel::agents::acp::opencode::write_instructions_file(fs::path const&, std::string_view, std::string_view, "
         "std::string_view)"): (
            AGENT, {"atomic_write_file", "std::filesystem::create_directories"},
            "a session's instructions file in its working folder"),
    },
    "src/app/startup.cpp": {
        ("ravel::(anonymous namespace)::run_holding_the_log(StartupLines&, ExitSignals&, ShellFactory const&, "
         "SplashWindowFactory const&, StartEndWatch const&)"): (
            HELD, {"create_private_directory"}, "makes the data folder itself"),
    },
    "src/app/startup_log.cpp": {
        "ravel::install_log_file(std::filesystem::path const&, std::function<void(std::string const&)> const&)": (
            HELD, {"create_private_directory"},
            "makes the logs folder itself; a log folder that is a link is written through as the user set it"),
    },
    "src/attachments/attachments.cpp": {
        ("ravel::attachments::save_clipboard_image_inner(std::filesystem::path const&, "
         "std::vector<std::uint8_t> const&, std::string const&)"): (
            PROJECT, {"std::filesystem::create_directories"}, "the project's folder the attachment is saved in"),
    },
    "src/documentation/document_operations.cpp": {
        ("ravel::documentation::DocumentationRoot::delete_archived_document(std::string_view, std::string const&, "
         "bool) const"): (
            USER, {"documentation::remove_checked"},
            "an archived document of the documentation workspace, removed only at the revision the user saw"),
    },
    "src/documentation/filesystem.cpp": {
        ("ravel::documentation::(anonymous namespace)::write_flushed_sibling(fs::path const&, std::string_view, "
         "std::string_view)"): (
            USER, {"open", "std::filesystem::create_directories", "unlink"}, "the documentation workspace"),
        "ravel::documentation::DocumentationRoot::from_workspace(fs::path const&, bool)": (
            USER, {"std::filesystem::create_directories"}, "the documentation workspace"),
        "ravel::documentation::DocumentationRoot::initialize() const": (
            USER, {"documentation::atomic_write", "std::filesystem::create_directories"},
            "the documentation workspace"),
        "ravel::documentation::DocumentationRoot::resolve_new_document(fs::path const&) const": (
            USER, {"std::filesystem::create_directories"}, "the documentation workspace"),
        "ravel::documentation::atomic_create(fs::path const&, std::string_view)": (
            USER, {"documentation::write_flushed_sibling", "link", "unlink"}, "the documentation workspace"),
        "ravel::documentation::atomic_write(fs::path const&, std::string_view)": (
            USER, {"documentation::write_flushed_sibling", "rename", "unlink"}, "the documentation workspace"),
        "ravel::documentation::remove_checked(fs::path const&, std::string const&)": (
            USER, {"unlink"}, "the documentation workspace"),
    },
    "src/documentation/manifest.cpp": {
        "ravel::documentation::reconcile_root(DocumentationRoot const&)": (
            USER, {"documentation::atomic_write"}, "the documentation workspace's catalogue"),
    },
    "src/documentation/write_primitives.cpp": {
        ("ravel::documentation::DocumentationRoot::finish_relocation(fs::path const&, fs::path const&, "
         "std::string const&, std::string const&) const"): (
            USER, {"documentation::remove_checked"}, "the documentation workspace's documents"),
        ("ravel::documentation::DocumentationRoot::rollback_written_document(fs::path const&, std::string const&, "
         "std::optional<std::string> const&) const"): (
            USER, {"documentation::atomic_write", "documentation::remove_checked"},
            "the documentation workspace's documents"),
        ("ravel::documentation::DocumentationRoot::write_frontmatter(fs::path const&, "
         "DocumentationFrontmatter const&, std::string_view, std::optional<std::string> const&) const"): (
            USER, {"documentation::atomic_create", "documentation::atomic_write"},
            "the documentation workspace's documents"),
    },
    "src/git/index_snapshot.cpp": {
        "ravel::git::IndexSnapshot::restore() const": (
            GIT, {"atomic_write_file", "std::filesystem::remove"}, "the index put back under git's lock"),
    },
    "src/git/owned_lock.cpp": {
        "ravel::git::remove_lock_exactly(std::filesystem::path const&, LockKind const&, LockOwner const&)": (
            GIT, {"unlink"}, "git's own lock, removed only while it is ours"),
    },
    "src/git/tree_writer.cpp": {
        "ravel::git::(anonymous namespace)::write_loose(fs::path const&, fs::path const&, std::string const&)": (
            GIT, {"link", "mkdir", "open", "unlink"}, "loose objects, made exclusively as git makes them"),
        "ravel::git::write_object(ObjectStore const&, std::string_view, std::string_view)": (
            GIT, {"link", "mkdir", "open", "unlink"},
            "loose objects, made exclusively as git makes them; it may hold write_loose inlined"),
    },
    "src/git/worktree_snapshot_derive.cpp": {
        ("ravel::git::snapshot_parts::derive(Located const&, std::string, std::shared_ptr<IndexState const>, "
         "timespec, ReadingOptions, std::vector<std::string> const*, bool, std::optional<ObjectStore> const&, "
         "LookRules const&, ReadingBasis const*, bool, bool, ConfiguredPrograms)"): (
            HELD, {"snapshot_parts::seed_private_index"}, "fills a private index in its own folder"),
        "ravel::git::snapshot_parts::tree_of_index(Located const&, IndexState const&)": (
            HELD, {"snapshot_parts::seed_private_index"}, "fills a private index in its own folder"),
    },
    "src/git/worktree_snapshot_index.cpp": {
        "ravel::git::snapshot_parts::seed_private_index(std::string const&, timespec, fs::path const&)": (
            HELD, {"open"}, "a private index in its own folder"),
    },
    "src/git/worktree_snapshot_plain.cpp": {
        ("ravel::git::snapshot_parts::snapshot_by_adding(fs::path const&, std::vector<std::string> const&, "
         "std::optional<fs::path>, std::vector<std::string> const*, ConfiguredPrograms)"): (
            HELD, {"std::filesystem::remove"}, "removes that private index"),
    },
    "src/git_changes/changes_snapshot.cpp": {
        "ravel::git_changes::(anonymous namespace)::tree_of_index_copy(Path const&)": (
            HELD, {"git_changes::create_exclusive_file", "git_changes::remove_quietly"},
            "a copy of the index made exclusively in a private folder of its own, removed once git has read it"),
    },
    "src/git_changes/commit_staged.cpp": {
        ("ravel::git_changes::commit_staged(Path const&, std::string const&, bool, std::optional<std::string> const&, "
         "std::string const&)"): (
            GIT, {"git_changes::remove_quietly"},
            "the verdict file the reviewed-head hooks leave in the repository's git folder"),
        "ravel::git_changes::recover_interrupted_staged_commit(git::PendingIntent const&)": (
            GIT, {"git_changes::remove_quietly", "std::filesystem::remove"},
            "the verdict file the reviewed-head hooks leave in the repository's git folder; it may hold "
            "remove_quietly inlined"),
    },
    "src/git_changes/discard.cpp": {
        ("ravel::git_changes::(anonymous namespace)::restore_reviewed_file(Path const&, std::string const&, "
         "GitStateProof const&)"): (
            HELD, {"TemporaryFolder::make"},
            "a folder made exclusively, 0700, at a fresh temporary name beside the file, named in the write intent "
            "and removed through its parent"),
        ("ravel::git_changes::discard_git_path(Path const&, std::string const&, bool, GitStateProof const&, "
         "std::optional<DiscardTargetIdentity> const&)"): (
            HELD, {"TemporaryFolder::make"},
            "a folder made exclusively, 0700, at a fresh temporary name beside the file, named in the write intent "
            "and removed through its parent; it may hold remove_confirmed_untracked and restore_reviewed_file inlined"),
        "ravel::git_changes::recover_interrupted_discard(git::PendingIntent const&)": (
            HELD, {"TemporaryFolder::remove"},
            "the folder an interrupted discard named in its intent, removed through its parent without following a "
            "link"),
        ("ravel::git_changes::remove_confirmed_untracked(Path const&, std::string_view, "
         "DiscardTargetIdentity const&)"): (
            HELD, {"TemporaryFolder::make"},
            "a folder made exclusively, 0700, at a fresh temporary name beside the file, named in the write intent "
            "and removed through its parent"),
    },
    "src/git_changes/index_files.cpp": {
        ("ravel::git_changes::(anonymous namespace)::replace_through_sibling(std::filesystem::path const&, "
         "std::string_view, ReplaceTexts const&)"): (
            GIT, {"open", "rename", "unlink"}, "the index and git's files, replaced under git's lock"),
        ("ravel::git_changes::create_exclusive_file(std::filesystem::path const&, std::string_view, std::string_view, "
         "std::string_view)"): (
            GIT, {"open", "unlink"}, "the index and git's files, replaced under git's lock"),
        "ravel::git_changes::remove_quietly(std::filesystem::path const&)": (
            GIT, {"std::filesystem::remove"}, "the index and git's files, replaced under git's lock"),
        "ravel::git_changes::replace_git_file_atomically(std::filesystem::path const&, std::string_view)": (
            GIT, {"git_changes::replace_through_sibling", "std::filesystem::create_directories"},
            "the index and git's files, replaced under git's lock"),
        "ravel::git_changes::replace_index_atomically(std::filesystem::path const&, std::string_view)": (
            GIT, {"git_changes::replace_through_sibling"}, "the index and git's files, replaced under git's lock"),
    },
    "src/git_changes/index_publication.cpp": {
        "ravel::git_changes::IndexSnapshot::restore() const": (
            GIT, {"git_changes::replace_index_atomically", "unlink"}, "the index's lock and its published copy"),
        ("ravel::git_changes::hunk_error_after_index_publication(IndexPublication const&, GitErrorKind, std::string, "
         "std::string)"): (
            GIT, {"git_changes::replace_index_atomically", "unlink"}, "the index's lock and its published copy"),
        "ravel::git_changes::prepare_expected_hunk_index(Path const&, IndexSnapshot const&, std::string_view, bool)": (
            GIT, {"git_changes::create_exclusive_file",
             "git_changes::remove_quietly",
             "std::filesystem::remove",
             "unlink"}, "the index's lock and its published copy; it may hold remove_quietly inlined"),
        "ravel::git_changes::publish_expected_index_with(IndexSnapshot const&, PreparedIndex const&)": (
            GIT, {"git_changes::replace_index_atomically"}, "the index's lock and its published copy"),
        "ravel::git_changes::tree_of_index_bytes(Path const&, std::filesystem::path const&, std::string const&)": (
            GIT, {"git_changes::create_exclusive_file", "git_changes::remove_quietly", "std::filesystem::remove"},
            "the index's lock and its published copy; it may hold remove_quietly inlined"),
    },
    "src/git_conflict/merge_conclusion.cpp": {
        "ravel::git_conflict::FileSnapshot::restore() const": (
            GIT, {"git_changes::replace_git_file_atomically",
             "git_changes::replace_index_atomically",
             "std::filesystem::remove"}, "the merge state put back under git's lock"),
    },
    "src/git_write/merge_state_notes.cpp": {
        "ravel::git_write::(anonymous namespace)::notes_folder(bool)": (
            HELD, {"create_private_directory"}, "makes the data folder itself"),
    },
    "src/handover/branch_move.cpp": {
        ("ravel::handover::attach_detached_head(std::filesystem::path const&, std::string const&, std::string const&, "
         "std::string const&)"): (
            GIT, {"atomic_write_file"}, "HEAD, under its lock"),
    },
    "src/handover/concluded_merge.cpp": {
        "ravel::handover::(anonymous namespace)::write_back(Path const&, std::string const&, mode_t)": (
            GIT, {"atomic_write_file"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::forget_changed_resolutions(Path const&, std::string const&)": (
            GIT, {"atomic_write_file"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::remove_exact_merge_head(Path const&, std::string const&)": (
            GIT, {"unlink"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::remove_merge_state(Path const&, MergeState const&)": (
            GIT, {"handover::write_back", "unlink"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::restore_exact_merge_head(Path const&, std::string const&, mode_t)": (
            GIT, {"handover::write_back"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::restore_merge_state(MergeState const&)": (
            GIT, {"handover::write_back"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
        "ravel::handover::restore_missing_merge_state(MergeState const&)": (
            GIT, {"handover::write_back"}, "MERGE_HEAD, MERGE_RR and the merge state, under the index lock"),
    },
    "src/handover/handover_merge.cpp": {
        ("ravel::handover::legacy_handover_merge_tree(std::filesystem::path const&, std::string const&, "
         "std::string const&)"): (
            HELD, {"std::filesystem::create_directory"}, "a folder in a private 0700 scratch folder"),
    },
    "src/lifecycle/clean_shutdown.cpp": {
        "ravel::take_clean_shutdown_marker(std::filesystem::path const&)": (
            HELD, {"std::filesystem::remove"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
        "ravel::write_clean_shutdown_marker(std::filesystem::path const&)": (
            HELD, {"atomic_write_file"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
    },
    "src/monitoring/telemetry_bootstrap.cpp": {
        "ravel::monitoring::(anonymous namespace)::write_whole(fs::path const&, std::string const&)": (
            PROJECT, {"atomic_write_file"}, "the project's .ravelthorn/telemetry.json the user asked for"),
        "ravel::monitoring::write_bootstrap(TelemetrySetup const&, bool)": (
            PROJECT, {"monitoring::write_whole", "std::filesystem::create_directories"},
            "the project's .ravelthorn/telemetry.json the user asked for"),
    },
    "src/orchestration/gates/command_gate_helper.cpp": {
        "ravel::command_gate_helper_exit_code_for(std::vector<std::string> const&, int)": (
            COMMAND, {"shell redirection"}, "the gate's command, as the user configured it"),
    },
    "src/orchestration/gates/review_snapshots.cpp": {
        "ravel::orchestration::canonical_review_snapshot_root(fs::path const&)": (
            HELD, {"mkdir"},
            "the review snapshots' root, refused unless it is a 0700 folder of the user's own; the snapshot's own "
            "entry in the repository's git folder removed"),
        "ravel::orchestration::(anonymous namespace)::drop_registration(fs::path const&, fs::path const&)": (
            GIT, {"std::filesystem::remove_all"},
            "the review snapshot's own entry in the repository's git folder, found by the gitdir that names the "
            "snapshot, removed"),
        "ravel::orchestration::cleanup_review_snapshot_in(ReviewSnapshotCleanup const&, fs::path const&)": (
            GIT, {"std::filesystem::remove_all"},
            "the review snapshot's own entry in the repository's git folder, found by the gitdir that names the "
            "snapshot, removed; it may hold drop_registration inlined"),
    },
    "src/practice/backups.cpp": {
        "ravel::practice::copy_dir(stdfs::path const&, stdfs::path const&, LinkInCopy)": (
            USER, {"DirHandle::open_creating"}, "the studio's backup folder and the export the user chose"),
        "ravel::practice::export_client_zip(stdfs::path const&, std::string_view, stdfs::path const&)": (
            USER, {"std::filesystem::create_directories"}, "the studio's backup folder and the export the user chose"),
        "ravel::practice::restore_backup(stdfs::path const&, stdfs::path const&, WriteSteps const&)": (
            USER, {"DirHandle::open_creating"}, "the studio's backup folder and the export the user chose"),
        ("ravel::practice::run_backup_at(stdfs::path const&, stdfs::path const&, std::string const&, "
         "std::chrono::system_clock::time_point, WriteSteps const&)"): (
            USER, {"DirHandle::open_creating"}, "the studio's backup folder and the export the user chose"),
    },
    "src/practice/cabinet.cpp": {
        "ravel::practice::create_cabinet(stdfs::path const&, std::string_view, std::string_view)": (
            USER, {"DirHandle::open_creating"}, "the cabinet folder the user chose"),
    },
    "src/practice/cabinet_folders.cpp": {
        "ravel::practice::cabinet_folder(stdfs::path const&, stdfs::path const&, Missing)": (
            USER, {"DirHandle::open_creating"},
            "the cabinet's root where the user chose it, made where missing; the folders below it reached and made "
            "through it"),
    },
    "src/practice/write_steps.cpp": {
        "ravel::practice::WriteSteps::reach(std::string_view) const": (
            USER, {"atomic_write_file"}, "the hold marker at the path a test names"),
    },
    "src/practice/zip_package.cpp": {
        "ravel::practice::write_docx(stdfs::path const&, std::vector<ZipEntry> const&)": (
            USER, {"DirHandle::open_creating"}, "the document the user asked for"),
    },
    "src/preflight/cli_setup.cpp": {
        ("ravel::preflight::build_remediation(AgentId, std::optional<std::string> const&, bool, "
         "providers::ServiceEndpoints const&)"): (
            COMMAND, {"shell redirection"},
            "the agent's own installer the user asked to run, from its vendor's address, on the release channel the "
            "user chose"),
    },
    "src/preflight/commands/manifest_generation.cpp": {
        "ravel::preflight::generate_manifest(AppState&, ExtractionRequest const&, sm::ProviderClient)": (
            PROJECT, {"atomic_write_file"}, "the project's preflight.yaml the user asked for"),
    },
    "src/preflight/commands/preflight_commands.cpp": {
        "ravel::register_preflight_commands(CommandRegistry&)": (
            COMMAND, {"shell redirection"},
            "the agent's own installer the user asked to run, on the release channel the user chose"),
    },
    "src/preflight/verification/verify.cpp": {
        ("ravel::preflight::verification::check(Verification const&, CheckSecrets const&, "
         "std::optional<ValueValidation> const&, std::filesystem::path const&)"): (
            COMMAND, {"shell redirection"},
            "the project's verification command, as its capability gives it, run in the project"),
    },
    "src/process/subprocess.cpp": {
        "ravel::spawn(SpawnOptions const&)": (
            HELD, {"posix_spawn_file_actions_addopen"},
            "the pseudo-terminal the caller names as the child's controlling terminal, opened (never made) in the "
            "child"),
    },
    "src/project_context/storage/database.cpp": {
        "ravel::project_context::storage::PcDatabase::open_checked(std::filesystem::path const&, bool&)": (
            HELD, {"sqlite::Connection::open"},
            "an in-memory store only; a store file is opened through its held folder"),
    },
    "src/project_files/capability_record.cpp": {
        ("ravel::project_files::write_project_capabilities_inner(std::string const&, "
         "ProjectCapabilitiesRecord const&)"): (
            AGENT, {"agent_config::replace_json_file", "std::filesystem::create_directories"},
            "the project's capability record"),
    },
    "src/project_files/file_operations.cpp": {
        "ravel::project_files::(anonymous namespace)::create_empty(std::string const&)": (
            PROJECT, {"open"}, "the file explorer's writes"),
        "ravel::project_files::(anonymous namespace)::create_parents(std::string const&)": (
            PROJECT, {"std::filesystem::create_directories"}, "the file explorer's writes"),
        "ravel::project_files::create_directory_inner(std::string const&)": (
            PROJECT, {"std::filesystem::create_directories"}, "the file explorer's writes"),
        "ravel::project_files::create_file_inner(std::string const&)": (
            PROJECT, {"open"}, "the file explorer's writes; it may hold create_empty inlined"),
        "ravel::project_files::delete_file_inner(std::string const&)": (
            PROJECT, {"std::filesystem::remove", "std::filesystem::remove_all", "unlink"},
            "the file explorer's writes"),
        "ravel::project_files::rename_file_inner(std::string const&, std::string const&)": (
            PROJECT, {"rename", "renameat2"}, "the file explorer's writes"),
    },
    "src/project_tools/build_start.cpp": {
        ("ravel::start_build(Shell&, TaskPool&, AppState&, std::shared_ptr<agents::ProcessRegistrar>, "
         "BuildStartRequest const&)"): (
            COMMAND, {"shell redirection"}, "the project's build command the user started"),
    },
    "src/project_tools/clone_project.cpp": {
        "ravel::clone_from_git(Shell&, CloneRequest const&)": (
            PROJECT, {"atomic_write_file", "shell redirection"},
            "the clone's destination; the project's install command, run in the clone"),
    },
    "src/project_tools/commands/scaffold_commands.cpp": {
        "ravel::register_scaffold_commands(CommandRegistry&)": (
            COMMAND, {"shell redirection"}, "a template prerequisite's install command, which the user asked to run"),
    },
    "src/project_tools/prerequisites.cpp": {
        "ravel::check_template_prerequisites(std::vector<PrerequisiteCheck> const&)": (
            COMMAND, {"shell redirection"}, "the template's prerequisite checks, run as the template gives them"),
    },
    "src/project_tools/scaffold_flows.cpp": {
        "ravel::run_post_commands(Shell&, std::vector<std::string> const&, std::string const&)": (
            COMMAND, {"shell redirection"},
            "a template's post-scaffold commands, run in the new project as the template gives them"),
        ("ravel::scaffold_from_cli(Shell&, ScaffoldEnvironment const&, std::string const&, std::string const&, "
         "std::string const&, std::string const&, std::vector<std::string> const&)"): (
            COMMAND, {"shell redirection"},
            "the scaffolding CLI's command and the template's install command, run in the new project"),
        ("ravel::scaffold_from_template(Shell&, ScaffoldEnvironment const&, std::string const&, std::string const&, "
         "std::string const&)"): (
            PROJECT, {"shell redirection", "std::filesystem::remove", "std::filesystem::remove_all"},
            "the scaffolded project; the template's install command, run in the new project"),
        ("ravel::write_claude_md(Shell&, std::expected<fs::path, std::string> const&, std::string const&, "
         "std::string const&, std::string const&, std::string const&)"): (
            PROJECT, {"atomic_write_file"}, "the scaffolded project"),
    },
    "src/project_tools/template_verification.cpp": {
        "ravel::verify_template(Shell&, std::expected<fs::path, std::string> const&, std::string const&)": (
            COMMAND, {"shell redirection"}, "the template's verification commands, run in the project they verify"),
    },
    "src/recall/vault/vault.cpp": {
        "ravel::recall::(anonymous namespace)::folder_of(fs::path const&, fs::path const&)": (
            PROJECT, {"DirHandle::open_creating"}, "the project's notes vault"),
        "ravel::recall::Vault::open_or_create(fs::path const&)": (
            PROJECT, {"std::filesystem::create_directories"}, "the project's notes vault"),
    },
    "src/session/session_repairs.cpp": {
        ("ravel::session::(anonymous namespace)::clear_git_index_lock(AppState&, std::string const&, "
         "std::string const&)"): (
            GIT, {"std::filesystem::remove"},
            "a stale index.lock, under the repository's write lock after its checks"),
        "ravel::session::apply_session_repair(AppState&, std::string const&, RepairKind)": (
            GIT, {"std::filesystem::remove"},
            "a stale index.lock, under the repository's write lock after its checks; it may hold clear_git_index_lock "
            "inlined"),
    },
    "src/settings/loop_metrics.cpp": {
        "ravel::export_loop_events(Database&, std::filesystem::path const&, std::chrono::system_clock::time_point)": (
            HELD, {"atomic_write_file", "std::filesystem::create_directories"},
            "makes the data folder for the key, written through it; the export is the user's file at the path the "
            "user gave"),
        "ravel::loop_metrics_key()": (
            HELD, {"std::filesystem::create_directories"},
            "makes the data folder for the key, written through it; the export is the user's file at the path the "
            "user gave"),
    },
    "src/settings/secret_box.cpp": {
        "ravel::get_or_load_key()": (
            HELD, {"std::filesystem::create_directories"},
            "the key made exclusively at a random name and linked into place, never replacing one"),
        "ravel::load_or_create_key_file(std::filesystem::path const&)": (
            HELD, {"open", "unlink"},
            "the key made exclusively at a random name and linked into place, never replacing one"),
    },
    "src/settings/settings_store.cpp": {
        "ravel::acquire_settings_process_lock(std::filesystem::path const&)": (
            USER, {"FileLock::acquire", "std::filesystem::create_directories"},
            "settings.json and its lock at the place the settings store names, replaced by a rename, as the store has "
            "always saved it"),
        "ravel::write_settings_to_path(std::filesystem::path const&, AppSettings const&)": (
            USER, {"atomic_write_file", "std::filesystem::create_directories"},
            "settings.json and its lock at the place the settings store names, replaced by a rename, as the store has "
            "always saved it"),
    },
    "src/settings/worktree_roots.cpp": {
        "ravel::merge_worktree_roots(AppSettings const&, AppSettings&)": (
            USER, {"std::filesystem::create_directories"}, "the isolated workspace location the user chose"),
    },
    "src/spec_writer/file_text.cpp": {
        ("ravel::spec_writer::replace_file_text(std::filesystem::path const&, std::string_view, "
         "std::function<void()> const&)"): (
            PROJECT, {"atomic_write_file"}, "a spec document in the project"),
    },
    "src/spec_writer/spec_documents.cpp": {
        "ravel::spec_writer::(anonymous namespace)::open_spec_folder(std::string_view, Missing)": (
            PROJECT, {"DirHandle::open_creating"},
            "the project's folder as the user names it, made where missing; docs/specs below it reached and made "
            "through it"),
    },
    "src/spec_writer/verification_workflow.cpp": {
        "ravel::spec_writer::add_verification_workflow(std::string_view, std::function<void()> const&)": (
            PROJECT, {"spec_writer::replace_file_text"}, "a spec document in the project"),
    },
    "src/storage/database_open.cpp": {
        "ravel::(anonymous namespace)::open_connection(std::string const&)": (
            HELD, {"sqlite::Connection::open"},
            "a name that is no plain file's (a URI, \":memory:\"); a plain file is opened through its held folder"),
        ("ravel::(anonymous namespace)::open_database(std::string const&, std::span<StoreMigration const>, "
         "std::string_view)"): (
            HELD, {"sqlite::Connection::open"},
            "a name that is no plain file's (a URI, \":memory:\"); a plain file is opened through its held folder; it "
            "may hold open_connection inlined"),
    },
    "src/storage/new_file_schema.cpp": {
        "ravel::storage::place_database_image(std::string const&, std::string_view)": (
            HELD, {"linkat", "open"}, "a new database linked in from an unnamed file only where nothing stands"),
    },
    "src/storage/schema_text/generator/write_schema_text.cpp": {
        "(anonymous namespace)::write_output(std::string const&, std::string const&)": (
            USER, {"atomic_write_file"}, "the build's generated source"),
        "main(int, char**)": (
            USER, {"mkdtemp", "std::filesystem::remove_all", "write_output"}, "the build's generated source"),
    },
    "src/storage/sqlite.cpp": {
        "ravel::sqlite::(anonymous namespace)::create_private_database_file(std::string const&, int)": (
            HELD, {"open_cloexec"}, "a plain name SQLite is to open, made 0600 exclusively first"),
        "ravel::sqlite::Connection::open(std::string const&, int)": (
            HELD, {"open_cloexec", "sqlite3_open_v2", "sqlite::create_private_database_file"},
            "SQLite's open of the name it is given: the application's databases by their held folder's descriptor "
            "path (open_in), a plain name made 0600 exclusively first; it may hold create_private_database_file "
            "inlined"),
        "ravel::sqlite::Connection::open_in(std::shared_ptr<DirHandle const>, std::string_view, int)": (
            HELD, {"sqlite::Connection::open"},
            "the database by its held folder's descriptor path, made there exclusively first"),
        "ravel::sqlite::Connection::open_memory()": (
            HELD, {"sqlite::Connection::open"}, "an in-memory database, in no file"),
    },
    "src/worktree/add_rollback.cpp": {
        "ravel::worktree::clear_empty_worktree_debris(std::filesystem::path const&)": (
            HELD, {"rmdir"}, "an empty folder only"),
    },
    "src/worktree/cleanup_rules.cpp": {
        "ravel::worktree::mark_worktree_cleanup_hazard(std::filesystem::path const&, std::string_view)": (
            GIT, {"open_cloexec"}, "a marker made only where none stands"),
    },
    "src/worktree/removal_recovery.cpp": {
        "ravel::worktree::settle_interrupted_worktree_removal(git::PendingIntent const&)": (
            HELD, {"rename"}, "each move checked against the folder's identity"),
    },
    "src/worktree/removal_transaction.cpp": {
        ("ravel::worktree::(anonymous namespace)::move_folder_to_free_name(std::filesystem::path const&, "
         "std::filesystem::path const&)"): (
            HELD, {"mkdir", "rename", "renameat2", "rmdir"}, "each move checked against the folder's identity"),
        "ravel::worktree::cleanup_trash_target(std::filesystem::path const&)": (
            HELD, {"mkdir"}, "each move checked against the folder's identity"),
        ("ravel::worktree::settle_quarantined_checkout(std::filesystem::path const&, QuarantinedCheckout const&, "
         "std::optional<IntegrationRequirement> const&, CleanupAuthority)"): (
            HELD, {"rename"}, "each move checked against the folder's identity"),
    },
    "src/worktree/shared_provisioning.cpp": {
        ("ravel::worktree::detach_shared_dependencies_for_verification(std::filesystem::path const&, "
         "std::filesystem::path const&)"): (
            PROJECT, {"unlink"}, "a worktree's shared dependencies and env files"),
        ("ravel::worktree::prepare_shared_env_files(std::filesystem::path const&, std::filesystem::path const&, "
         "std::vector<std::string> const&)"): (
            PROJECT, {"std::filesystem::create_directories", "symlink", "unlink"},
            "a worktree's shared dependencies and env files"),
        "ravel::worktree::provision_shared_dependencies(std::filesystem::path const&, std::filesystem::path const&)": (
            PROJECT, {"symlink", "unlink"}, "a worktree's shared dependencies and env files"),
    },
    "src/worktree/worktree_creation.cpp": {
        ("ravel::worktree::(anonymous namespace)::create(std::filesystem::path const&, std::string const&, "
         "std::optional<std::string> const&, bool, bool, SourcePrecondition const&, AdmissionCheck const&)"): (
            HELD, {"std::filesystem::create_directories"}, "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_gc.cpp": {
        ("ravel::worktree::quarantine_debris(std::filesystem::path const&, std::filesystem::path const&, "
         "std::vector<std::filesystem::path> const&)"): (
            HELD, {"DirHandle::open_creating"}, ".trash made with its parents, refused when it is a link"),
    },
    "src/worktree/worktree_reattach.cpp": {
        ("ravel::worktree::reattach_worktree(std::filesystem::path const&, std::filesystem::path const&, "
         "std::string const&)"): (
            HELD, {"std::filesystem::create_directories"}, "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_removal.cpp": {
        "ravel::worktree::drop_empty_repo_parent(std::filesystem::path const&)": (
            PROJECT, {"rmdir"}, "a session's checkout and its empty parent"),
        "ravel::worktree::remove_worktree(std::filesystem::path const&, std::filesystem::path const&, bool)": (
            PROJECT, {"unlink"}, "a session's checkout and its empty parent"),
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
