// What the held folders (storage/held_folder.h) make of a file that stands at
// a database's name or a companion's with a second name (a snapshot tool's
// `cp -al`, a backup by hard links): where the file holds what its database
// needs, its bytes are taken into a new file of the application's own, which
// takes its name, so the database keeps them and the other name keeps its
// file untouched; a file this process holds open already is used as it is.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"

namespace ravel::storage {

/// The kinds of file SQLite names after a database.
enum class CompanionKind {
    Log,           ///< "-wal", the write-ahead log
    SharedMemory,  ///< "-shm", rebuilt from the log whenever it is missing
    Journal,       ///< "-journal", the rollback journal
    SuperJournal,  ///< "-mj" and nine hex digits, a transaction over several databases
};

/// The kind of companion name is, and the name of its database; none for a
/// name that is no companion's.
struct CompanionName {
    CompanionKind kind;
    std::string database;
};
std::optional<CompanionName> companion_name(std::string_view name);

/// Whether the regular file open at fd holds what a database of kind may need
/// to be read as committed: a log with its header and a whole frame, a
/// journal that begins with a journal's header (one SQLite would roll back
/// from), a super-journal with anything in it. The shared memory never does.
bool holds_what_its_database_needs(int fd, CompanionKind kind);

/// Whether a companion of kind that cannot be read (another user's file)
/// may hold what its database needs, by its size st alone: room for a log's
/// header and a whole frame of the smallest page, for a journal's header,
/// anything in a super-journal.
bool may_hold_what_its_database_needs(struct ::stat const& st, CompanionKind kind);

/// Whether a descriptor of this process has the file st describes open (a
/// connection of this process uses it).
bool open_in_this_process(struct ::stat const& st);

/// How a take-over by copy ended.
enum class TakenOver {
    Done,     ///< the copy stands at the name; the other names keep the file
    Changed,  ///< the name held something else by the time the copy was made; nothing changed
};

/// Copies the bytes of the file open at from (st, a regular file found at
/// name of folder) into a new own file beside it (made exclusively, 0600,
/// synced) that then takes name's place in one step, while the same file
/// still stands there; the folder is synced. The system's text on failure,
/// the copy removed again.
std::expected<TakenOver, std::string> take_over_by_copy(DirHandle const& folder, std::string const& name, int from,
                                                        struct ::stat const& st);

}  // namespace ravel::storage
