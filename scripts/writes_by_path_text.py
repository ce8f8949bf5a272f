"""The text reading of scripts/writes-by-path.py: the writers by path a
C++ text shows, each as (kind, what) at its line and in its function. The
tables below name every writer the check knows, those of the paths a child
is handed in writes_by_path_children.py; the script's docstring says what
makes each one a writer by path."""

import os
import re

from cpp_text import closing, closing_angle, functions, macro_definitions, strip_preprocessor, tokens
from writes_by_path_children import child_findings
from writes_by_path_list import HELPERS
from writes_by_path_values import (COMMAND_OPTION, PATH, REDIRECTION, UNREADABLE, Values, judge_command,
                                   judge_flags, judge_folder, judge_missing, judge_mode, own_descriptor,
                                   shell_commands, stream_mode_writes, string_content, writing_commands)

# Stream types that open a name for writing whatever they are given.
WRITE_STREAMS = {"ofstream": "std::ofstream", "fstream": "std::fstream", "wofstream": "std::ofstream",
                 "wfstream": "std::fstream", "basic_ofstream": "std::ofstream", "basic_fstream": "std::fstream"}
# The names a stream buffer's open is reached through.
READ_STREAMS = {"ifstream", "wifstream", "basic_ifstream", "filebuf", "wfilebuf", "basic_filebuf"}
STREAM_NAMES = READ_STREAMS | set(WRITE_STREAMS)

# std::filesystem's writers.
FILESYSTEM_WRITERS = {
    "create_directories", "create_directory", "create_directory_symlink", "create_symlink",
    "create_hard_link", "rename", "remove", "remove_all", "copy", "copy_file", "copy_symlink",
    "permissions", "resize_file", "last_write_time",
}
# Those whose name no other common function shares: a call of one found by
# argument-dependent lookup is std::filesystem's.
FILESYSTEM_OWN_NAMES = {
    "create_directories", "create_directory", "create_directory_symlink", "create_symlink",
    "create_hard_link", "remove_all", "copy_file", "copy_symlink", "permissions", "resize_file", "last_write_time",
}
FILESYSTEM_QUALIFIERS = {"fs", "stdfs", "filesystem"}

# The C library's writers by path (unqualified, :: or std::).
POSIX_WRITERS = {
    "rename", "remove", "unlink", "rmdir", "chmod", "chown", "lchown", "mkdir", "mkfifo", "mknod",
    "symlink", "link", "truncate", "utime", "utimes", "lutimes", "creat", "mkstemp", "mkostemp", "mkstemps",
    "mkostemps", "mkdtemp",
}

# Calls that open by path; a writer when their flags ask to write.
OPENERS = {"open", "open64", "open_cloexec", "g_open"}

# The *at calls: by path when given AT_FDCWD instead of a held folder, or a
# folder descriptor the text cannot tell is a held folder's. Call -> the
# positions of its folder descriptors.
FOLDER_ARGUMENTS = {
    "openat": (0,), "openat2": (0,), "mkdirat": (0,), "mkfifoat": (0,), "mknodat": (0,), "unlinkat": (0,),
    "renameat": (0, 2), "renameat2": (0, 2), "fchmodat": (0,), "fchownat": (0,), "linkat": (0, 2),
    "symlinkat": (1,), "utimensat": (0,),
}
AT_CALLS = set(FOLDER_ARGUMENTS)

# The application's own by-path writers, core's primitives that make, write,
# move or remove at the path they are given: name -> the class that
# qualifies it ("" for a free function of core).
OWN_BY_PATH = {
    "atomic_write_file": "", "create_private_directory": "", "ensure_private_directory": "",
    "acquire": "FileLock", "try_acquire": "FileLock", "make": "TemporaryFolder", "remove": "TemporaryFolder",
    "open_creating": "DirHandle", "open_private_root": "", "open_below": "DirHandle",
    "open_own_folder_in_home": "", "tighten_private_tree": "", "prepare_directory": "PrivateLogFile",
}
# Those that make what is missing only as a Missing they are given asks: name
# -> (the position of the Missing, whether one left out makes it).
MISSING_ARGUMENT = {"open_private_root": (1, True), "open_below": (2, False)}

