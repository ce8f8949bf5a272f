#!/usr/bin/env python3
"""Finds the writers that reach a file or folder by its path.

The application's own files are written, renamed, chmodded and removed only
through the folder that holds them (core's DirHandle, own_files, own_sweeps,
entry_moves): reached below its root one name at a time, never through a
symbolic link, and what stands at a name judged before it is touched. A call
that hands the system a path to write instead follows whatever link stands on
the way, truncates a second name of a user's file, or waits on a pipe. This
script reports every such call in src/ and app/ outside core's own-file
primitives:

  - std::ofstream and std::fstream (any use), fopen and freopen for writing or
    appending;
  - open, open_cloexec and creat with O_CREAT or O_TRUNC, and the *at calls
    given AT_FDCWD instead of a held folder;
  - atomic_write_file, create_private_directory, ensure_private_directory,
    and DirHandle::open with Missing::Create;
  - std::filesystem's create_directories, create_directory, rename, remove,
    remove_all, copy, copy_file, permissions, the link makers, resize_file and
    last_write_time given a time;
  - the C library's rename, remove, unlink, rmdir, chmod, chown, lchown,
    mkdir, mkfifo, mknod, symlink, link, truncate, utimes and the mkstemp
    family;
  - sqlite3_open*, and the library calls that open a name for writing
    (cairo_surface_write_to_png, gdk_pixbuf_save, g_file_set_contents,
    zip_open without ZIP_RDONLY, spdlog's file sinks, ...).

A call through a held folder (openat on a descriptor, DirHandle's members) is
never reported. The places that write the user's own files by design (agent
configuration, documents and files the user asked for, the project's files, a
repository's git folder under git's own locks), and those whose own checks
hold the file where a path cannot lead it astray, are named once, in
BY_DESIGN below; a finding there is not reported while the file (and, where
given, the function) is listed.

Usage: scripts/writes-by-path.py [files or folders...]   (default: src app)
         Prints file:line: for each finding and exits 1 when there is one.
       scripts/writes-by-path.py --marked <file>
         Checks the script itself: the lines it reports must be exactly the
         lines of the file that end with the comment "// by path" (the list
         below does not apply there).
"""

import os
import re
import sys

from cpp_text import check_marked, closing, sources, strip_preprocessor, tokens

# Core's own-file primitives: the one place the system is handed a path to
# write, each call held by the checks the primitive makes.
PRIMITIVES = {
    "src/core/dir_handle.cpp",
    "src/core/entry_moves.cpp",
    "src/core/file_save.cpp",
    "src/core/fs.cpp",
    "src/core/own_files.cpp",
    "src/core/own_sweeps.cpp",
    "src/core/private_folders.cpp",
    "src/core/private_log_file.cpp",
    "src/core/private_tree.cpp",
    "src/core/proven_swap.cpp",
    "src/core/regular_file_read.cpp",
    "src/core/temp_directory.cpp",
    "src/core/temporary_files.cpp",
}

# What a place that writes by path on purpose writes.
USER = "the user's file"        # a document or file the user asked for, where the user chose
AGENT = "agent configuration"    # the agents' own configuration files the user keeps
PROJECT = "the project's files"  # a project's or a checkout's files, as an editor writes them
GIT = "the repository's git folder"  # a repository's git folder, under git's own locks, in git's own forms
HELD = "held by its own checks"  # an own file or folder that the call itself cannot lead astray

