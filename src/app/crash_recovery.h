// What a crash of an earlier run left half-done, settled at start-up before
// the shell exists and before any command is answered: git writes of several
// steps and the application's own locks (finished or undone by the recovery
// of their kind), and the temporaries and staged copies of document writes.
// A module's start-up step is one call here.
//
// Its order: it first waits for the git runs of instances gone before this
// start and ends what is left of them (a wait of a second or more is shown on
// the splash through GitRunWaitNotice), then makes the instance's family lock
// and records this instance's own runs, each handed that lock. Only then are
// the interrupted git writes recovered; after them come the studio's
// interrupted backups and restores, the sweep of stranded temporaries (the
// shared-board attachment cache, the data folder, the temporaries folder and
// the data folder's "temporary" whichever folder this start judges right,
// the reviewed-head hooks folders of killed git writes) and the rebuild of a
// recall index a killed write left marked. The run files it settled stay
// held until the interrupted writes are recovered, so a second start of the
// same data folder waits for both and finds them done.
//
// The temporaries that a copy or a replacement of an own file leaves beside
// it (".{name}.{pid}-{start}-{origin}.{random}.rvtmp") are swept, once their
// maker is proven gone, in each folder the application keeps such files in:
// the top of the data folder, each project-context store's folder
// ("project-context/v1/{key}"), "keychain", "logs" and the wire logs'
// folders in it, the log folder, the window state's folder and the home's
// ".ravelthorn". Each is held without following a link below the data folder
// or the home (the log and window state folders as the system resolves
// them, as their writers reach them), a missing one is left missing, and
// nothing else in them is touched; no tree is walked.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ravel {

class Database;

/// What the user is shown of the wait for the git runs of instances gone
/// before this start (either may be empty).
struct GitRunWaitNotice {
    /// Before the wait, when runs still run: how many, and the longest wait.
    std::function<void(std::size_t runs, std::chrono::milliseconds longest)> waiting;
    /// After a wait that waiting was told of.
    std::function<void()> over;
};

/// Whether an end of the start has been asked for (empty: never).
using StartStopRequested = std::function<bool()>;

/// The application's folders outside the data folder that hold files of its
/// own, whose stranded temporaries the recovery sweeps.
struct OwnFileFolders {
    std::filesystem::path log_dir;           ///< the log folder
    std::filesystem::path window_state_dir;  ///< the shell's folder of the window state
};

/// Runs every recovery once. Each result worth telling and each failure
/// prints one "[startup]" line through print; no failure stops start-up.
/// An end asked for (stop) stops it where it would wait for git runs of
/// gone instances (or for another start that settles them) or recover an
/// interrupted git write: nothing after that point runs, and the next start
/// settles what is left from the beginning. Answers where it stopped, as
/// "during …" or "before …"; nothing when it ran through.
std::optional<std::string> run_crash_recovery(Database& db, std::filesystem::path const& data_dir,
                                              OwnFileFolders const& folders,
                                              std::function<void(std::string const&)> const& print,
                                              GitRunWaitNotice const& notice = {},
                                              StartStopRequested const& stop = {});

}  // namespace ravel