# Library calls that write by the name they are given.
LIBRARY_WRITERS = {
    "sqlite3_open", "sqlite3_open_v2", "sqlite3_open16",
    "cairo_surface_write_to_png", "gdk_pixbuf_save", "gdk_pixbuf_savev",
    "g_file_set_contents", "g_file_set_contents_full", "g_mkdir", "g_mkdir_with_parents", "g_rename",
    "g_remove", "g_unlink", "g_rmdir", "g_chmod", "g_creat", "g_file_replace", "g_file_replace_async",
    "g_file_replace_contents", "g_file_replace_contents_async", "g_file_replace_readwrite",
    "g_file_create", "g_file_create_async", "g_file_create_readwrite", "g_file_delete", "g_file_delete_async",
    "g_file_make_directory", "g_file_make_directory_async", "g_file_make_directory_with_parents",
    "g_file_make_symbolic_link", "g_file_trash", "g_file_copy", "g_file_copy_async", "g_file_move",
    "g_file_move_async", "g_file_append_to", "g_file_append_to_async", "g_file_set_attribute",
    "g_key_file_save_to_file",
    # GLib's temporaries (in the shared temporary folder, or at a template's path).
    "g_mkstemp", "g_mkstemp_full", "g_mkdtemp", "g_mkdtemp_full", "g_file_open_tmp", "g_dir_make_tmp",
    "g_file_new_tmp", "g_file_new_tmp_async", "g_file_new_tmp_dir_async",
    # GIO's renames, attribute (mode, owner, time) writes, and the rest of its writers.
    "g_file_set_display_name", "g_file_set_display_name_async", "g_file_set_attribute_string",
    "g_file_set_attribute_byte_string", "g_file_set_attribute_uint32", "g_file_set_attribute_int32",
    "g_file_set_attribute_uint64", "g_file_set_attribute_int64", "g_file_set_attributes_from_info",
    "g_file_set_attributes_async", "g_file_copy_attributes", "g_file_replace_contents_bytes_async",
    "g_file_replace_readwrite_async", "g_file_create_readwrite_async", "g_file_open_readwrite",
    "g_file_open_readwrite_async", "g_file_trash_async", "g_file_make_symbolic_link_async",
    "g_file_make_directory_with_parents", "g_utime",
    # WebKit's saving of a page into the file it is given.
    "webkit_web_view_save_to_file",
}
# libzip's sources that read and write a file by its name: a writer where the
# function opens an archive on one with ZIP_CREATE or ZIP_TRUNCATE (or flags
# the check cannot read), or begins writing it.
ZIP_FILE_SOURCES = {"zip_source_file_create", "zip_source_file"}
# The socket families whose bind makes a socket file at the address's path.
PATH_SOCKETS = {"AF_UNIX", "AF_LOCAL", "sockaddr_un"}
# fmt's writers: output_file always writes; a file or buffered_file as its
# flags or mode ask (fmt's file::RDONLY, or an fopen mode).
FMT_WRITERS = {"output_file": "fmt::output_file", "file": "fmt::file", "buffered_file": "fmt::buffered_file"}
# The stdio openers, a writer when the mode asks to write.
FOPENERS = {"fopen", "fopen64", "freopen", "freopen64", "g_fopen", "g_freopen"}

# spdlog's file sinks, and the loggers that make one, which open the name
# they are given for appending.
WRITE_SINKS = {
    "basic_file_sink_mt", "basic_file_sink_st", "rotating_file_sink_mt", "rotating_file_sink_st",
    "daily_file_sink_mt", "daily_file_sink_st", "hourly_file_sink_mt", "hourly_file_sink_st",
    "basic_file_sink", "rotating_file_sink", "daily_file_sink", "hourly_file_sink",
}
SPDLOG_LOGGERS = {
    "basic_logger_mt", "basic_logger_st", "rotating_logger_mt", "rotating_logger_st", "daily_logger_mt",
    "daily_logger_st", "daily_logger_format_mt", "daily_logger_format_st", "hourly_logger_mt", "hourly_logger_st",
}
SPDLOG = "spdlog's file sinks"

# curl's options that make it write a file at the name they are given.
CURL_FILE_OPTIONS = {"CURLOPT_COOKIEJAR", "CURLOPT_ALTSVC", "CURLOPT_HSTS"}

# SQL that makes SQLite write a database at a name.
# ATTACH names its file by any expression: a literal or parameter, a
# printf form (sqlite3_mprintf's %Q, %q, %s), a concatenation after the
# literal ("ATTACH " + name), a bare name SQLite takes as the file's.
SQL_WRITERS = [("VACUUM INTO", re.compile(r"\bVACUUM\b[^;]*\bINTO\b", re.I | re.S)),
               ("ATTACH", re.compile(r"\bATTACH\b(?:\s+DATABASE\b|\s*['\"?:@$%({]|\s+$|\s+\w+\s+AS\b)", re.I))]

SHELL = "shell redirection"
# A setting git's own -c is given for one run ("core.abbrev=40"): that -c names no shell.
GIT_SETTING = re.compile(r"[A-Za-z][A-Za-z0-9-]*\.(?:[^=]*\.)?[A-Za-z][A-Za-z0-9-]*=.*", re.S)

# The C library's writers whose names variables and other functions share.
AMBIGUOUS_NAMES = {"link", "remove", "rename", "truncate", "copy", "open"}

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Keywords that stand before a name without qualifying it.
KEYWORDS = {"return", "co_return", "co_await", "co_yield", "throw", "else", "case", "do", "new", "delete", "not",
            "and", "or", "sizeof"}