# The places that write by path by design: file -> (kind, functions, why);
# functions None for every function of the file. A finding in a listed file,
# in one of its listed functions, is not reported.
BY_DESIGN = {
    # The application's roots: the data folder and the logs folder are made
    # where the environment names them (created 0700 with their parents), and
    # written below only through the folder held.
    "src/app/startup.cpp": (HELD, {"run_application"}, "makes the data folder itself"),
    "src/app/startup_log.cpp": (HELD, {"install_log_file"}, "makes the logs folder itself; a log folder that is a "
                                "link is written through as the user set it"),
    "src/git_write/merge_state_notes.cpp": (HELD, {"notes_folder"}, "makes the data folder itself"),
    "src/settings/loop_metrics.cpp": (HELD, {"loop_metrics_key", "export_loop_events"}, "makes the data folder "
                                      "for the key, written through it; the export is the user's file at the "
                                      "path the user gave"),
    # The data folder's own files that SQLite, the settings store and the
    # secret box name: checked before and made exclusively.
    "src/storage/sqlite.cpp": (HELD, {"create_private_database_file", "open"}, "SQLite's open of the name it is "
                               "given: the application's databases by their held folder's descriptor path "
                               "(open_in), a plain name made 0600 exclusively first"),
    "src/storage/new_file_schema.cpp": (HELD, {"place_database_image"}, "a new database linked in from an unnamed "
                                        "file only where nothing stands"),
    "src/settings/settings_store.cpp": (USER, {"acquire_settings_process_lock", "write_settings_to_path"},
                                        "settings.json and its lock at the place the settings store names, "
                                        "replaced by a rename, as the store has always saved it"),
    "src/settings/secret_box.cpp": (HELD, {"load_or_create_key_file", "get_or_load_key"}, "the key made "
                                    "exclusively at a random name and linked into place, never replacing one"),
    "src/settings/worktree_roots.cpp": (USER, {"merge_worktree_roots"}, "the isolated workspace location the "
                                        "user chose"),
    "src/lifecycle/clean_shutdown.cpp": (HELD, {"take_clean_shutdown_marker", "write_clean_shutdown_marker"},
                                         "the marker beside the database, replaced or removed by its name, never "
                                         "written through a link"),
    # Private indexes git is handed by their path, each in a private 0700
    # folder of its own that no other user can write.
    "src/git/worktree_snapshot_index.cpp": (HELD, {"seed_private_index"}, "a private index in its own folder"),
    "src/git/worktree_snapshot_plain.cpp": (HELD, {"snapshot_by_adding"}, "removes that private index"),
    "src/git_changes/commit_staged.cpp": (HELD, {"restore_reviewed_tree"}, "fills a private index in its own "
                                          "folder"),
    "src/handover/handover_merge.cpp": (HELD, {"legacy_handover_merge_tree"}, "a folder in a private 0700 scratch "
                                        "folder"),
    "src/orchestration/gates/review_snapshots.cpp": (HELD, {"canonical_review_snapshot_root",
                                                            "cleanup_review_snapshot_in"},
                                                     "the review snapshots' root, refused unless it is a 0700 "
                                                     "folder of the user's own; the snapshot's own entry in the "
                                                     "repository's git folder removed"),
    # A repository's git folder and a project's files.
    "src/git/tree_writer.cpp": (GIT, {"write_loose"}, "loose objects, made exclusively as git makes them"),
    "src/git/owned_lock.cpp": (GIT, {"remove_lock_exactly"}, "git's own lock, removed only while it is ours"),
    "src/git/index_snapshot.cpp": (GIT, {"restore"}, "the index put back under git's lock"),
    "src/git_changes/index_files.cpp": (GIT, None, "the index and git's files, replaced under git's lock"),
    "src/git_changes/index_publication.cpp": (GIT, None, "the index's lock and its published copy"),
    "src/git_conflict/merge_conclusion.cpp": (GIT, {"restore"}, "the merge state put back under git's lock"),
    "src/handover/branch_move.cpp": (GIT, {"attach_detached_head"}, "HEAD, under its lock"),
    "src/handover/concluded_merge.cpp": (GIT, None, "MERGE_HEAD, MERGE_RR and the merge state, under the index "
                                         "lock"),
    "src/spec_writer/file_text.cpp": (PROJECT, {"replace_file_text"}, "a spec document in the project"),
    "src/preflight/commands/manifest_generation.cpp": (PROJECT, {"generate_manifest"}, "the project's "
                                                       "preflight.yaml the user asked for"),
    "src/monitoring/telemetry_bootstrap.cpp": (PROJECT, {"write_whole", "write_bootstrap"}, "the project's "
                                               ".ravelthorn/telemetry.json the user asked for"),
    "src/attachments/attachments.cpp": (PROJECT, {"save_clipboard_image_inner"}, "the project's folder the "
                                        "attachment is saved in"),
    # The agents' configuration in the user's and the project's folders.
    "src/agent_config/claude_md.cpp": (AGENT, {"generate_claude_md_in_project"}, "CLAUDE.md, made only where "
                                       "none stands"),
    "src/agent_config/json_file.cpp": (AGENT, {"replace_json_file"}, ".mcp.json, ~/.claude.json and the "
                                       "project's capability file"),
    "src/agents/claude_code/hook_scripts.cpp": (AGENT, {"cleanup_legacy_hook_config"}, "the project's "
                                                ".claude/settings.local.json, rid of the hooks an older build left"),
    "src/agents/codex/commands/codex_commands.cpp": (AGENT, {"codex_open_config_toml"}, "Codex's config.toml, "
                                                     "made only where none stands"),
    "src/agents/opencode/managed_config.cpp": (AGENT, {"write_managed_config", "cleanup_instructions_file"},
                                               "a session's opencode.json in its working folder"),
    "src/agents/opencode/managed_files.cpp": (AGENT, {"write_instructions_file"}, "a session's instructions file "
                                              "in its working folder"),
    "src/project_files/capability_record.cpp": (AGENT, {"write_project_capabilities_inner"}, "the project's "
                                                "capability record"),
    # Documents and folders the user chose.
    "src/documentation/filesystem.cpp": (USER, {"write_flushed_sibling", "atomic_write", "atomic_create",
                                                "remove_checked", "from_workspace", "initialize",
                                                "resolve_new_document"}, "the documentation workspace"),
    "src/practice/backups.cpp": (USER, {"copy_dir", "run_backup_at", "restore_backup", "export_client_zip"},
                                 "the studio's backup folder and the export the user chose"),
    "src/practice/cabinet.cpp": (USER, {"create_cabinet"}, "the cabinet folder the user chose"),
    "src/practice/zip_package.cpp": (USER, {"write_docx"}, "the document the user asked for"),
    "src/practice/write_steps.cpp": (USER, {"reach"}, "the hold marker at the path a test names"),
    # The project's files, and a checkout's.
    "src/project_files/file_operations.cpp": (PROJECT, {"create_parents", "create_empty", "create_directory_inner",
                                                        "delete_file_inner", "rename_file_inner"},
                                              "the file explorer's writes"),
    "src/project_tools/clone_project.cpp": (PROJECT, {"clone_from_git"}, "the clone's destination"),
    "src/project_tools/scaffold_flows.cpp": (PROJECT, {"write_claude_md", "scaffold_from_template"}, "the "
                                             "scaffolded project"),
    "src/recall/vault/vault.cpp": (PROJECT, {"folder_of", "open_or_create"}, "the project's notes vault"),
    "src/worktree/shared_provisioning.cpp": (PROJECT, {"provision_shared_dependencies", "prepare_shared_env_files",
                                                       "detach_shared_dependencies_for_verification"},
                                             "a worktree's shared dependencies and env files"),
    "src/worktree/worktree_removal.cpp": (PROJECT, {"remove_worktree", "drop_empty_repo_parent"}, "a session's "
                                          "checkout and its empty parent"),
    # A repository's git folder.
    "src/worktree/cleanup_rules.cpp": (GIT, {"mark_worktree_cleanup_hazard"}, "a marker made only where none "
                                       "stands"),
    "src/session/session_repairs.cpp": (GIT, {"clear_git_index_lock"}, "a stale index.lock, under the "
                                        "repository's write lock after its checks"),
    # The worktree storage, where a link is the user's own storage: every
    # move checked against the folder's identity.
    "src/worktree/worktree_creation.cpp": (HELD, {"create"}, "the repository's folder under the worktree root"),
    "src/worktree/worktree_reattach.cpp": (HELD, {"reattach_worktree"}, "the repository's folder under the "
                                           "worktree root"),
    "src/worktree/add_rollback.cpp": (HELD, {"clear_empty_worktree_debris"}, "an empty folder only"),
    "src/worktree/removal_transaction.cpp": (HELD, {"cleanup_trash_target", "move_folder_to_free_name",
                                                    "settle_quarantined_checkout"}, "each move checked against "
                                             "the folder's identity"),
    "src/worktree/removal_recovery.cpp": (HELD, {"settle_interrupted_worktree_removal"}, "each move checked "
                                          "against the folder's identity"),
    "src/worktree/worktree_gc.cpp": (HELD, {"quarantine_debris"}, ".trash made with its parents, refused when "
                                     "it is a link"),
    # A build tool, run by the build on its own outputs.
    "src/storage/schema_text/generator/write_schema_text.cpp": (USER, None, "the build's generated source"),
}

