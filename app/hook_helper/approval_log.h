// The approval hook's log, "approval-hook.log" in the folder .ravelthorn of
// the user's home: one line per call, written only where it is the
// application's own file, so the hook's answer never waits on it.
#pragma once

#include <string>
#include <string_view>

namespace ravel::hook {

/// Appends line to the log in home's .ravelthorn, reached without following
/// a link and opened without blocking; a log past 2,000,000 bytes first
/// moves to the same name with ".1" appended, replacing an older one of the
/// application's own. A new log is made 0600. Where the folder or the log
/// is not the application's own (a link, a second name of a file, a pipe, a
/// folder, another user's file), it is left as it stands and nothing is
/// written; an older log that is none stays too, and the log is not moved.
void append_approval_log(std::string const& home, std::string_view line);

}  // namespace ravel::hook