class Context:
    """What a file itself declares that changes how its names are reached:
    the aliases of std::filesystem, the names a using-declaration brings in,
    where a using-directive brings them all in, the aliases of DirHandle, the
    names it gives its own lambdas and variables, and the macros that stand
    for a writer."""

    def __init__(self, toks, text, owner, path):
        self.fs_qualifiers = set(FILESYSTEM_QUALIFIERS)
        self.fs_names = set()
        self.fs_everything = set()  # the functions (None: the whole file) a using-directive brings them into
        self.owner = owner
        self.dir_names = {"DirHandle"}
        self.locals = set()  # names the file gives a lambda or a variable (`auto remove = ...`)
        self.stream_names = set()  # names the file declares a stream or stream buffer by
        self.macros = {}
        self.path = path
        self._toks = toks
        self._functions = [f for f in dict.fromkeys(o for o in owner if o is not None)] if owner else []
        self._members = {}
        self.values = Values(toks, owner) if owner is not None else None
        self.sinks = []  # (Function, parameter index, judge, kind, what): a parameter that reaches a writer's argument
        self._read_declarations(toks)
        self.owner = None  # a macro's body stands in no function
        for name, body, _ in macro_definitions(text):
            if name in self.macros:
                continue
            for i in range(len(body)):
                what = finding(body, i, self) or mention(body, i, self, in_macro=True)
                if what:
                    self.macros[name] = what
                    break
        self.owner = owner

    def class_members(self, name):
        """The names of the members the class name declares or defines in
        this file or in the header beside it."""
        if name not in self._members:
            found = {f.key.split("::")[-1] for f in self._functions if f.key.startswith(name + "::")}
            texts = [self._toks]
            header = os.path.join(ROOT, os.path.splitext(self.path)[0] + ".h")
            if self.path.endswith((".cpp", ".cc")) and os.path.isfile(header):
                with open(header, encoding="utf-8", errors="replace") as f:
                    texts.append(tokens(strip_preprocessor(f.read())))
            for toks in texts:
                for i in range(len(toks) - 2):
                    if toks[i][1] in ("class", "struct") and toks[i + 1][1] == name:
                        at = i + 2
                        while at < len(toks) and toks[at][1] not in ("{", ";"):
                            at += 1
                        if at < len(toks) and toks[at][1] == "{":
                            end = closing(toks, at)
                            found |= {toks[j][1] for j in range(at, end) if toks[j][0] == "name"
                                      and toks[j + 1][1] == "(" and toks[j - 1][1] not in (".", "->", "::")}
            self._members[name] = found
        return self._members[name]

    def values_for(self, toks):
        """What the names of toks (the file's, or a macro's body) are given."""
        if self.values is not None and self.values.toks is toks:
            return self.values
        return Values(toks, [None] * len(toks))

    def _read_declarations(self, toks):
        for i, (kind, value, _) in enumerate(toks):
            if value in STREAM_NAMES:
                at = i + 1
                if at < len(toks) and toks[at][1] == "<":
                    at = (closing_angle(toks, at) or at) + 1
                while at < len(toks) and toks[at][1] in ("const", "&", "*", "&&"):
                    at += 1
                if at < len(toks) and toks[at][0] == "name":
                    self.stream_names.add(toks[at][1])
            if kind == "name" and 0 < i < len(toks) - 1 and toks[i + 1][1] == "=" \
                    and toks[i - 1][1] in ("auto", "const", "&", "*", "&&"):
                self.locals.add(value)
            if value == "namespace" and i + 3 < len(toks) and toks[i + 2][1] == "=":
                target = names_until(toks, i + 3, ";")
                if target[-1:] and (target[-1] == "filesystem" or target[-1] in self.fs_qualifiers):
                    self.fs_qualifiers.add(toks[i + 1][1])
            elif value == "using" and i + 1 < len(toks):
                if toks[i + 1][1] == "namespace":
                    target = names_until(toks, i + 2, ";")
                    if target[-1:] and target[-1] in self.fs_qualifiers:
                        self.fs_everything.add(self.owner[i] if self.owner else None)
                elif i + 2 < len(toks) and toks[i + 2][1] == "=":
                    target = names_until(toks, i + 3, ";")
                    if target[-1:] == ["DirHandle"]:
                        self.dir_names.add(toks[i + 1][1])
                else:
                    target = names_until(toks, i + 1, ";")
                    if len(target) >= 2 and target[-2] in self.fs_qualifiers and target[-1] in FILESYSTEM_WRITERS:
                        self.fs_names.add(target[-1])


def names_until(toks, index, end):
    """The names from toks[index] up to the token end."""
    names = []
    for kind, value, _ in toks[index:index + 12]:
        if value == end:
            break
        if kind == "name":
            names.append(value)
    return names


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
        if i > 1 and toks[i - 2][0] == "name" and toks[i - 2][1] not in KEYWORDS:
            parts.insert(0, toks[i - 2][1])
            i -= 2
        else:
            parts.insert(0, "")
            break
    if not parts:
        return None
    return "::".join(parts)


def declared_here(toks, index):
    """Whether the name at toks[index] is declared, not called: a type stands
    before it (its qualifiers skipped)."""
    i = index
    while i > 1 and toks[i - 1][1] == "::" and toks[i - 2][0] == "name" and toks[i - 2][1] not in KEYWORDS:
        i -= 2
    if i > 0 and toks[i - 1][1] == "::":
        i -= 1
    if i == 0:
        return False
    kind, before, _ = toks[i - 1]
    if kind == "name":
        return before not in KEYWORDS and before != "using"
    if before in ("&", "*", "&&") and i > 1:
        # `Type const& name(`: a declaration; `(&name`, `= &name`: the address taken.
        kind, before, _ = toks[i - 2]
        return (kind == "name" and before not in KEYWORDS) or before == ">"
    return before == ">" and not (i > 1 and toks[i - 2][1] == "-")


