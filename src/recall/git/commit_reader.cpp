/*
 * Reads one commit by running git show and parsing its text. show_commit checks the ref, runs git
 * with a fixed format and hands the output to parse_show_output, which cuts it at the sentinel
 * line. The part before goes to parse_header and the part after to parse_diff. The format string,
 * the sentinel and the line positions in parse_header must therefore change together.
 */
#include "recall/git/commit_reader.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "recall/vault/recall_text.h"

namespace ravel::recall {

namespace {

using git::split_lines;

RecallError malformed(std::string_view output) {
    return RecallError::config(
        fmt::format("malformed git show output (no sentinel): {}", debug_quote(excerpt(output, 200))));
}

// The header: hash, author, e-mail, date, then the message.
RecallResult<CommitInfo> parse_header(std::string_view header) {
    // Fields are found by position alone. Lines missing after the hash leave their fields empty
    // rather than failing.
    auto const lines = split_lines(header);
    if (lines.empty()) return std::unexpected(RecallError::config("git show: missing hash line"));
    CommitInfo info;
    info.hash = std::string(lines[0]);
    if (lines.size() > 1) info.author_name = std::string(lines[1]);
    if (lines.size() > 2) info.author_email = std::string(lines[2]);
    auto const date = lines.size() > 3 ? lines[3] : std::string_view();
    // A blank date becomes the current time, but a date that is present and cannot be parsed fails
    // the commit.
    if (trim(date).empty()) {
        info.authored_at = std::chrono::system_clock::now();
    } else {
        auto parsed = parse_timestamp(trim(date));
        if (!parsed)
            return std::unexpected(
                RecallError::config(fmt::format("git show: bad timestamp {}: {}", debug_quote(date), parsed.error().text)));
        info.authored_at = *parsed;
    }
    // Drops blank lines after the message without ever reaching into the four header lines. With
    // "Fix" at index 4 and two empty lines after it, end goes from 7 to 5.
    std::size_t end = lines.size();
    while (end > 4 && lines[end - 1].empty()) --end;
    for (std::size_t i = 4; i < end; ++i) {
        if (i > 4) info.message += '\n';
        info.message += lines[i];
    }
    // For a message of one line find gives npos, and substr then takes the whole message.
    info.subject = info.message.substr(0, info.message.find('\n'));
    return info;
}

std::string section_path(std::string_view line) {
    if (!line.starts_with("diff --git ")) return {};
    // 11 is the length of "diff --git ". From "a/x.cpp b/x.cpp" the path after " b/" is kept,
    // giving "x.cpp".
    auto const rest = line.substr(11);
    auto const b = rest.find(" b/");
    if (b == std::string_view::npos) return {};
    auto path = trim(rest.substr(b + 3));
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    return std::string(path);
}

std::vector<FileChange> parse_diff(std::string_view diff) {
    std::vector<FileChange> files;
    std::optional<FileChange> open;
    for (auto line : split_lines(diff)) {
        if (line.starts_with("diff --git")) {
            if (open) files.push_back(std::move(*open));
            // A section starts as Modified, and only a later mode or rename line changes that.
            open = FileChange{section_path(line), {}, {}, std::string(line) + "\n", FileChangeKind::Modified};
            continue;
        }
        // Lines before the first section belong to no file and are skipped.
        if (!open) continue;
        open->diff += line;
        open->diff += '\n';
        // File content in a patch starts with a space, "+" or "-", so the tests for mode and
        // rename lines match git's own lines only. The "+++" and "---" file headers must be tested
        // before the single signs, or they would be stored as changed lines.
        if (line.starts_with("new file mode"))
            open->kind = FileChangeKind::Added;
        else if (line.starts_with("deleted file mode"))
            open->kind = FileChangeKind::Deleted;
        else if (line.starts_with("rename ") || line.starts_with("similarity index"))
            open->kind = FileChangeKind::Moved;
        else if (line.starts_with("+++") || line.starts_with("---"))
            continue;
        else if (line.starts_with('-'))
            open->removed_lines.emplace_back(line.substr(1));
        else if (line.starts_with('+'))
            open->added_lines.emplace_back(line.substr(1));
    }
    // No further header follows the last section to close it, so it is stored here.
    if (open) files.push_back(std::move(*open));
    return files;
}

// Dots, "~", "^" and "@" are not in the set, so HEAD~1, v1.2 and ranges are refused; hashes and
// plain branch names pass.
bool allowed_ref_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/';
}

}  // namespace

