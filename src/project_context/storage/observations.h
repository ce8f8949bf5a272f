// The observation journal "observations.jsonl" beside a project store: one
// agent observation per line (secrets masked), appended with fsync, read
// back line by line, compacted past a byte bound. Append and compaction
// hold an exclusive flock on the journal file itself, so appends from any
// thread or process never interleave and none is lost to a compaction.
//
// The journal is read only as the application's own file: a pipe or a link
// at its name holds no observation and is not waited on. Its folder is held
// for each call: below the data folder, never through a link; a journal named
// outside it has its folder made 0700 with its parents where an append finds
// it missing. An append moves a stranger at its name aside whole and begins a
// new journal; a compaction leaves it, and writes the compacted journal whole
// under a temporary name of the folder (0600, flushed), which takes the
// journal's place in one step (a stranger that took the name meanwhile moved
// aside whole). A compaction never replaces a journal from which no record
// could be read. A journal with another name too (a hard-link copy of the
// data folder) is no stranger and is never restarted: it is read as it is,
// and an append or a compaction takes it into a file of its own first
// ("[project-context] The observation journal … has another name too; its
// bytes were copied into a file of the application's own, which took its
// name, and the other name keeps its file as it was").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project_context/storage/database.h"

namespace ravel::project_context::storage {

/// The journal line of an observation (without its line feed): compact JSON
/// with the claim text, evidence URIs and paths and scope paths masked, line
/// breaks replaced by spaces.
PcResult<std::string> encode_line(AgentObservation const& observation);

/// SHA-256 hex of the trimmed claim text, NUL, the claim type, NUL and the
/// scope's paths joined with ",".
std::string observation_dedupe_hash(AgentObservation const& observation);

/// One journal file; keeps nothing open between calls. Its folder is held
/// for each call (below root, never through a link, where a root is given;
/// else as the caller names it) and the file reached through it only as the
/// application's own: made exclusively, 0600; a stranger at its name is
/// moved aside whole by an append and named in the log. A journal with
/// another name too is read as it is and taken into a file of its own
/// before an append or a compaction writes it, under the journal's lock, so
/// every record an append of this folder wrote is in the copy.
class ObservationJournal {
public:
    explicit ObservationJournal(std::filesystem::path path, std::filesystem::path root = {})
        : path_(std::move(path)), root_(std::move(root)) {}

    std::filesystem::path const& path() const { return path_; }

    /// Appends one record (the file created with mode 0600) and flushes it to
    /// stable storage. A record is written whole with one write, after a line
    /// feed when an earlier write was cut short.
    PcResult<void> append(AgentObservation const& observation) const;
    /// Every record that decodes, in file order; lines that are not UTF-8 or
    /// not an observation are skipped and logged. Never fails.
    std::vector<AgentObservation> read_all() const;
    /// When the file is larger than bound, keeps the newest records that fit
    /// within it (at least the newest one) and returns how many were dropped.
    /// A file from which no record could be read is never replaced.
    PcResult<std::size_t> compact(std::uint64_t bound) const;

private:
    std::filesystem::path path_;
    std::filesystem::path root_;  ///< the folder its folder is reached below; empty: none
};

}  // namespace ravel::project_context::storage