def call_open(toks, index):
    """The index of the "(" that calls the name at toks[index], its template
    arguments passed over; None when it is not called."""
    i = index + 1
    if i < len(toks) and toks[i][1] == "<":
        end = closing_angle(toks, i)
        if end is None:
            return None
        i = end + 1
    return i if i < len(toks) and toks[i][1] == "(" else None


def names_in(arg_list):
    return {value for arg in arg_list for kind, value, _ in arg if kind == "name"}


def literal_text(arg):
    """The text of an argument made of string literals alone, else None."""
    literals = [value for kind, value, _ in arg if kind in ("string", "raw")]
    if not literals or len(literals) != len(arg):
        return None
    return "".join(string_content(literal) for literal in literals)


def write_flags(arg, ctx, toks, index):
    """Whether open flags given at toks[index] ask to write, create, truncate
    or append, or cannot be read (a parameter, a call, a name whose values
    the text does not show): see writes_by_path_values."""
    return judge_flags(ctx.values_for(toks), arg, index)


def foreign_flags(arg):
    """Whether flags are another library's constants (SQLITE_OPEN_...): the
    call is not the C library's open."""
    return any(kind == "name" and re.fullmatch(r"[A-Z][A-Z0-9]*_[A-Z0-9_]+", value) and not value.startswith("O_")
               for kind, value, _ in arg)


def to_dev_null(arg):
    return literal_text(arg) == "/dev/null"


def global_call(how):
    return how in (None, "", "std")


def filesystem_call(name, how, args, ctx, index):
    """Whether a call of name reached as how is std::filesystem's writer."""
    if name not in FILESYSTEM_WRITERS:
        return False
    if how is not None:
        return how.split("::")[-1] in ctx.fs_qualifiers
    everything = None in ctx.fs_everything or (ctx.owner and ctx.owner[index] in ctx.fs_everything)
    if name in FILESYSTEM_OWN_NAMES or name in ctx.fs_names or everything:
        if name == "remove" and len(args) == 3:
            return False  # std::remove(first, last, value), the algorithm
        if name == "copy" and len(args) == 3 and "copy_options" not in names_in(args):
            return False  # std::copy(first, last, out), the algorithm
        return True
    # Found by argument-dependent lookup on a path: told by what it is given.
    if name == "rename":
        return len(args) == 3
    if name == "remove":
        return len(args) == 2
    if name == "copy":
        return "copy_options" in names_in(args) or len(args) == 4
    return False


def last_write_time_given_a_time(args):
    return len(args) >= 2 and not (len(args) == 2 and names_in([args[1]]) & {"ec", "error", "err"})


def finding(toks, index, ctx):
    """The writer by path called at toks[index], as (kind, what), else None."""
    kind, name, _ = toks[index]
    if kind != "name":
        return None
    how = qualifier(toks, index)
    if name in CURL_FILE_OPTIONS:
        return (name, f"curl's {name}")
    if how == "member":
        return member_finding(toks, index, ctx)
    if declared_here(toks, index):
        return None
    if name in ctx.macros:
        writer, what = ctx.macros[name]
        return (writer, f"{what} through the macro {name}")
    if name in WRITE_STREAMS and how in (None, "std"):
        return (WRITE_STREAMS[name], f"std::{name}")
    if name in READ_STREAMS and how in (None, "std"):
        return stream_made(toks, index, ctx)
    if name in FMT_WRITERS and (name == "output_file" and how != "member" or how and how.split("::")[0] == "fmt"):
        return fmt_finding(toks, index, ctx)
    if name in WRITE_SINKS:
        return (SPDLOG, f"spdlog's {name}")
    if name == "file_helper" and how and how.split("::")[-1] == "details":
        return (SPDLOG, "spdlog's details::file_helper")
    opened = call_open(toks, index)
    if opened is None:
        return None
    args = arguments(toks, opened)
    flags = names_in(args)
    if name in SPDLOG_LOGGERS:
        return (SPDLOG, f"spdlog's {name}")
    if name in FOPENERS and global_call(how):
        mode = args[1] if len(args) >= 2 else []
        writes = judge_mode(ctx.values_for(toks), mode, opened) if mode else True
        return (name, f"{name} for writing") if writes and not (args and to_dev_null(args[0])) else None
    # Flags of another library's: another open of that name (SQLite's, a
    # member called from inside its class), judged as a helper below.
    if name in OPENERS and (global_call(how) or how == "ravel") and not (len(args) >= 2 and foreign_flags(args[1])) \
            and not (how is None and own_member(ctx, index, name)):
        creates = len(args) >= 3 and name != "g_open"  # a mode: what only a creating open needs
        if len(args) >= 2 and (write_flags(args[1], ctx, toks, opened) or creates) and not to_dev_null(args[0]):
            return (name, f"{name} to write")
        return None
    if name in AT_CALLS and global_call(how):
        if name == "openat" and not (len(args) >= 3 and (write_flags(args[2], ctx, toks, opened) or len(args) >= 4)):
            return None
        return folder_finding(name, args, ctx, toks, index)
    if name in OWN_BY_PATH and own_call(name, how, args, ctx):
        owner = OWN_BY_PATH[name]
        kind = f"{owner}::{name}" if owner else name
        if name in MISSING_ARGUMENT:
            return missing_finding(kind, args, ctx, toks, index)
        return (kind, kind)
    if name == "open" and how is not None and how.split("::")[-1] in ctx.dir_names and len(args) >= 2 \
            and "FinalLink" not in names_in(args[1:2]) and [v for _, v, _ in args[1]] != ["Missing", "::", "Fail"]:
        return ("DirHandle::open_creating", "DirHandle::open given a Missing")
    if how is None and name in ctx.locals:
        return None  # a lambda or variable of the file's own of that name
    if filesystem_call(name, how, args, ctx, index):
        if name == "last_write_time" and not last_write_time_given_a_time(args):
            return None
        return (f"std::filesystem::{name}", f"std::filesystem::{name}")
    if name in POSIX_WRITERS and global_call(how):
        if name == "remove" and len(args) != 1:
            return None  # std::remove(first, last, value), the algorithm
        if how is None and name in ("remove", "link", "truncate", "rename") and not posix_looking(args):
            return None
        return (name, name)
    if name in LIBRARY_WRITERS and global_call(how):
        return (name, name)
    if name == "zip_open" and global_call(how):
        return None if "ZIP_RDONLY" in flags else ("zip_open", "zip_open for writing")
    if name in ZIP_FILE_SOURCES and global_call(how):
        return zip_source_finding(toks, index, ctx)
    if name == "bind" and how in (None, "") and len(args) == 3:
        return bind_finding(toks, index, ctx)
    if name == "posix_spawn_file_actions_addopen":
        if len(args) >= 4 and write_flags(args[3], ctx, toks, opened) and not to_dev_null(args[2]):
            return (name, f"{name} to write")
        return None
    if name in ("system", "popen") and global_call(how):
        command = args[0] if args else []
        literals = [string_content(v) for k, v, _ in command if k in ("string", "raw")]
        if any(REDIRECTION.search(text) for text in literals):
            return (SHELL, f"a redirection in {name}'s command")
        for command in (c for text in literals for c in writing_commands(text)):
            return (f"shell {command}", f"{command} in {name}'s command")
        if not literals:
            return (SHELL, f"{name} given a command the check cannot read")
        return None
    helper = helper_called(name, how, ctx, index)
    if helper:
        return (helper, f"{helper}, which writes by path")
    return None


