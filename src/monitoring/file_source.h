// The file log source: log files named by globs below a project, each read
// from its stored byte offset, with capped reads and capped glob walks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitoring/scan_engine.h"
#include "monitoring/scan_types.h"

namespace ravel::monitoring {

/// What one file source reads.
struct FileSourceConfig {
    std::filesystem::path root;  ///< relative globs resolve against it
    std::vector<std::string> globs;
    std::vector<std::string> patterns;
    std::uint64_t max_bytes_per_scan = 65536;
    std::uint64_t context_lines = 40;
};

/// Reads what was appended to every file the globs match since the stored
/// watermarks; a file that is not the one its watermark belongs to, or that
/// became shorter than it, is read from its start. Never fails (problems
/// become warnings). Returns the outcome and one new watermark per file, with
/// the file's identity, in path order.
std::pair<SourceScanOutcome, std::vector<FileWatermark>> scan_files(FileSourceConfig const& config,
                                                                    std::vector<FileWatermark> const& watermarks,
                                                                    ScanEngine& engine);

/// Gives the engine one event per line a pattern matches, with the indented
/// or "at "/"..." continuation lines after it (at most context_lines of them).
/// Returns the number of events.
std::uint64_t ingest_lines(std::string_view text, CompiledPatterns const& patterns, std::uint64_t context_lines,
                           ScanEngine& engine);

/// The files one glob names below root (symbolic links are never followed by
/// a walk; a glob without wildcards names one path).
std::vector<std::filesystem::path> expand_glob(std::filesystem::path const& root, std::string_view glob,
                                               std::vector<std::string>& warnings);

/// Whether a glob segment ("*", "?" and literal characters) matches a name.
bool segment_match(std::u32string_view pattern, std::u32string_view name);

}  // namespace ravel::monitoring
