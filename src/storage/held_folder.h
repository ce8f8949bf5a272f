// Database files reached through their folder held open. SQLite names a
// database's companions (its write-ahead log "-wal", shared memory "-shm",
// rollback journal "-journal", and the super-journal "-mj…" of a
// transaction over several files) by the database's own name; given the held
// folder's descriptor path ("/proc/self/fd/{fd}/{name}") through a VFS that
// keeps that name as it is, every file of the database is reached inside the
// folder that was held, whatever link or other folder stands at the folder's
// path since. Each look SQLite takes at a companion's name, each open and
// each removal by it, goes through the database's own-file rules (as
// core/own_files.h has them, a file of the database file's owner counting as
// the database's own): what stands there is used only when it is the
// database's own file (opened without following a link or waiting on a pipe,
// made exclusively 0600); a stranger (a link, a pipe, a folder, another
// user's file, a second name of a file that holds nothing its database
// needs) is moved aside whole and named in the log, and SQLite finds the name
// free. A log, journal or super-journal with a second name that holds what
// its database needs (a snapshot by hard links) is never set aside or hidden
// from SQLite: its bytes are taken into a new own file that takes its name
// (storage/held_companions.h), the other name keeping its file. Another
// user's that holds what its database needs is never set aside either: it
// is left, and the database is not opened with it, as SQLite refuses it. One
// descriptor is shared per folder for as long as any connection of this
// process uses it, because SQLite keeps the name of a database's shared
// memory as its first connection gave it.
//
// The main database, every connection of the start-up backup (to the database
// and to its copy) and the project-context stores are opened so. SQLite is
// handed the folder's descriptor path through the "ravel-held-folder" VFS,
// whose file layer's system calls (open, stat, access, unlink) the held folders
// take over for a companion's name; any other name goes on as before. A
// stranger is moved aside to "{name}.moved-aside-{unix ms}" and logged
// ("[database] SQLite's file ... has another name too; it was moved aside to
// ..."), after which SQLite finds the name free; removing a companion removes
// only the database's own file. A copied companion is logged ("... has
// another name too; its bytes were copied into a file of the application's
// own, which took its name, and the other name keeps its file as it was"); one
// that cannot be copied is left and shown to SQLite, whose opening of it
// fails. The copies are made under SQLite's exclusive lock on the database
// file (storage/sqlite_file_locks.h); a lock held for a moment (a transaction
// in rollback-journal mode) is waited for up to 1 s. Where another process
// has the database open under the other names, nothing is copied and the
// opening fails naming the file and that process. Another user's log, journal
// or super-journal (neither the user's nor the database file's owner's, as a
// run of root's leaves it) that holds what its database needs (read where it
// can be, else judged by its size) is named once in the log ("[database]
// SQLite's file ... belongs to another user (uid 0) and holds what its
// database needs; it is left as it is, and the database cannot be opened until
// the file is the user's again"); one that holds nothing the database needs is
// moved aside as any stranger. Where no logger exists (before the first,
// after the last) these lines go to standard error. So at a start and while
// the database is written, the user's file behind such a name is never
// written, removed or waited on, and a start (or the backup's check thread,
// which the exit joins) never blocks on a pipe there. What stands at the
// database's own name is opened without waiting on it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/result.h"

namespace ravel::storage {

/// Registers the held-folder file system with SQLite, once for the process;
/// whether it is there. Every opening of a connection calls it first, so that
/// no connection uses SQLite's file layer while it is being set up.
bool register_held_folder_vfs();

/// The held folder of a database file, shared by every connection to a file
/// in it: the one already shared for the same folder, or folder itself.
/// What SQLite's files there meet is logged under log_tag ("[database]"), the
/// first sharer's.
std::shared_ptr<DirHandle const> share_held_folder(DirHandle folder, std::string_view log_tag);

/// The URI SQLite opens name of folder by (to be opened with
/// SQLITE_OPEN_URI), or the text of why the folder cannot be reached through
/// its descriptor.
std::expected<std::string, std::string> held_database_uri(DirHandle const& folder, std::string_view name);

/// Whether SQLite gives name to a file beside a database: a name ending in
/// "-wal", "-shm" or "-journal", or in a super-journal's "-mj" and nine hex
/// digits.
bool is_companion_name(std::string_view name);

/// How many companions of the database name in folder that may hold what it
/// needs (its log, journal or a super-journal) this process has set aside
/// so far: a reader that counts before and after its reads knows whether it
/// read the database without one of them.
std::uint64_t companions_set_aside(DirHandle const& folder, std::string_view name);

/// Takes the database file name of folder as the database's own before a
/// connection opens it: where a regular file with a second name stands there
/// that no descriptor of this process has open (a snapshot by hard links),
/// its bytes are copied into a new own file that takes its name (as a
/// companion's are), so this database's writes never reach the other name's
/// file, and so are those of its log and journal that have a second name and
/// hold what it needs. Every copy is made under SQLite's exclusive lock on
/// the database file, so no other process writes any of them meanwhile;
/// where another process has the database open under another name of them
/// (holds SQLite's lock on the file beyond a short wait, or has the shared
/// memory beside it mapped) nothing is copied. What was done is logged under
/// the folder's tag. The text of why the copy failed or was not made
/// ("another process (pid 4242) has the database open under its other
/// name"), the files left as they are; anything else there is the opening's
/// to judge.
std::expected<void, std::string> own_database_file(DirHandle const& folder, std::string_view name);

/// A database file's name in its folder, held.
struct HeldDatabaseFile {
    std::shared_ptr<DirHandle const> folder;
    std::string name;
};

/// The folder of the database file at path, held and shared as
/// share_held_folder shares it, and the file's name there. Where a link to a
/// file stands at path, the folder and name of the file it leads to, beside
/// which SQLite makes the companions; else path's own folder, reached as
/// DirHandle::open reaches a folder the caller names. The file is taken as
/// the database's own (own_database_file) first; a failure to is an io
/// error. Where the database's files keep it from being opened as they
/// stand, nothing is changed and a database error names the file and who
/// holds it: another user's log, journal or super-journal that holds what the
/// database needs ("SQLite's file … belongs to another user (uid 0) and holds
/// what its database needs. Nothing was changed; …"), or a file with a second
/// name under which another process has the database open ("SQLite's file …
/// has another name too, under which another process (pid 4242) has the
/// database open. Nothing was changed; …").
Result<HeldDatabaseFile> hold_database_file(std::filesystem::path const& path, std::string_view log_tag);

}  // namespace ravel::storage