# What a finding says to do instead.
FIX = ("go through the held folder: DirHandle::open_below and the folder's members, or core/own_files "
       "(open_own_file, open_own_folder, write_new_own_file, replace_own_file, remove_own_file); "
       "a write the user's file asks for goes in BY_DESIGN with its reason")

# Stream types that open a name for writing whatever they are given.
WRITE_STREAMS = {"ofstream", "fstream", "wofstream", "wfstream", "basic_ofstream", "basic_fstream"}

# std::filesystem's writers (reached as fs::, stdfs::, std::filesystem::).
FILESYSTEM_WRITERS = {
    "create_directories", "create_directory", "create_directory_symlink", "create_symlink",
    "create_hard_link", "rename", "remove", "remove_all", "copy", "copy_file", "copy_symlink",
    "permissions", "resize_file",
}
FILESYSTEM_QUALIFIERS = {"fs", "stdfs", "filesystem"}

# The C library's writers by path (unqualified, :: or std::).
POSIX_WRITERS = {
    "rename", "remove", "unlink", "rmdir", "chmod", "chown", "lchown", "mkdir", "mkfifo", "mknod",
    "symlink", "link", "truncate", "utime", "utimes", "lutimes", "creat", "mkstemp", "mkostemp", "mkstemps",
    "mkostemps", "mkdtemp",
}

