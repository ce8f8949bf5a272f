// Splitting git's output: lines, separated fields and lenient numbers, and the
// records of git's NUL-separated listings ("--numstat -z", "--name-status -z").
// A listing whose paths are shown or read is taken with -z and its paths used
// byte for byte, never unquoted or trimmed; a path is decoded (invalid UTF-8 as
// U+FFFD) only for a reply or a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::git {

/// Lines split at line feeds, a carriage return before a line feed dropped.
/// A final empty piece after the last line feed is not a line.
std::vector<std::string_view> split_lines(std::string_view text);

/// text split at sep into at most max_fields pieces (the last keeps any
/// further separators); every piece when max_fields is left out.
std::vector<std::string_view> split_fields(std::string_view text, char sep, std::size_t max_fields = SIZE_MAX);

/// Non-empty pieces of text split at NUL bytes.
std::vector<std::string_view> split_nul(std::string_view text);

/// The words of text: the pieces between runs of ASCII white space (space,
/// tab, line feed, carriage return, vertical tab, form feed).
std::vector<std::string_view> split_whitespace(std::string_view text);

/// One record of a "--numstat -z" listing: the counts as git wrote them ("-"
/// for a binary file) and the path's bytes (the new path of a rename).
struct NumstatRecord {
    std::string added, deleted, path;
    std::string old_path;  ///< the source of a rename or copy, else empty
};

/// The records of a "--numstat -z" listing. A record is "added\tdeleted\tpath\0",
/// or "added\tdeleted\t\0old\0new\0" for a rename or copy; no path is quoted or
/// trimmed. An incomplete last record is left out.
std::vector<NumstatRecord> parse_numstat_z(std::string_view bytes);

/// One record of a "--name-status -z" listing: the status letter, the path's
/// bytes, and old_path the source of a rename or copy, else the path itself.
struct NameStatusRecord {
    std::string status, old_path, path;
    std::string field;  ///< the status as git printed it, a rename's or copy's score included
};

/// The records of a "--name-status -z" listing: a status field, then one path,
/// or the old and the new path for a rename or copy. An incomplete last record
/// is left out.
std::vector<NameStatusRecord> parse_name_status_z(std::string_view bytes);

/// An unsigned decimal with an optional leading '+'; nothing on any other
/// text or on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// The two counts "rev-list --left-right --count" answers, the left side's
/// first; none where the answer is anything but two counts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_two_counts(std::string_view answer);

/// A signed decimal with an optional leading '+' or '-'.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace ravel::git
