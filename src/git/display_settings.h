// What the application's git runs are told of the user's display settings:
// nothing. Each run gets git's own defaults for what shapes the text it
// prints, so a view, a listing or a message reads as it does for a user with
// no configuration of their own (no colour escapes, "a/" and "b/" prefixes,
// paths from the top of the checkout and quoted as git quotes them).
//
// Every run but "config" gets every colour switch set to never, and a guarded
// read (or a run prepared with ConfiguredPrograms::AsGit) also gets git's
// defaults for diff.noprefix, diff.mnemonicPrefix, diff.srcPrefix/dstPrefix,
// diff.relative, core.quotePath, context and inter-hunk lines, the diff
// algorithm, the indent heuristic, blank context lines, renames in diffs and
// statuses, the file order, core.abbrev, decorations, dates, log.follow,
// log.showRoot, format.pretty, columns and the log output encoding; both are
// given as the read guard's settings are, after the user's own (git_runner.h),
// and an option on the command line still wins.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ravel::git {

/// A configuration entry: key and value.
using ConfigSetting = std::pair<std::string, std::string>;

/// Every colour switch off: for a command that changes the repository, whose
/// messages are shown as git prints them (nothing else there shapes a text
/// the application reads, and a setting such as diff.renames also steers
/// what a merge does).
std::vector<ConfigSetting> const& colourless_output();

/// For a read: colour off and git's defaults for every setting that shapes
/// a diff, a log, a status or a listing (prefixes, relative paths, path
/// quoting, context lines, diff algorithm, renames, file order, abbreviated
/// ids, decorations, dates, pretty format, columns, output encoding).
std::vector<ConfigSetting> const& default_display_settings();

}  // namespace ravel::git