# Calls that open by path; a writer when their flags ask to create or truncate.
OPENERS = {"open", "open64", "open_cloexec"}

# The *at calls: by path when given AT_FDCWD instead of a held folder.
AT_CALLS = {
    "openat", "openat2", "mkdirat", "mkfifoat", "mknodat", "unlinkat", "renameat", "renameat2",
    "fchmodat", "fchownat", "linkat", "symlinkat", "utimensat",
}

# The application's own by-path writers (core/fs, core/private_tree).
OWN_BY_PATH = {"atomic_write_file", "create_private_directory", "ensure_private_directory"}

# Library calls that open a name for writing.
LIBRARY_WRITERS = {
    "sqlite3_open", "sqlite3_open_v2", "sqlite3_open16",
    "cairo_surface_write_to_png", "gdk_pixbuf_save", "gdk_pixbuf_savev",
    "g_file_set_contents", "g_file_set_contents_full", "g_mkdir", "g_mkdir_with_parents", "g_rename",
    "g_remove", "g_unlink", "g_rmdir", "g_chmod", "g_creat", "g_file_replace", "g_file_replace_contents",
    "g_file_create", "g_file_delete", "g_file_make_directory", "g_file_make_directory_with_parents",
    "basic_logger_mt", "basic_logger_st", "rotating_logger_mt", "rotating_logger_st", "daily_logger_mt",
    "daily_logger_st",
}

# spdlog's file sinks, which open the name they are given for appending.
WRITE_SINKS = {
    "basic_file_sink_mt", "basic_file_sink_st", "rotating_file_sink_mt", "rotating_file_sink_st",
    "daily_file_sink_mt", "daily_file_sink_st", "basic_file_sink", "rotating_file_sink", "daily_file_sink",
}


def arguments(toks, open_index):
    """The arguments of the call whose "(" is at open_index, as token lists."""
    end = closing(toks, open_index)
    args = [[]]
    depth = 0
    for i in range(open_index + 1, end):
        value = toks[i][1]
        if value in ("(", "[", "{"):
            depth += 1
        elif value in (")", "]", "}"):
            depth -= 1
        if value == "," and depth == 0:
            args.append([])
        else:
            args[-1].append(toks[i])
    return [] if args == [[]] else args


def qualifier(toks, index):
    """How the name at toks[index] is reached: "member" after . or ->, the
    qualifying names joined by :: ("" for ::name alone), or None unqualified."""
    if index > 0 and toks[index - 1][1] in (".", "->"):
        return "member"
    parts = []
    i = index
    while i > 0 and toks[i - 1][1] == "::":
        if i > 1 and toks[i - 2][0] == "name":
            parts.insert(0, toks[i - 2][1])
            i -= 2
        else:
            parts.insert(0, "")
            break
    if not parts:
        return None
    return "::".join(parts)