def folder_finding(name, args, ctx, toks, index):
    """The finding of an *at call by the folders it is given: AT_FDCWD, or a
    descriptor the text cannot follow; a parameter is followed to the
    function's calls (Context.sinks)."""
    verdict = set()
    values = ctx.values_for(toks)
    for position in FOLDER_ARGUMENTS[name]:
        if name == "linkat" and position == 0 and len(args) > 1 and own_descriptor(values, args[1], index):
            continue  # the file one of the process's own descriptors holds (an O_TMPFILE's), linked by its fd
        if position < len(args):
            verdict |= judge_folder(values, args[position], index)
    return verdict_finding(verdict, ctx, toks, index, judge_folder, name, f"{name} with AT_FDCWD",
                           f"{name} given a folder descriptor the check cannot tell is a held folder's",
                           f"{name}'s folder")


def missing_finding(kind, args, ctx, toks, index):
    """The finding of a folder's opener that makes what is missing as the
    Missing it is given asks; a parameter is followed to the function's calls."""
    position, made = MISSING_ARGUMENT[kind.split("::")[-1]]
    if position >= len(args):
        return (kind, kind) if made else None
    verdict = judge_missing(ctx.values_for(toks), args[position], index)
    return verdict_finding(verdict, ctx, toks, index, judge_missing, kind, f"{kind} given Missing::Create",
                           f"{kind} given a Missing the check cannot read", f"{kind}'s Missing")


def verdict_finding(verdict, ctx, toks, index, judge, kind, by_path, unreadable, what):
    """The finding a judgement of an argument's values gives: by_path where a
    value reaches a path, unreadable where the check cannot read one; a
    parameter of the function is followed to its calls (Context.sinks),
    judged there by judge."""
    if PATH in verdict:
        return (kind, by_path)
    if UNREADABLE in verdict:
        return (kind, unreadable)
    function = ctx.owner[index] if ctx.values is not None and toks is ctx.values.toks else None
    for _, parameter in verdict:
        ctx.sinks.append((function, parameter, judge, kind, what))
    return None


def own_member(ctx, index, name):
    """Whether an unqualified call of name at toks[index] stands in a member
    of a class that has a member of that name (its own factory or member
    open), which the call reaches before any function of the C library."""
    caller = ctx.owner[index] if ctx.owner else None
    if caller is None or "::" not in caller.key:
        return False
    return name in ctx.class_members(caller.key.split("::")[-2])


def zip_source_finding(toks, index, ctx):
    """A libzip file source made where its function opens an archive on a
    source with ZIP_CREATE or ZIP_TRUNCATE (or flags the check cannot
    read), or begins writing one: the archive is written at the name."""
    function = ctx.owner[index] if ctx.owner else None
    body = range(function.first, function.last) if function else range(len(toks))
    for i in body:
        value = toks[i][1]
        if value == "zip_source_begin_write":
            return (toks[index][1], f"{toks[index][1]}, which a write of the source writes at its name")
        opened = call_open(toks, i) if value == "zip_open_from_source" else None
        if opened is not None:
            args = arguments(toks, opened)
            flags = [v for k, v, _ in (args[1] if len(args) > 1 else []) if k in ("name", "number")]
            if not flags or any(f not in ("ZIP_RDONLY", "ZIP_CHECKCONS", "ZIP_EXCL", "0") for f in flags):
                return (toks[index][1], f"{toks[index][1]} opened as an archive that may be made or truncated")
    return None


