// Panic records: what the process writes to panic.log when a thread fails
// with an escaped exception or a fatal error.
#pragma once

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ravel {

/// One panic: the failing thread, where, and the message.
struct PanicInfo {
    std::string thread_name;  ///< the thread's name, or "<unnamed>"
    std::string location;     ///< "file:line:column"
    std::string message;      ///< the failure's text, or "<non-string panic payload>"
};

/// Receives panic records (the application appends them to panic.log).
using PanicSink = std::function<void(PanicInfo const&)>;

/// The record as it is appended to panic.log:
/// "[panic] thread '{}' panicked at {}: {}\n{backtrace}\n".
std::string format_panic_record(PanicInfo const& info, std::string_view backtrace);

/// A backtrace of the calling thread, one frame per line.
std::string current_backtrace();

/// The calling thread's name, or "<unnamed>" when it has none.
std::string current_thread_name();

/// Names the calling thread (at most 15 bytes are kept).
void set_current_thread_name(std::string_view name);

/// "file:line:column" of a source location.
std::string location_text(std::source_location const& loc);

/// Describes the exception being handled (call inside a catch block).
std::string current_exception_text();

/// Appends one record to the file at path (created 0600 when missing), with
/// a backtrace of the calling thread; every failure is ignored. Only a
/// regular file of the user's with one name is written: a link or any other
/// entry at the name is moved aside first.
void append_panic_record(std::filesystem::path const& path, PanicInfo const& info);

}  // namespace ravel