CALL_AFTER_NAMES = {"return", "co_return", "co_await", "throw", "else", "case", "do"}


def declared_here(toks, index):
    """Whether the name at toks[index] is declared, not called: a type stands
    before it (its qualifiers skipped)."""
    i = index
    while i > 1 and toks[i - 1][1] == "::" and toks[i - 2][0] == "name":
        i -= 2
    if i == 0:
        return False
    kind, before, _ = toks[i - 1]
    if kind == "name":
        return before not in CALL_AFTER_NAMES
    return before == ">"


def names_in(arg_list):
    return {value for arg in arg_list for kind, value, _ in arg if kind == "name"}


def write_mode(arg):
    """Whether an fopen mode argument asks to write; True when it is no literal."""
    literals = [value for kind, value, _ in arg if kind == "string"]
    if len(literals) != len(arg) or not literals:
        return True
    mode = "".join(literal.strip('"') for literal in literals)
    return any(c in mode for c in "wa+")


def finding(toks, index):
    """The call at toks[index] when it writes by path: its text, else None."""
    kind, name, _ = toks[index]
    if kind != "name":
        return None
    how = qualifier(toks, index)
    if how == "member" or declared_here(toks, index):
        return None
    if name in WRITE_STREAMS and how in (None, "std"):
        return f"std::{name}"
    if name in WRITE_SINKS:
        return f"spdlog's {name}"
    call = index + 1 < len(toks) and toks[index + 1][1] == "("
    if not call:
        return None
    args = arguments(toks, index + 1)
    flags = names_in(args)
    global_call = how in (None, "", "std")
    if name in ("fopen", "fopen64", "freopen") and global_call:
        return f"{name} for writing" if len(args) >= 2 and write_mode(args[1]) else None
    if name in OPENERS and (global_call or how == "ravel"):
        if flags & {"O_CREAT", "O_TRUNC"}:
            return f"{name} with " + "|".join(sorted(flags & {"O_CREAT", "O_TRUNC"}))
        return None
    if name in AT_CALLS and global_call and "AT_FDCWD" in flags:
        if name in ("openat", "openat2") and not flags & {"O_CREAT", "O_TRUNC"}:
            return None
        return f"{name} with AT_FDCWD"
    if name in OWN_BY_PATH and (global_call or how == "ravel"):
        return name
    if name == "open" and how == "DirHandle" and "Create" in flags:
        return "DirHandle::open with Missing::Create"
    if how is not None and how.split("::")[-1] in FILESYSTEM_QUALIFIERS and name in FILESYSTEM_WRITERS:
        return f"std::filesystem::{name}"
    if how is not None and how.split("::")[-1] in FILESYSTEM_QUALIFIERS and name == "last_write_time":
        return "std::filesystem::last_write_time given a time" if len(args) >= 2 and not (
            len(args) == 2 and names_in([args[1]]) & {"ec", "error", "err"}) else None
    if name in POSIX_WRITERS and global_call:
        if name == "remove" and len(args) != 1:
            return None  # std::remove(first, last, value), the algorithm
        if how is None and name in ("remove", "link", "truncate", "rename") and not posix_looking(args):
            return None
        return name
    if name in LIBRARY_WRITERS and global_call:
        return name
    if name == "zip_open" and global_call:
        return None if "ZIP_RDONLY" in flags else "zip_open for writing"
    if name == "posix_spawn_file_actions_addopen" and flags & {"O_CREAT", "O_TRUNC"}:
        return f"{name} with " + "|".join(sorted(flags & {"O_CREAT", "O_TRUNC"}))
    return None


def posix_looking(args):
    """Whether an unqualified call of a C library name passes what the C
    library takes (paths as char pointers), not one of our own functions of
    that name: its paths are taken with c_str(), os_path or a literal."""
    for arg in args[:2]:
        values = [value for _, value, _ in arg]
        if "c_str" in values or "os_path" in values or (arg and arg[0][0] == "string"):
            return True
    return False


BODY_KEYWORDS = {"struct", "class", "union", "enum", "namespace", "extern"}
NOT_FUNCTION_NAMES = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
                      "noexcept", "requires", "static_assert", "operator"}