def bind_finding(toks, index, ctx):
    """A bind of a socket in a function that makes a path socket's address
    (sockaddr_un, AF_UNIX): it makes a socket file at the address's path,
    unless the name is abstract (its first byte set to 0)."""
    function = ctx.owner[index] if ctx.owner else None
    if function is None:
        return None
    body = toks[function.first:function.last]
    if not any(v in PATH_SOCKETS for _, v, _ in body):
        return None
    for i in range(len(body) - 5):
        if body[i][1] == "sun_path" and [v for _, v, _ in body[i + 1:i + 5]] == ["[", "0", "]", "="] \
                and body[i + 5][1] in ("0", "'\\0'"):
            return None  # an abstract name: no file
    return ("bind", "bind of a socket at a path")


def own_call(name, how, args, ctx):
    """Whether a call of name reached as how is one of the application's own
    by-path writers."""
    owner = OWN_BY_PATH[name]
    if not owner:
        return global_call(how) or how == "ravel"
    last = how.split("::")[-1] if how else None
    if owner == "DirHandle":
        return last in ctx.dir_names
    return last == owner


def helper_called(name, how, ctx, index):
    """The by-design helper a call of name reached as how at toks[index]
    calls, or None: a member of a class qualified by the class (or not, from
    another member), a function of a file's own (in an unnamed namespace)
    only in that file."""
    for helper, file, local in helper_index().get(name, []):
        if local and os.path.normpath(ctx.path) != file and not ctx.path.endswith(os.sep + file):
            continue
        qualifiers = helper.split("::")[:-1]
        last = how.split("::")[-1] if how else how
        if qualifiers and qualifiers[-1][:1].isupper():
            caller = ctx.owner[index] if ctx.owner else None
            member = how is None and caller is not None and caller.key.startswith(qualifiers[-1] + "::")
            if last == qualifiers[-1] or member:
                return helper
        elif how in (None, "", "ravel") or last in qualifiers:
            return helper
    return None


_HELPER_INDEX = None


def helper_index():
    """For each helper's name: (helper, its file, whether only its file may
    call it), read from the helpers' files."""
    global _HELPER_INDEX
    if _HELPER_INDEX is None:
        _HELPER_INDEX = {}
        root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
        for file, names in HELPERS.items():
            with open(os.path.join(root, file), encoding="utf-8") as f:
                found, _ = functions(tokens(strip_preprocessor(f.read())))
            for helper in names:
                function = helper_function(found, helper)
                local = function is not None and "(anonymous namespace)" in function.full
                _HELPER_INDEX.setdefault(helper.split("::")[-1], []).append((helper, file, local))
    return _HELPER_INDEX


def helper_function(found, helper):
    """The Function among found that helper names ("agent_config::replace_json_file")."""
    for function in found:
        if ("::" + function.full.replace("(anonymous namespace)::", "")).endswith("::" + helper):
            return function
    return None


def member_finding(toks, index, ctx):
    """A member call that writes by path: a stream buffer's open for
    writing, or, on a stream the file declares (or one's rdbuf()), with a
    mode the check cannot read."""
    name = toks[index][1]
    opened = call_open(toks, index)
    if name in AT_CALLS and opened is not None:  # through a table of the calls (FsCalls)
        args = arguments(toks, opened)
        if name == "openat" and not (len(args) >= 3 and (write_flags(args[2], ctx, toks, opened) or len(args) >= 4)):
            return None
        return folder_finding(name, args, ctx, toks, index)
    if name != "open" or opened is None:
        return None
    args = arguments(toks, opened)
    modes = set()
    for arg in args[1:]:
        for i, (_, value, _) in enumerate(arg):
            if i >= 2 and arg[i - 1][1] == "::" and arg[i - 2][1] in ("ios", "ios_base", "basic_ios"):
                modes.add(value)
    if modes & {"out", "app", "trunc"}:
        return ("std::filebuf::open", "a stream buffer's open for writing")
    receiver = toks[index - 2] if index >= 2 else ("", "", 0)
    stream = receiver[1] in ctx.stream_names or receiver[1] == ")" and index >= 4 and toks[index - 4][1] == "rdbuf"
    if stream and len(args) >= 2 and stream_mode_writes(ctx.values_for(toks), args[1], index):
        return ("std::filebuf::open", "a stream buffer's open with a mode that writes or the check cannot read")
    return None


def stream_made(toks, index, ctx):
    """A reading stream or a stream buffer (std::ifstream, std::filebuf)
    made with a mode that writes or that the check cannot read."""
    at = index + 1
    if at < len(toks) and toks[at][1] == "<":
        at = (closing_angle(toks, at) or at) + 1
    if at < len(toks) and toks[at][0] == "name":
        at += 1  # the variable it makes
    if at >= len(toks) or toks[at][1] not in ("(", "{"):
        return None
    args = arguments(toks, at)
    if any(a[i][0] == a[i + 1][0] == "name" for a in args for i in range(len(a) - 1)):
        return None  # a declaration's parameters (`Type name`), not a call's arguments
    if len(args) >= 2 and stream_mode_writes(ctx.values_for(toks), args[1], at):
        return ("std::filebuf::open", f"a std::{toks[index][1]} opened with a mode that writes or the check "
                                      "cannot read")
    return None


