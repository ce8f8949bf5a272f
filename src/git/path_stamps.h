// The paths a reading looked at, each with the stat data it found (or that
// nothing was there), so a later look can tell in-process whether what was
// read is still there as it was.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace ravel::git {

/// One path as a reading found it: its stat data, or nothing there.
struct PathStamp {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

/// The stamps of one reading begun at a moment of the file system's clock.
/// The reading can stand for later ones only while every path it stamped was
/// last changed before it began, as far as its stamp can prove (a change in
/// the same moment, or the same step of the file system's clock, would leave
/// the same stat data) and every stamp still holds.
class PathStamps {
public:
    explicit PathStamps(timespec began) : began_(began) {}

    /// A path found with st (as stat reports it, links followed). A path
    /// already stamped is stamped once.
    void add(std::string path, struct stat const& st);
    /// A path where nothing is. Left out when the folder that would hold it
    /// is stamped (an entry added to a folder changes its stat data).
    void add_missing(std::string path);
    /// A path that could not be looked at: the reading cannot stand for another.
    void add_unknown() { keepable_ = false; }
    /// Stats path, stamps what it finds and returns whether something is there
    /// (st filled); errno tells why not.
    bool look(std::string const& path, struct stat& st);

    /// The reading looks at nothing more: drops what only its looking needed.
    void finish();

    /// Whether every stamp was taken of a path untouched since the reading began.
    bool keepable() const { return keepable_; }
    std::size_t size() const { return stamps_.size(); }
    /// Whether every path is still as stamped.
    bool still_hold() const;

private:
    timespec began_;
    std::vector<PathStamp> stamps_;
    std::unordered_set<std::string> stamped_;  ///< the paths stamped
    std::unordered_set<std::string> folders_;  ///< the folders among them
    bool keepable_ = true;
};

}  // namespace ravel::git