def function_names(toks):
    """For each token index, the name of the function whose body holds it
    (None outside any function): the name before the first "(" of the
    declaration that opens the body. Namespace, class and extern bodies are
    looked inside."""
    owner = [None] * len(toks)
    i = 0
    start = 0
    while i < len(toks):
        value = toks[i][1]
        if value in (";", "}"):
            start = i + 1
        elif value == ":" and i > 0 and toks[i - 1][1] in ("public", "private", "protected"):
            start = i + 1
        elif value in ("(", "["):
            macro = i > 0 and i - 1 == start and toks[i - 1][0] == "name" and toks[i - 1][1].isupper()
            i = closing(toks, i)
            if macro:
                start = i + 1  # a macro invoked at namespace scope ends its own declaration
        elif value == "{":
            declaration = toks[start:i]
            if opens_scope(declaration):
                start = i + 1
                i += 1
                continue
            end = closing(toks, i)
            name = declared_function(declaration)
            if name:
                for j in range(i, end + 1):
                    owner[j] = name
            i = end
            start = i + 1
        i += 1
    return owner


def opens_scope(declaration):
    """Whether a declaration before a brace opens a namespace, class, enum or
    extern body: one of those words before any "(" or "="."""
    for _, value, _ in declaration:
        if value in ("(", "="):
            return False
        if value in BODY_KEYWORDS:
            return True
    return False


def declared_function(declaration):
    """The function a declaration before a body names, or None."""
    for index, (kind, value, _) in enumerate(declaration):
        if value == "=":
            return None  # an initializer, a lambda's variable among them
        if value == "(" and index > 0:
            before_kind, before, _ = declaration[index - 1]
            if before_kind == "name" and before not in NOT_FUNCTION_NAMES:
                return before
            return None
    return None


WATCHED = re.compile(r"\b(?:" + "|".join(sorted(
    WRITE_STREAMS | WRITE_SINKS | FILESYSTEM_WRITERS | POSIX_WRITERS | OPENERS | AT_CALLS | OWN_BY_PATH |
    LIBRARY_WRITERS | {"fopen", "fopen64", "freopen", "zip_open", "posix_spawn_file_actions_addopen",
                       "last_write_time", "DirHandle"})) + r")\b")


def findings(text):
    """The writers by path of a C++ text as (line, call, function)."""
    if not WATCHED.search(text):
        return []
    toks = tokens(strip_preprocessor(text))
    owner = function_names(toks)
    found = []
    for index in range(len(toks)):
        what = finding(toks, index)
        if what:
            found.append((toks[index][2], what, owner[index]))
    return found


def listed(relative, function):
    entry = BY_DESIGN.get(relative)
    return entry is not None and (entry[1] is None or function in entry[1])


def check_list(used):
    """Every entry of the list must still stand for a writer by path: one
    that no longer does would hide the next writer of its file unseen.
    used holds the (file, function) of every finding the list lets pass."""
    stale = 0
    for f, (_, functions, _) in sorted(BY_DESIGN.items()):
        for function in sorted(functions) if functions else [None]:
            if not any(file == f and (function is None or name == function) for file, name in used):
                what = f"{f} ({function})" if function else f
                print(f"{what}: listed as writing by path by design but does not; take it off the list")
                stale += 1
    return stale


def main(argv):
    if len(argv) == 3 and argv[1] == "--marked":
        return check_marked(argv[2], "// by path", lambda text: (line for line, _, _ in findings(text)), "a writer by path")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if len(argv) == 1:
        os.chdir(root)
    paths = argv[1:] or ["src", "app"]
    count = 0
    used = set()
    for path in sources(paths, (".cpp", ".h", ".hpp", ".cc", ".c")):
        relative = os.path.normpath(os.path.relpath(path, ".")) if not os.path.isabs(path) else path
        if relative in PRIMITIVES:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, what, function in findings(text):
            if listed(relative, function):
                used.add((relative, function))
                continue
            where = f" in {function}" if function else ""
            print(f"{path}:{line}: {what}{where} reaches a file by its path; {FIX}")
            count += 1
    if len(argv) == 1:
        count += check_list(used)
    if count:
        print(f"{count} writers by path (scripts/writes-by-path.py says why and how to move them)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