def fmt_finding(toks, index, ctx):
    """fmt's output_file, and its file or buffered_file made with flags or a
    mode that write (or that the check cannot read)."""
    name = toks[index][1]
    if name == "output_file":
        return None if call_open(toks, index) is None else ("fmt::output_file", "fmt::output_file")
    at = index + 1
    if at < len(toks) and toks[at][0] == "name":
        at += 1  # the variable it makes
    if at >= len(toks) or toks[at][1] not in ("(", "{"):
        return None
    args = arguments(toks, at)
    if len(args) < 2:
        return None
    if name == "file":
        reads = all(value in ("fmt", "file", "RDONLY") or kind != "name" and value in ("::", "|")
                    for kind, value, _ in args[1])
        return None if reads else ("fmt::file", "fmt::file opened to write")
    writes = judge_mode(ctx.values_for(toks), args[1], at)
    return ("fmt::buffered_file", "fmt::buffered_file for writing") if writes else None


def mention(toks, index, ctx, in_macro=False):
    """A writer named without being called: a pointer taken to it (`&::unlink`,
    `= ::rename`, `&fs::remove_all`), or any writer a macro's body names."""
    kind, name, _ = toks[index]
    if kind != "name" or call_open(toks, index) is not None:
        return None
    how = qualifier(toks, index)
    if how == "member" or declared_here(toks, index):
        return None
    before = before_qualified(toks, index)
    taken = before == "&" or how is not None and before in ("=", ",", "(", "{", "return")
    if not (taken or in_macro):
        return None
    if how is None and not in_macro and name in AMBIGUOUS_NAMES:
        return None  # `&link`: the address of a variable of that name
    if name in POSIX_WRITERS and (global_call(how) or in_macro):
        return (name, f"a pointer to {name}")
    if name in LIBRARY_WRITERS and (global_call(how) or in_macro):
        return (name, f"a pointer to {name}")
    if name in FILESYSTEM_WRITERS and how is not None and how.split("::")[-1] in ctx.fs_qualifiers:
        return (f"std::filesystem::{name}", f"a pointer to std::filesystem::{name}")
    if name in OWN_BY_PATH and OWN_BY_PATH[name] and how and how.split("::")[-1] == OWN_BY_PATH[name]:
        return (f"{OWN_BY_PATH[name]}::{name}", f"a pointer to {OWN_BY_PATH[name]}::{name}")
    if name in OWN_BY_PATH and not OWN_BY_PATH[name]:
        return (name, f"a pointer to {name}")
    return None


def before_qualified(toks, index):
    """The token before the qualified name that ends at toks[index]."""
    i = index
    while i > 0 and toks[i - 1][1] == "::":
        i -= 1
        if i > 0 and toks[i - 1][0] == "name" and toks[i - 1][1] not in KEYWORDS:
            i -= 1
    return toks[i - 1][1] if i > 0 else ""


def posix_looking(args):
    """Whether an unqualified call of a C library name passes what the C
    library takes (paths as char pointers), not one of our own functions of
    that name: its paths are taken with c_str(), os_path or a literal."""
    for arg in args[:2]:
        values = [value for _, value, _ in arg]
        if "c_str" in values or "os_path" in values or (arg and arg[0][0] == "string"):
            return True
    return False


def literal_runs(toks):
    """The runs of adjacent string literals as (index of the first, text)."""
    runs = []
    i = 0
    while i < len(toks):
        if toks[i][0] in ("string", "raw"):
            j = i
            text = ""
            while j < len(toks) and toks[j][0] in ("string", "raw"):
                text += string_content(toks[j][1])
                j += 1
            runs.append((i, text))
            i = j
        else:
            i += 1
    return runs


def git_setting_follows(toks, i):
    """Whether the literal after the one at toks[i] is a setting of git's ("-c", "core.abbrev=40")."""
    return i + 2 < len(toks) and toks[i + 1][1] == "," and toks[i + 2][0] == "string" \
        and bool(GIT_SETTING.fullmatch(string_content(toks[i + 2][1])))


