// The per-category diagnostic logs: one plain-text file per category,
// "{category}.log", moved to "{category}.log.1" once it grows past 1 MiB.
// Each record is one line: an RFC 3339 UTC time stamp, a space, the text.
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

/// The folder of the diagnostic logs: the application's log directory, or
/// the system temporary directory joined with "Ravelthorn" when no home
/// directory is known.
std::filesystem::path diagnostic_log_dir();

/// Appends one record to the category's log in dir, rotating it first when it
/// is larger than 1 MiB (a failed rotation is ignored; the rotation replaces
/// "{log}.1" only where that is still one of the application's own files
/// when it goes, a stranger there being moved aside whole and named, and
/// never replaces what takes that name meanwhile). A new folder is 0700
/// and the log one of the application's own files (core/own_files): a new
/// one 0600, never reached through a link; what stands in its place and is
/// none (a link, a second name of a file elsewhere, a folder, a socket,
/// another user's file) is moved aside, named in the log, and a new log
/// begun. Errors: "create_dir_all({}): {}", "open({}): {}", "write to {}: {}".
std::expected<void, std::string> append_diagnostic_log_in(std::filesystem::path const& dir, std::string_view category,
                                                          std::string_view line, SystemTime now);

/// append_diagnostic_log_in() in diagnostic_log_dir() at the current time.
std::expected<void, std::string> append_diagnostic_log(std::string_view category, std::string_view line);

/// append_diagnostic_log(); a failure is logged as a warning
/// "[diagnostics] failed to write {category}: {error}" instead of returned.
void write_diagnostic_log(std::string_view category, std::string_view line);

}  // namespace ravel
