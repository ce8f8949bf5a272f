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

HELPERS: file -> the functions there that make, write, move or remove at
whatever path their caller hands them, or hand it to a child to write
(named by their namespace, or their class, and name). A call of one is a
writer by path of that name in the calling function, which must be listed
for it in turn (core's own such primitives, open_private_root and the rest,
are judged so without being named here).

To list a new place: the check's finding names the file, the function's
signature and the kind ("... open_private_root in ravel::foo(Bar const&)").
Add the signature under its file in BY_DESIGN with that kind and why the
path is one no other user can rearrange (one of the reasons below, or a
sentence of its own); a function that takes the path from its caller is
named in HELPERS too, so that each of its callers is judged and listed in
turn. A caller that may hold a listed function inlined is listed with that
function's kinds, its reason saying so ("it may hold ... inlined").
"""

# What a place that writes by path on purpose writes.
USER = "the user's file"        # a document or file the user asked for, where the user chose
AGENT = "agent configuration"    # the agents' own configuration files the user keeps
PROJECT = "the project's files"  # a project's or a checkout's files, as an editor writes them
GIT = "the repository's git folder"  # a repository's git folder, under git's own locks, in git's own forms
HELD = "held by its own checks"  # an own file or folder that the call itself cannot lead astray
COMMAND = "the user's own command"  # a command the user or the project's configuration gives, run as given

BY_DESIGN = {
    "app/hook_helper/reviewed_head.cpp": {
        "ravel::hook::(anonymous namespace)::index_tree(Settings const&, HeldFolder const&)": (
            HELD, {"GIT_INDEX_FILE"},
            "a copy of the index made exclusively in the run's private folder, named to git by the held folder's "
            "descriptor path"),
    },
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
    "src/agents/acp/wire_log.cpp": {
        "ravel::agents::acp::AcpWireLog::open_in(fs::path const&, std::string const&, std::int64_t)": (
            HELD, {"PrivateLogFile::prepare_directory"},
            "the data folder its caller names, made 0700 with its missing parents where missing; the log folder below "
            "it the application's own, never reached through a link"),
        "ravel::agents::acp::AcpWireLog::open(std::string const&, std::int64_t)": (
            HELD, {"AcpWireLog::open_in"}, "the wire log's folder below the data folder, its caller's open_in named"),
    },
    "src/agents/claude_code/hook_scripts.cpp": {
        "ravel::agents::claude_code::open_ravelthorn_dir_in(std::filesystem::path const&)": (
            HELD, {"open_own_folder_in_home"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
        "ravel::agents::claude_code::open_ravelthorn_dir()": (
            HELD, {"claude_code::open_ravelthorn_dir_in"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
        "ravel::agents::claude_code::cleanup_legacy_hook_config(std::filesystem::path const&)": (
            AGENT, {"atomic_write_file"},
            "the project's .claude/settings.local.json, rid of the hooks an older build left"),
    },
    "src/agents/claude_code/managed_home.cpp": {
        ("ravel::agents::claude_code::configure_managed_claude_environment(EnvironmentList&, DirHandle "
         "const&, std::string_view)"): (
            HELD, {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"},
            "the managed home and the folders below it, made through the home's descriptor one name at a time, named "
            "to the CLI that runs in it"),
    },
    "src/agents/claude_code/process_tasks.cpp": {
        "ravel::agents::claude_code::maybe_open_raw_stream_log(std::string const&)": (
            HELD, {"claude_code::open_ravelthorn_dir_in"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
    },
    "src/agents/codex/commands/codex_commands.cpp": {
        "ravel::commands::codex::codex_open_config_toml(Shell&)": (
            AGENT, {"open_cloexec", "std::filesystem::create_directories"},
            "Codex's config.toml, made only where none stands"),
    },
    "src/agents/codex/wire_log.cpp": {
        "ravel::agents::codex::WireLog::open_in(fs::path const&, std::string const&, std::int64_t)": (
            HELD, {"PrivateLogFile::prepare_directory"},
            "the data folder its caller names, made 0700 with its missing parents where missing; the log folder below "
            "it the application's own, never reached through a link"),
        "ravel::agents::codex::WireLog::open(std::string const&, std::int64_t)": (
            HELD, {"WireLog::open_in"}, "the wire log's folder below the data folder, its caller's open_in named"),
    },
    "src/agents/grok/managed_home.cpp": {
        "ravel::agents::grok::prepare_managed_home_at(fs::path const&, fs::path const&, fs::path const&)": (
            HELD, {"open_private_root"},
            "the folder that holds the managed home, made private where missing; the home below it never reached "
            "through a link"),
        "ravel::agents::grok::prepare_managed_home(fs::path const&)": (
            HELD, {"open_own_folder_in_home"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
        "ravel::agents::grok::ensure_hook_script_in(fs::path const&)": (
            HELD, {"open_own_folder_in_home"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
        "ravel::agents::grok::ensure_hook_script()": (
            HELD, {"grok::ensure_hook_script_in"},
            "the home folder's own .ravelthorn folder (the home made 0700 where missing), never reached through a "
            "link; a stranger at its name is left as it is"),
        "ravel::agents::grok::build_env(fs::path const&, std::uint16_t, std::string_view, std::string_view)": (
            HELD, {"GROK_HOME"},
            "the managed home prepare_managed_home_at made private, named to the CLI that runs in it"),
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
    "src/agents/opencode/managed_runtime.cpp": {
        "ravel::agents::acp::opencode::build_managed_runtime_env(ManagedRuntimeRequest const&)": (
            HELD, {"OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_DB", "OPENCODE_TEST_HOME",
             "OPENCODE_TEST_MANAGED_CONFIG_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
             "XDG_STATE_HOME"},
            "the session's managed runtime tree below its private root, named to the CLI that runs in it"),
    },
    "src/app/data_dir_privacy.cpp": {
        ("ravel::make_data_folder_private(std::filesystem::path const&, std::function<void(std::string "
         "const&)> const&)"): (
            HELD, {"tighten_private_tree"},
            "the data folder and the application's own entries in it, set to the user's alone"),
    },
    "src/app/exit_sequence.cpp": {
        "ravel::run_exit_request(Shell&, TaskPool&, std::chrono::milliseconds)": (
            HELD, {"write_clean_shutdown_marker"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
    },
    "src/app/panic_hook.cpp": {
        "ravel::record_panic(PanicInfo const&)": (
            HELD, {"append_panic_record"}, "panic.log in the data folder"),
    },
    "src/app/startup.cpp": {
        "ravel::(anonymous namespace)::keep_clean_shutdown_fact(StartupFlags const&)": (
            HELD, {"write_clean_shutdown_marker"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
        ("ravel::(anonymous namespace)::run_holding_the_log(StartupLines&, ExitSignals&, ShellFactory const&, "
         "SplashWindowFactory const&, StartEndWatch const&)"): (
            HELD, {"create_private_directory", "install_log_file", "make_data_folder_private",
                   "write_clean_shutdown_marker"},
            "makes the data folder itself, sets it to the user's alone and installs the log file in the logs folder; "
            "it may hold keep_clean_shutdown_fact inlined"),
    },
    "src/app/startup_log.cpp": {
        "ravel::install_log_file(std::filesystem::path const&, std::function<void(std::string const&)> const&)": (
            HELD, {"create_private_directory", "tighten_private_tree"},
            "makes the logs folder itself; a log folder that is a link is written through as the user set it"),
    },
    "src/attachments/attachments.cpp": {
        ("ravel::attachments::save_clipboard_image_inner(std::filesystem::path const&, "
         "std::vector<std::uint8_t> const&, std::string const&)"): (
            PROJECT, {"std::filesystem::create_directories"}, "the project's folder the attachment is saved in"),
    },
    "src/cloud/key_store.cpp": {
        "ravel::cloud::FileKeyStore::write(std::string_view, std::string_view, std::string_view)": (
            HELD, {"open_private_root"},
            "the data folder the store's root stands in, made 0700 with its missing parents where missing as start-up "
            "makes it; what goes below it goes through it held, never through a link"),
    },
    "src/core/temp_folder.cpp": {
        "ravel::open_temporaries_stand_in()": (
            HELD, {"open_private_root"},
            "the data folder, made 0700 with its missing parents where missing, for the private temporaries folder "
            "made below it through it"),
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
    "src/fleet/fleet_workspaces.cpp": {
        ("ravel::fleet::remove_owned_fleet_workspace_at(fs::path const&, std::string const&, fs::path "
         "const&, std::string const&, bool)"): (
            PROJECT, {"worktree::drop_empty_repo_parent", "worktree::remove_worktree"},
            "the Fleet integration checkout the fleet made, removed once its branch and head are proven; it may hold "
            "remove_unresolved_new_fleet_worktree inlined"),
        "ravel::fleet::(anonymous namespace)::remove_unresolved_new_fleet_worktree(fs::path const&, fs::path const&)": (
            PROJECT, {"worktree::drop_empty_repo_parent", "git worktree remove"},
            "a Fleet integration checkout, removed by git as it registered it, and its empty per-repository folder "
            "under the worktree root"),
    },
    "src/git/git_read.cpp": {
        ("ravel::git::(anonymous namespace)::prepared(std::filesystem::path const&, "
         "std::vector<std::string> const&, GitReadOptions const&)"): (
            HELD, {"GIT_INDEX_FILE"}, "the index its caller names in the options, judged where the options name it"),
    },
    "src/git/index_copy.cpp": {
        ("ravel::git::index_copy::run_on(fs::path const&, fs::path const&, std::vector<std::string> const&, "
         "std::string)"): (
            GIT, {"GIT_INDEX_FILE"},
            "a private copy of the index beside it in the repository's git folder, written by git and renamed over the "
            "index only while the index holds what the copy started from"),
        ("ravel::git::index_copy::run_full_on(fs::path const&, fs::path const&, std::vector<std::string> "
         "const&, std::string)"): (
            GIT, {"index_copy::run_on"},
            "a private copy of the index beside it in the repository's git folder, written by git and renamed over the "
            "index only while the index holds what the copy started from"),
        "ravel::git::index_copy::intent_to_add_paths(fs::path const&, fs::path const&)": (
            GIT, {"index_copy::run_on"},
            "a private copy of the index beside it in the repository's git folder, written by git and renamed over the "
            "index only while the index holds what the copy started from"),
    },
    "src/git/index_snapshot.cpp": {
        "ravel::git::IndexSnapshot::restore() const": (
            GIT, {"atomic_write_file", "std::filesystem::remove"}, "the index put back under git's lock"),
    },
    "src/git/lifecycle_lock.cpp": {
        "ravel::git::(anonymous namespace)::open_worktree_lock_folder()": (
            HELD, {"open_own_folder_in_home", "open_private_root"},
            "the home folder's own .ravelthorn folder, or the folder RAVELTHORN_HOME names, made 0700 where missing; "
            "the lock below it never reached through a link"),
        "ravel::git::(anonymous namespace)::open_and_lock_worktree_lock(bool)": (
            HELD, {"open_own_folder_in_home", "open_private_root"},
            "the home folder's own .ravelthorn folder, or the folder RAVELTHORN_HOME names, made 0700 where missing; "
            "the lock below it never reached through a link; it may hold open_worktree_lock_folder inlined"),
    },
    "src/git/move_paths.cpp": {
        "ravel::git::move_paths::index_entries(fs::path const&, fs::path const&, std::set<std::string> const&)": (
            GIT, {"index_copy::run_on"},
            "a private copy of the index beside it in the repository's git folder, written by git and renamed over the "
            "index only while the index holds what the copy started from"),
    },
    "src/git/owned_lock.cpp": {
        "ravel::git::OwnedLock::release()": (
            GIT, {"git::remove_lock_exactly"}, "git's own lock, removed only while it is ours"),
        "ravel::git::OwnedLock::acquire(std::filesystem::path const&, LockKind const&, FsCalls const&)": (
            GIT, {"git::remove_lock_exactly"}, "git's own lock, removed only while it is ours"),
        "ravel::git::remove_lock_exactly(std::filesystem::path const&, LockKind const&, LockOwner const&)": (
            GIT, {"unlink"}, "git's own lock, removed only while it is ours"),
    },
    "src/git/reviewed_head_hooks.cpp": {
        ("ravel::git::ReviewedHeadHooks::prepare_hooks(HookSite const&, fs::path const&, ReviewedHead "
         "const&, fs::path const&)"): (
            HELD, {"open_private_root"},
            "the data folder, made 0700 with its missing parents where missing as start-up makes it; what goes below "
            "it goes through it held, never through a link"),
    },
    "src/git/stash_trees.cpp": {
        "ravel::git::read_overlay_trees(std::filesystem::path const&, std::string const&, std::string const&)": (
            HELD, {"GIT_INDEX_FILE"},
            "a private index file of the application's own (PrivateIndexFile), named to git by its path"),
    },
    "src/git/tree_writer.cpp": {
        "ravel::git::(anonymous namespace)::write_loose(fs::path const&, fs::path const&, std::string const&)": (
            GIT, {"link", "mkdir", "open", "unlink"}, "loose objects, made exclusively as git makes them"),
        "ravel::git::write_object(ObjectStore const&, std::string_view, std::string_view)": (
            GIT, {"link", "mkdir", "open", "unlink"},
            "loose objects, made exclusively as git makes them; it may hold write_loose inlined"),
    },
    "src/git/users_changes.cpp": {
        ("ravel::git::move_paths::renamed_paths(JudgedMove const&, fs::path const&, std::string const&, "
         "bool)"): (
            GIT, {"index_copy::run_on"},
            "a private copy of the index beside it in the repository's git folder, written by git and renamed over the "
            "index only while the index holds what the copy started from"),
    },
    "src/git/git_runner.cpp": {
        ("ravel::git::(anonymous namespace)::run_guarded(PreparedCommand const&, GuardedGitRun, bool, Duration, "
         "std::vector<std::string> const&, OutputSink const&, std::function<bool()> const&)"): (
            HELD, {"GIT_INDEX_FILE"},
            "the private copy of the repository's index a read runs on (read_index_copy.h), made exclusively in a "
            "0700 folder of its own (PrivateIndexFile), named to git by its path"),
    },
    "src/git/worktree_snapshot_refresh.cpp": {
        "ravel::git::snapshot_parts::RefreshCopy::of(IndexFileRead const&)": (
            HELD, {"snapshot_parts::seed_private_index"}, "a private index in its own folder"),
        "ravel::git::snapshot_parts::RefreshCopy::env() const": (
            HELD, {"GIT_INDEX_FILE"}, "the private index it made (PrivateIndexFile), named to git by its path"),
    },
    "src/git/worktree_snapshot_basis.cpp": {
        ("ravel::git::snapshot_parts::private_index_query(fs::path const&, fs::path const&, "
         "std::vector<std::string> const&)"): (
            HELD, {"GIT_INDEX_FILE"}, "the private index its caller made (PrivateIndexFile), named to git by its path"),
    },
    "src/git/worktree_snapshot_derive.cpp": {
        ("ravel::git::snapshot_parts::derive(Located const&, std::string, std::shared_ptr<IndexState const>, "
         "timespec, ReadingOptions, std::vector<std::string> const*, bool, std::optional<ObjectStore> const&, "
         "LookRules const&, ReadingBasis const*, bool, bool, ConfiguredPrograms)"): (
            HELD, {"GIT_INDEX_FILE", "snapshot_parts::private_index_query", "snapshot_parts::seed_private_index"},
            "fills a private index in its own folder"),
        "ravel::git::snapshot_parts::tree_of_index(Located const&, IndexState const&)": (
            HELD, {"GIT_INDEX_FILE", "snapshot_parts::seed_private_index"}, "fills a private index in its own folder"),
    },
    "src/git/worktree_snapshot_index.cpp": {
        "ravel::git::snapshot_parts::seed_private_index(std::string const&, timespec, fs::path const&)": (
            HELD, {"open"}, "a private index in its own folder"),
    },
    "src/git/worktree_snapshot_plain.cpp": {
        ("ravel::git::snapshot_parts::snapshot_by_adding(fs::path const&, std::vector<std::string> const&, "
         "std::optional<fs::path>, std::vector<std::string> const*, ConfiguredPrograms)"): (
            HELD, {"GIT_INDEX_FILE", "snapshot_parts::private_index_query", "std::filesystem::remove"},
            "removes that private index"),
    },
    "src/git/write_intent.cpp": {
        "ravel::git::(anonymous namespace)::write_record(PendingIntent const&)": (
            HELD, {"open_private_root"},
            "the data folder, made 0700 with its missing parents where missing as start-up makes it; what goes below "
            "it goes through it held, never through a link"),
    },
    "src/git/write_runners.cpp": {
        ("ravel::git::run_git_full_with_scratch_checkout(std::filesystem::path const&, "
         "std::filesystem::path const&, std::filesystem::path const&, std::vector<std::string> const&, Duration)"): (
            HELD, {"GIT_INDEX_FILE", "GIT_WORK_TREE"}, "the scratch index and working tree its caller names"),
        ("ravel::git::run_git_full_with_index(std::filesystem::path const&, std::filesystem::path const&, "
         "std::vector<std::string> const&, Duration)"): (
            HELD, {"GIT_INDEX_FILE"}, "the private index its caller names"),
        "ravel::git::empty_tree_sha(std::filesystem::path const&)": (
            HELD, {"GIT_INDEX_FILE"},
            "a private index file of the application's own (PrivateIndexFile), named to git by its path"),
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
            HELD, {"TemporaryFolder::make", "git checkout-index --prefix"},
            "a folder made exclusively, 0700, at a fresh temporary name beside the file, named in the write intent "
            "and removed through its parent; git writes the index's version below it"),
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
        "ravel::git_changes::write_private_tree(std::filesystem::path const&, std::filesystem::path const&)": (
            GIT, {"GIT_INDEX_FILE"}, "the private index its caller names"),
        "ravel::git_changes::tree_of_private_index(std::filesystem::path const&, std::filesystem::path const&)": (
            GIT, {"git_changes::write_private_tree"}, "the private index its caller names"),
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
            GIT, {"GIT_INDEX_FILE",
                  "git_changes::create_exclusive_file",
                  "git_changes::remove_quietly",
                  "git_changes::tree_of_private_index",
                  "std::filesystem::remove",
                  "unlink"},
            "the index's lock and its published copy; it may hold remove_quietly inlined"),
        "ravel::git_changes::publish_expected_index_with(IndexSnapshot const&, PreparedIndex const&)": (
            GIT, {"git_changes::replace_index_atomically"}, "the index's lock and its published copy"),
        "ravel::git_changes::tree_of_index_bytes(Path const&, std::filesystem::path const&, std::string const&)": (
            GIT, {"git_changes::create_exclusive_file",
                  "git_changes::remove_quietly",
                  "git_changes::tree_of_private_index",
                  "std::filesystem::remove"},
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
    "src/git_write/selected_commit.cpp": {
        ("ravel::git_write::snapshot_selected_working_tree(std::filesystem::path const&, std::string "
         "const&, std::vector<std::string> const&)"): (
            HELD, {"git::run_git_full_with_index"},
            "a private index file of the application's own (PrivateIndexFile), named to git by its path"),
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
    "src/handover/handover_files.cpp": {
        ("ravel::handover::build_handover_commit(std::filesystem::path const&, std::string const&, "
         "std::string const&, std::string const&, std::string const&)"): (
            HELD, {"GIT_INDEX_FILE"},
            "a private index file of the application's own (PrivateIndexFile), named to git by its path"),
    },
    "src/handover/handover_merge.cpp": {
        ("ravel::handover::legacy_handover_merge_tree(std::filesystem::path const&, std::string const&, "
         "std::string const&)"): (
            HELD, {"GIT_INDEX_FILE", "GIT_WORK_TREE", "std::filesystem::create_directory"},
            "a folder in a private 0700 scratch folder"),
    },
    "src/lifecycle/clean_shutdown.cpp": {
        "ravel::read_startup_flags(std::filesystem::path const&)": (
            HELD, {"take_clean_shutdown_marker"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
        "ravel::take_clean_shutdown_marker(std::filesystem::path const&)": (
            HELD, {"std::filesystem::remove"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
        "ravel::write_clean_shutdown_marker(std::filesystem::path const&)": (
            HELD, {"atomic_write_file"},
            "the marker beside the database, replaced or removed by its name, never written through a link"),
    },
    "src/lifecycle/diagnostic_log.cpp": {
        ("ravel::append_diagnostic_log_in(std::filesystem::path const&, std::string_view, std::string_view, "
         "SystemTime)"): (
            HELD, {"open_private_root"},
            "the log folder its caller names, made 0700 with its missing parents where missing; a logs folder that is "
            "the user's link is written through as the user set it"),
        "ravel::append_diagnostic_log(std::string_view, std::string_view)": (
            HELD, {"append_diagnostic_log_in"}, "the application's log folder"),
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
        "ravel::orchestration::validate_review_snapshot_target_in(fs::path const&, fs::path const&)": (
            HELD, {"orchestration::canonical_review_snapshot_root"},
            "the review snapshots' root, refused unless it is a 0700 folder of the user's own"),
        "ravel::orchestration::review_snapshot_path_in(std::string_view, fs::path const&)": (
            HELD, {"orchestration::canonical_review_snapshot_root"},
            "the review snapshots' root, refused unless it is a 0700 folder of the user's own"),
        ("ravel::orchestration::create_review_snapshot_in(ReviewSnapshotCleanup const&, std::string const&, "
         "fs::path const&)"): (
            HELD, {"git worktree add"},
            "the review snapshot's checkout, at a fresh name in the snapshots' private root"),
        "ravel::orchestration::canonical_review_snapshot_root(fs::path const&)": (
            HELD, {"mkdir"},
            "the review snapshots' root, refused unless it is a 0700 folder of the user's own; the snapshot's own "
            "entry in the repository's git folder removed"),
        "ravel::orchestration::(anonymous namespace)::drop_registration(fs::path const&, fs::path const&)": (
            GIT, {"std::filesystem::remove_all"},
            "the review snapshot's own entry in the repository's git folder, found by the gitdir that names the "
            "snapshot, removed"),
        ("ravel::orchestration::(anonymous namespace)::remove_review_snapshot_in(ReviewSnapshotCleanup const&, "
         "fs::path const&, SnapshotChanges)"): (
            GIT, {"std::filesystem::remove_all", "git worktree remove"},
            "the review snapshot's own entry in the repository's git folder, found by the gitdir that names the "
            "snapshot, removed; the snapshot's checkout, removed by git once it is proven the one the review made; it "
            "may hold drop_registration inlined"),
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
    "src/practice/templates.cpp": {
        "ravel::practice::write_minimal_docx(stdfs::path const&, std::string_view)": (
            USER, {"practice::write_docx"},
            "the document or template the user asked for, in the cabinet the user chose"),
        ("ravel::practice::generate_document_at(stdfs::path const&, std::string_view, "
         "std::optional<std::string> const&, std::string_view, std::map<std::string, std::string> const&, "
         "std::string_view)"): (
            USER, {"practice::write_docx"},
            "the document or template the user asked for, in the cabinet the user chose"),
        "ravel::practice::ensure_starter_template(stdfs::path const&, std::string_view)": (
            USER, {"practice::write_docx"},
            "the document or template the user asked for, in the cabinet the user chose"),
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
    "src/preflight/secrets.cpp": {
        "ravel::preflight::write(std::string_view, std::string_view, std::string_view)": (
            HELD, {"open_private_root"},
            "the data folder, made 0700 with its missing parents where missing as start-up makes it; what goes below "
            "it goes through it held, never through a link"),
    },
    "src/preflight/verification/verify.cpp": {
        ("ravel::preflight::verification::check(Verification const&, CheckSecrets const&, "
         "std::optional<ValueValidation> const&, std::filesystem::path const&)"): (
            COMMAND, {"shell redirection"},
            "the project's verification command, as its capability gives it, run in the project"),
    },
    "src/preview/console_log_file.cpp": {
        "ravel::write_console_log_file(std::vector<ConsoleLogEntry> const&, std::optional<fs::path>)": (
            HELD, {"open_own_folder_in_home"},
            "the home folder's own log folder (the home made 0700 where missing), never reached through a link; a "
            "stranger at its name is left as it is and named"),
    },
    "src/process/family_lock.cpp": {
        "ravel::pid_tracker::activate_family_lock(TrackerContext const&)": (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
    },
    "src/process/ledger_files.cpp": {
        ("ravel::pid_tracker::(anonymous namespace)::create_dir(TrackerPaths const&, fs::path const&, "
         "std::string_view)"): (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
    },
    "src/process/run_records.cpp": {
        "ravel::pid_tracker::RunRecords::create(TrackerPaths const&, AppOwnerIdentity, std::optional<fs::path>, "
        "std::optional<FamilyLockRef>, std::optional<CgroupRef>)": (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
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
    "src/project_context/storage/observations.cpp": {
        "ravel::project_context::storage::ObservationJournal::append(AgentObservation const&) const": (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
    },
    "src/project_context/storage/recovery.cpp": {
        "ravel::project_context::storage::rebuild(StoreHandle const&)": (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
        "ravel::project_context::storage::open_or_recover(std::string_view)": (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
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
            PROJECT, {"atomic_write_file", "git clone", "shell redirection"},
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
            PROJECT, {"git clone", "shell redirection", "std::filesystem::remove", "std::filesystem::remove_all"},
            "the scaffolded project; the template's install command, run in the new project"),
        ("ravel::write_claude_md(Shell&, std::expected<fs::path, std::string> const&, std::string const&, "
         "std::string const&, std::string const&, std::string const&)"): (
            PROJECT, {"atomic_write_file"}, "the scaffolded project"),
    },
    "src/project_tools/template_verification.cpp": {
        "ravel::verify_template(Shell&, std::expected<fs::path, std::string> const&, std::string const&)": (
            COMMAND, {"git clone", "shell redirection"},
            "the template's verification commands, run in the project they verify"),
    },
    "src/recall/vault/vault.cpp": {
        "ravel::recall::(anonymous namespace)::folder_of(fs::path const&, fs::path const&)": (
            PROJECT, {"DirHandle::open_creating"}, "the project's notes vault"),
        "ravel::recall::Vault::open_or_create(fs::path const&)": (
            PROJECT, {"std::filesystem::create_directories"}, "the project's notes vault"),
    },
    "src/runtime/panic.cpp": {
        "ravel::append_panic_record(std::filesystem::path const&, PanicInfo const&)": (
            HELD, {"open_private_root"},
            "the folder of the panic.log its caller names (the data folder), made 0700 with its missing parents where "
            "missing as start-up makes it; the file written through it"),
    },
    "src/session/dederevoro_sessions.cpp": {
        "ravel::session::(anonymous namespace)::open_private_isolated_root(Missing)": (
            HELD, {"open_private_root"},
            "the system temporary folder as the environment names it, made where missing; the helpers' folder below it "
            "made exclusively, 0700, and used only where it is the user's own"),
    },
    "src/session/delete_sessions.cpp": {
        "ravel::session::reclaim_worktrees_and_branches(std::vector<SessionCleanupTarget> const&)": (
            PROJECT, {"worktree::remove_worktree"}, "a session's checkout"),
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
    "src/settings/commands/settings_commands.cpp": {
        "ravel::register_settings_commands(CommandRegistry&)": (
            USER, {"export_loop_events"}, "the loop events' export at the path the user gave"),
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
            HELD, {"load_or_create_key_file", "std::filesystem::create_directories"},
            "the key made exclusively at a random name and linked into place, never replacing one"),
        "ravel::load_or_create_key_file(std::filesystem::path const&)": (
            HELD, {"open", "unlink"},
            "the key made exclusively at a random name and linked into place, never replacing one"),
    },
    "src/settings/settings_store.cpp": {
        "ravel::persist_wire_settings_at_path(std::filesystem::path const&, AppSettings)": (
            USER, {"write_settings_to_path"},
            "settings.json and its lock at the place the settings store names, replaced by a rename, as the store has "
            "always saved it"),
        "ravel::get_settings_from_path(std::filesystem::path const&)": (
            USER, {"write_settings_to_path"},
            "settings.json and its lock at the place the settings store names, replaced by a rename, as the store has "
            "always saved it"),
        "ravel::SettingsLocks::acquire(std::filesystem::path const&)": (
            USER, {"acquire_settings_process_lock"},
            "settings.json and its lock at the place the settings store names, replaced by a rename, as the store has "
            "always saved it"),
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
    "src/shell/window_state.cpp": {
        "ravel::capture_main_bounds(Shell&)": (
            HELD, {"open_private_root"},
            "the data folder, made 0700 with its missing parents where missing as start-up makes it; what goes below "
            "it goes through it held, never through a link"),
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
        ("ravel::storage::open_main_database(std::string const&, NewDatabaseFile const&, "
         "std::span<StoreMigration const>)"): (
            HELD, {"storage::place_database_image"},
            "a new database linked in from an unnamed file only where nothing stands"),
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
    "src/task_board_sync/attachment_cache.cpp": {
        ("ravel::task_board_sync::write_materialized_task_sync_v2_attachment(SharedTaskBoard const&, "
         "std::string const&, std::string const&, std::string_view)"): (
            HELD, {"DirHandle::open_below"},
            "folders below the data folder, made with their missing parents, never through a link"),
    },
    "src/terminal/terminal_pool.cpp": {
        ("ravel::TerminalPool::create_terminal(Shell&, std::string const&, std::string const&, "
         "std::optional<std::string> const&, std::optional<std::vector<std::string>> const&)"): (
            GIT, {"worktree::mark_worktree_cleanup_hazard"},
            "a marker made only where none stands, in a checkout under a worktree root"),
    },
    "src/usage/usage_sync.cpp": {
        "ravel::usage::sync_agent_usage(UsageSyncContext const&, std::string_view)": (
            HELD, {"GROK_HOME"}, "the managed home prepare_managed_home made private, named to the probe's CLI"),
    },
    "src/worktree/add_rollback.cpp": {
        "ravel::worktree::prepare_worktree_target(std::filesystem::path const&)": (
            HELD, {"worktree::clear_empty_worktree_debris"}, "an empty folder only"),
        ("ravel::worktree::cleanup_failed_worktree_add(std::filesystem::path const&, std::filesystem::path "
         "const&, std::string const&, FailedAddBranch const&)"): (
            HELD, {"worktree::clear_empty_worktree_debris", "git worktree remove"},
            "an empty folder only; the checkout the failed add registered, removed by git once its status shows "
            "nothing"),
        "ravel::worktree::clear_empty_worktree_debris(std::filesystem::path const&)": (
            HELD, {"rmdir"}, "an empty folder only"),
    },
    "src/worktree/cleanup_rules.cpp": {
        "ravel::worktree::mark_worktree_cleanup_hazard(std::filesystem::path const&, std::string_view)": (
            GIT, {"open_cloexec"}, "a marker made only where none stands"),
    },
    "src/worktree/removal_recovery.cpp": {
        ("ravel::worktree::(anonymous namespace)::prune_what_is_left(std::filesystem::path const&, "
         "QuarantinedCheckout const&)"): (
            PROJECT, {"worktree::drop_empty_repo_parent"}, "a session's checkout and its empty parent"),
        "ravel::worktree::settle_interrupted_worktree_removal(git::PendingIntent const&)": (
            HELD, {"rename", "worktree::drop_empty_repo_parent"},
            "each move checked against the folder's identity; it may hold prune_what_is_left inlined"),
    },
    "src/worktree/removal_transaction.cpp": {
        ("ravel::worktree::remove_registered_worktree_atomically(std::filesystem::path const&, "
         "std::filesystem::path const&, std::optional<IntegrationRequirement> const&, CleanupAuthority)"): (
            HELD, {"worktree::cleanup_trash_target"}, "each move checked against the folder's identity"),
        ("ravel::worktree::(anonymous namespace)::move_folder_to_free_name(std::filesystem::path const&, "
         "std::filesystem::path const&)"): (
            HELD, {"mkdir", "rename", "renameat2", "rmdir"}, "each move checked against the folder's identity"),
        "ravel::worktree::cleanup_trash_target(std::filesystem::path const&)": (
            HELD, {"mkdir"}, "each move checked against the folder's identity"),
        ("ravel::worktree::(anonymous namespace)::move_registered(std::filesystem::path const&, std::string const&, "
         "std::string const&)"): (
            PROJECT, {"git worktree move"},
            "a session's checkout, moved by git as it registered it; each move checked against the folder's identity "
            "by its callers"),
        ("ravel::worktree::settle_quarantined_checkout(std::filesystem::path const&, QuarantinedCheckout const&, "
         "std::optional<IntegrationRequirement> const&, CleanupAuthority)"): (
            HELD, {"rename", "worktree::drop_empty_repo_parent"}, "each move checked against the folder's identity"),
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
            HELD, {"git worktree add", "std::filesystem::create_directories"},
            "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_gc.cpp": {
        ("ravel::worktree::quarantine_debris(std::filesystem::path const&, std::filesystem::path const&, "
         "std::vector<std::filesystem::path> const&)"): (
            HELD, {"DirHandle::open_creating", "worktree::drop_empty_repo_parent"},
            ".trash made with its parents, refused when it is a link"),
    },
    "src/worktree/worktree_reattach.cpp": {
        ("ravel::worktree::reattach_worktree(std::filesystem::path const&, std::filesystem::path const&, "
         "std::string const&)"): (
            HELD, {"git worktree add", "std::filesystem::create_directories"},
            "the repository's folder under the worktree root"),
    },
    "src/worktree/worktree_removal.cpp": {
        "ravel::worktree::drop_empty_repo_parent(std::filesystem::path const&)": (
            PROJECT, {"rmdir"}, "a session's checkout and its empty parent"),
        "ravel::worktree::remove_worktree(std::filesystem::path const&, std::filesystem::path const&, bool)": (
            PROJECT, {"unlink", "worktree::drop_empty_repo_parent", "git worktree remove"},
            "a session's checkout, removed by git as it registered it, and its empty parent"),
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
                                        "git_changes::write_private_tree", "git_changes::tree_of_private_index",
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
    "src/settings/settings_store.cpp": {"write_settings_to_path", "acquire_settings_process_lock"},
    "src/settings/secret_box.cpp": {"load_or_create_key_file"},
    "src/settings/loop_metrics.cpp": {"export_loop_events"},
    "src/storage/new_file_schema.cpp": {"storage::place_database_image"},
    "src/git/write_runners.cpp": {"git::run_git_full_with_index", "git::run_git_full_with_scratch_checkout"},
    "src/git/index_copy.cpp": {"index_copy::run_on"},
    "src/git/worktree_snapshot_basis.cpp": {"snapshot_parts::private_index_query"},
    "src/git/owned_lock.cpp": {"git::remove_lock_exactly"},
    "src/runtime/panic.cpp": {"append_panic_record"},
    "src/lifecycle/diagnostic_log.cpp": {"append_diagnostic_log_in"},
    "src/lifecycle/clean_shutdown.cpp": {"write_clean_shutdown_marker", "take_clean_shutdown_marker"},
    "src/agents/grok/managed_home.cpp": {"grok::prepare_managed_home_at", "grok::ensure_hook_script_in"},
    "src/agents/codex/wire_log.cpp": {"WireLog::open_in"},
    "src/agents/acp/wire_log.cpp": {"AcpWireLog::open_in"},
    "src/agents/claude_code/hook_scripts.cpp": {"claude_code::open_ravelthorn_dir_in"},
    "src/app/data_dir_privacy.cpp": {"make_data_folder_private"},
    "src/app/startup_log.cpp": {"install_log_file"},
    "src/orchestration/gates/review_snapshots.cpp": {"orchestration::canonical_review_snapshot_root"},
    "src/worktree/cleanup_rules.cpp": {"worktree::mark_worktree_cleanup_hazard"},
    "src/worktree/add_rollback.cpp": {"worktree::clear_empty_worktree_debris"},
    "src/worktree/worktree_removal.cpp": {"worktree::remove_worktree", "worktree::drop_empty_repo_parent"},
    "src/worktree/removal_transaction.cpp": {"worktree::cleanup_trash_target"},
    "src/practice/zip_package.cpp": {"practice::write_docx"},
}