def literal_findings(toks, owner, ctx):
    """The writers by path that string literals ask for: SQL that writes a
    database at a name, and a command a shell is given with -c (or any
    cluster of options holding c) in a function that names a shell: any
    redirection in the function's literals, and a command the check cannot
    read (a parameter's is followed to the function's calls)."""
    found = []
    shells = {id(f) for i, f in enumerate(owner) if f is not None and toks[i][0] == "string"
              and COMMAND_OPTION.fullmatch(string_content(toks[i][1])) and not git_setting_follows(toks, i)}
    for index, text in literal_runs(toks):
        sql = re.sub(r"\\[ntrvf]", " ", text)  # a line break or tab written as its escape
        for kind, pattern in SQL_WRITERS:
            if pattern.search(sql):
                found.append((index, (kind, f"{kind} in SQL")))
        function = owner[index]
        if function is not None and id(function) in shells and not COMMAND_OPTION.fullmatch(text):
            if REDIRECTION.search(text):
                found.append((index, (SHELL, "a redirection in a shell's command")))
            for command in writing_commands(text):
                found.append((index, (f"shell {command}", f"{command} in a shell's command")))
    for index, command in shell_commands(toks, owner):
        verdict = {UNREADABLE} if command is None else judge_command(ctx.values, command, index)
        if PATH in verdict:
            found.append((index, (SHELL, "a redirection in a shell's command")))
        elif UNREADABLE in verdict:
            found.append((index, (SHELL, "a shell given a command the check cannot read")))
        for _, command in sorted(v for v in verdict if v[0] == "runs"):
            found.append((index, (f"shell {command}", f"{command} in a shell's command")))
        for _, parameter in (v for v in verdict if v[0] == "parameter"):
            ctx.sinks.append((owner[index], parameter, judge_command, SHELL, "a shell's command"))
    found.extend(child_findings(toks, owner, ctx.values, ctx.sinks))
    return found


# What a value that makes its writer write by path is, for the findings at a caller.
GIVEN = {judge_missing: "Missing::Create"}


def passed_findings(sources):
    """The findings at the calls that hand a function's parameter on to a
    writer's argument (an *at call's folder, a shell's command) where the
    caller gives AT_FDCWD, a redirection, or a value the check cannot read;
    each caller whose own parameter is handed on is followed in turn. Also
    {full name: (kind, name)} of every function whose parameter reaches a
    writer's argument: the object reading asks that each call of one be
    spelled by its name, so that the text judges it."""
    found = []
    passing = {}
    pending = [(source, sink) for source in sources for sink in source.sinks]
    done = set()
    while pending:
        source, (function, parameter, judge, kind, what) = pending.pop()
        if function is None:
            continue
        if (id(function), parameter, judge) in done:
            continue
        done.add((id(function), parameter, judge))
        scopes = function.full.split("::")
        name = scopes.pop()
        passing[function.full] = (kind, name)
        total = len(function.parameters)
        required = sum(default is None for default in function.defaults)
        for caller_source in sources:
            toks = caller_source.toks
            for at in caller_source.call_sites.get(name, ()):
                how = qualifier(toks, at)
                if how == "member" and "::" not in function.key or how and how != "member" and how.split("::")[-1] \
                        not in (scopes[-1:] or [""]):
                    continue  # another scope's function of that name
                args = arguments(toks, call_open(toks, at))
                if not required <= len(args) <= total:
                    continue
                if parameter < len(args):
                    verdict = judge(caller_source.values, args[parameter], at)
                    caller = caller_source.owner[at]
                else:  # the default the function's own text gives it
                    verdict = judge(source.values, function.defaults[parameter], function.first)
                    caller = None
                line = toks[at][2]
                if PATH in verdict:
                    found.append((caller_source.path, line, kind, f"{name} given {GIVEN.get(judge, 'a path')} for "
                                                                  f"{what}", caller_source.owner[at]))
                elif UNREADABLE in verdict:
                    found.append((caller_source.path, line, kind,
                                  f"{name} given a value for {what} the check cannot read", caller_source.owner[at]))
                for _, command in sorted(v for v in verdict if v[0] == "runs"):
                    found.append((caller_source.path, line, f"shell {command}",
                                  f"{name} given a command that runs {command} for {what}", caller_source.owner[at]))
                for _, given in (v for v in verdict if v[0] == "parameter"):
                    pending.append((caller_source if caller else source,
                                    (caller or function, given, judge, kind, what)))
    return found, passing


class Source:
    """One source file read as text: its functions, the writers its text
    shows, and for each function the names it calls and names."""

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.toks = tokens(strip_preprocessor(text))
        self.functions, self.owner = functions(self.toks)
        self.findings = []  # (line, kind, what, Function or None)
        ctx = Context(self.toks, text, self.owner, path)
        self.values = ctx.values
        seen = set()
        for index in range(len(self.toks)):
            what = finding(self.toks, index, ctx) or mention(self.toks, index, ctx)
            if what:
                seen.add((self.toks[index][2], what[0]))
                self.findings.append((self.toks[index][2], what[0], what[1], self.owner[index]))
        for index, what in literal_findings(self.toks, self.owner, ctx):
            if (self.toks[index][2], what[0]) not in seen:
                seen.add((self.toks[index][2], what[0]))
                self.findings.append((self.toks[index][2], what[0], what[1], self.owner[index]))
        self.sinks = ctx.sinks
        # Where each name is called (not declared): for following a parameter to its callers.
        self.call_sites = {}
        for index, (kind, value, _) in enumerate(self.toks):
            if kind == "name" and call_open(self.toks, index) is not None and not declared_here(self.toks, index):
                self.call_sites.setdefault(value, []).append(index)
        self.calls = {}
        self.names = {}
        for f in self.functions:
            body = self.toks[f.first:f.last + 1]
            self.names[id(f)] = {v for k, v, _ in body if k == "name"}
            self.calls[id(f)] = {body[i][1] for i in range(len(body) - 1)
                                 if body[i][0] == "name" and call_open(body, i) is not None}

    def kinds(self, function):
        return {kind for _, kind, _, f in self.findings if f is function}