RecallResult<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return *t;
    return std::unexpected(RecallError::config("input is not an RFC 3339 date-time"));
}

RecallResult<CommitInfo> parse_show_output(std::string_view output) {
    // The last sentinel line is git's: a message may hold that line too, but
    // no line of a patch is the sentinel alone.
    std::string const marker = fmt::format("\n{}\n", kHeaderSentinel);
    if (auto at = output.rfind(marker); at != std::string_view::npos) {
        auto info = TRY(parse_header(output.substr(0, at)));
        auto diff = output.substr(at + marker.size());
        while (diff.starts_with('\n')) diff.remove_prefix(1);
        info.files = parse_diff(diff);
        return info;
    }
    // Reached when no line feed follows the sentinel, as in output whose end was trimmed. There is
    // no patch then, so files stays empty.
    auto trimmed = output;
    while (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
    if (!trimmed.ends_with(kHeaderSentinel)) return std::unexpected(malformed(output));
    auto header = trimmed.substr(0, trimmed.size() - kHeaderSentinel.size());
    while (header.ends_with('\n')) header.remove_suffix(1);
    auto info = parse_header(header);
    // Header errors are replaced by the general message here, while the branch above passes them
    // on.
    if (!info) return std::unexpected(malformed(output));
    return info;
}

RecallResult<CommitInfo> show_commit(std::filesystem::path const& repo_dir, std::string_view ref,
                                     std::chrono::milliseconds deadline) {
    if (ref.empty()) return std::unexpected(RecallError::config("empty commit hash"));
    if (!std::all_of(ref.begin(), ref.end(), allowed_ref_char))
        return std::unexpected(RecallError::config(fmt::format("rejected suspicious git ref: {}", debug_quote(ref))));
    std::vector<std::string> args = {"-C",          path_text(repo_dir), "show", "--no-color", "--no-renames",
                                     fmt::format("--format=%H%n%an%n%ae%n%aI%n%B%n{}", kHeaderSentinel),
                                     std::string(ref)};
    auto ran = git::command_output_with_timeout(git::PreparedCommand{"git", args, {}, {}}, deadline, args);
    if (!ran) {
        if (ran.error().kind == git::GitCommandError::Kind::Spawn)
            return std::unexpected(RecallError::config(fmt::format("git show: spawn failed: {}", ran.error().detail)));
        return std::unexpected(
            RecallError::config(fmt::format("git show <{}> failed: {}", ref, ran.error().message())));
    }
    // Git ran but reported failure, for example for an unknown ref, so its own error text is
    // passed on.
    if (!ran->success())
        return std::unexpected(
            RecallError::config(fmt::format("git show <{}> failed: {}", ref, utf8_lossy(ran->stderr_bytes))));
    return parse_show_output(utf8_lossy(ran->stdout_bytes));
}

bool CommitInfo::has_no_recall_marker() const {
    for (auto line : split_lines(message)) {
        // The exact spelling counts anywhere in a line, other letter case only when the marker
        // stands alone: "fix [no-recall]" and " [No-Recall] " match, "fix [No-Recall]" does not.
        if (line.find("[no-recall]") != std::string_view::npos) return true;
        if (to_lower_ascii(trim(line)) == "[no-recall]") return true;
    }
    return false;
}

std::vector<std::string> CommitInfo::touched_paths() const {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (auto const& f : files) out.push_back(f.path);
    return out;
}

}  // namespace ravel::recall
