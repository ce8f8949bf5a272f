// The names SQLite gives beside a database, the moments a stranger may come
// to stand at one (planted before a start, or put in place of the
// application's own file while the database is open and written), a file of
// the user's elsewhere that such a stranger names, and the check that what
// was planted now stands whole beside its name.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/file_strangers.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// The write-ahead log, the shared memory and the rollback journal.
inline constexpr char const* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

/// When a stranger comes to stand at a companion's name.
enum class CompanionMoment {
    AtAStart,      ///< planted while the database is closed, before it is opened
    DuringWrites,  ///< put in place of what stands there while the database is open and written
};

inline constexpr CompanionMoment kCompanionMoments[] = {CompanionMoment::AtAStart, CompanionMoment::DuringWrites};

inline char const* describe(CompanionMoment moment) {
    return moment == CompanionMoment::AtAStart ? "at a start" : "during writes";
}

/// Runs row(moment, suffix, stranger) for each moment, companion and
/// stranger, under a trace that names them.
template <class Row>
void for_each_companion_stranger(Row&& row) {
    for (auto const moment : kCompanionMoments)
        for (char const* suffix : kCompanionSuffixes)
            for (auto const& stranger : every_file_stranger()) {
                SCOPED_TRACE(std::string(stranger.name) + " at " + suffix + " " + describe(moment));
                row(moment, suffix, stranger);
            }
}

/// Puts the stranger at `at` in place of whatever stands there now (the
/// application's own file, which SQLite may hold open meanwhile); false where
/// this process cannot plant it.
inline bool plant_in_place(FileStranger const& stranger, std::filesystem::path const& at,
                           std::filesystem::path const& outside) {
    std::error_code ec;
    std::filesystem::remove(at, ec);
    return stranger.plant(at, outside);
}

/// A file of the user's outside the application's folders, which a link or a
/// second name at a companion's name names.
struct UsersFile {
    static constexpr char kText[] = "the user's own notes\n";
    std::filesystem::path path;

    explicit UsersFile(std::filesystem::path at) : path(std::move(at)) {
        write_text(path, kText);
        ::chmod(path.c_str(), 0644);
    }
    /// Whether it holds what it held, with its mode, and nothing was made
    /// through a link beside it.
    bool untouched() const {
        struct ::stat st {};
        return read_text(path) == kText && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 &&
               nothing_made_outside(path);
    }
};

/// Whether what was planted at `at` (as lstat saw it then) now stands whole at
/// the one name it was moved aside to.
inline ::testing::AssertionResult moved_aside_whole(struct ::stat const& planted, std::filesystem::path const& at) {
    auto const moved = moved_aside_from(at);
    if (moved.size() != 1)
        return ::testing::AssertionFailure() << moved.size() << " entries moved aside from " << at
                                             << (std::filesystem::exists(std::filesystem::symlink_status(at))
                                                     ? " (something stands at the name)"
                                                     : " (nothing stands at the name)");
    if (!is_planted_entry(planted, moved[0]))
        return ::testing::AssertionFailure() << moved[0] << " is not what was planted at " << at;
    return ::testing::AssertionSuccess();
}

/// moved_aside_whole, and log names the move ("{quoted at} {why}; it was
/// moved aside to …").
inline ::testing::AssertionResult moved_aside_and_named(struct ::stat const& planted, std::filesystem::path const& at,
                                                        std::string const& why, std::string const& log) {
    if (auto moved = moved_aside_whole(planted, at); !moved) return moved;
    if (log.find(debug_quote(at.native()) + " " + why + "; it was moved aside to") == std::string::npos)
        return ::testing::AssertionFailure() << "the log does not name the move from " << at << ":\n" << log;
    return ::testing::AssertionSuccess();
}

}  // namespace ravel::test
