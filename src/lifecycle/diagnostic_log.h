// The per-category diagnostic logs: one plain-text file per category,
// "{category}.log", moved to "{category}.log.1" once it grows past 1 MiB.
// Each record is one line: an RFC 3339 UTC time stamp, a space, the text.
// Its folder is held once reached. A rotation moves what stands at
// "{category}.log.1" under a temporary name and judges it there (the own log
// removed, a stranger moved aside whole and named), then moves the log only
// while nothing stands at that name; what a rotation cut short left under a
// temporary name is swept at the next.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/time_format.h"

namespace ravel {

/// A log grows to this size before the next record first moves it aside.
inline constexpr std::uintmax_t kDiagnosticLogRotateBytes = 1'048'576;

/// The category as a file name: its first 32 characters, where ASCII letters,
/// digits, "_", "-" and "." stay and any other character becomes "_"; an
/// empty result is "default".
std::string sanitize_category(std::string_view category);

/// The line with every carriage return and line feed turned into a space.
std::string sanitize_line(std::string_view line);

/// The folder of the logs, when no home directory is known, in the user's
/// private temporary folder (core/private_folders).
inline constexpr std::string_view kFallbackLogFolder = "Ravelthorn";

/// The folder of the diagnostic logs: the application's log directory, or,
/// when no home directory is known, "Ravelthorn" in the user's private
/// temporary folder ("{tmp}/ravelthorn-{uid}/Ravelthorn").
std::filesystem::path diagnostic_log_dir();

/// Appends one record to the category's log in dir, rotating it first when it
/// is larger than 1 MiB (a failed rotation is ignored; the rotation replaces
/// "{log}.1" only where that is still one of the application's own files
/// when it goes, a stranger there being moved aside whole and named, and
/// never replaces what takes that name meanwhile). A new folder is 0700
/// and the log one of the application's own files (core/own_files): a new
/// one 0600, never reached through a link; what stands in its place and is
/// none (a link, a folder, a socket, another user's file) is moved aside,
/// named in the log, and a new log begun. A log with another name too is
/// taken into a file of its own before it is appended to (the other name
/// keeping its file), and named in the log. dir is reached as the system resolves it (a logs folder that is the
/// user's link is written through as the user set it) and made, with its
/// missing parents, 0700 where missing; everything in it goes through the
/// folder held. Errors: "create_dir_all({}): {}", "open({}): {}", "write to
/// {}: {}".
std::expected<void, std::string> append_diagnostic_log_in(std::filesystem::path const& dir, std::string_view category,
                                                          std::string_view line, SystemTime now);

/// append_diagnostic_log_in for the folder used when no home directory is
/// known: "Ravelthorn" in the user's private temporary folder in temp_dir.
/// Both names are ones any local user can predict: each is made exclusively,
/// 0700, where nothing stands there, and used only where what stands there
/// is a folder of the user's that no one else may write; anything else (a
/// link, a file, a pipe, another user's folder) is left as it is, never
/// followed, written or waited on, and refused ("create_dir_all({}): {path}
/// is a symbolic link" and the like).
std::expected<void, std::string> append_fallback_diagnostic_log_in(std::filesystem::path const& temp_dir,
                                                                   std::string_view category, std::string_view line,
                                                                   SystemTime now);

/// append_diagnostic_log_in() in the application's log directory at the
/// current time, or, when no home directory is known,
/// append_fallback_diagnostic_log_in() in the system temporary directory.
std::expected<void, std::string> append_diagnostic_log(std::string_view category, std::string_view line);

/// append_diagnostic_log(); a failure is logged as a warning
/// "[diagnostics] failed to write {category}: {error}" instead of returned.
void write_diagnostic_log(std::string_view category, std::string_view line);

}  // namespace ravel
