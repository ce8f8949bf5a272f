/*
 * Loads one path's diff from git and, where the change allows it, cuts the diff into hunks that
 * each carry a patch of their own. get_git_change_diff drives the work: it finds the change in a
 * snapshot, has raw_change_diff run git, asks hunk_unsupported_reason for a refusal, and only
 * without one lets prepare_text_hunks split the text. Splitting works on the whole raw diff, and
 * shortening for display comes afterwards. Hunk ids are hashes over the side, the path and the
 * patch text, so the fixed git flags and the exact bytes of each line matter to them.
 */
#include "git_changes/change_diff.h"

#include <charconv>
#include <initializer_list>
#include <tuple>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git_changes/digest.h"
#include "git_changes/discard.h"
#include "git_changes/git_answers.h"
#include "git_changes/path_staging.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

// Names this product and version 1 of its hunk identity scheme; exactly 22
// bytes, hashed without a terminator.
constexpr std::string_view kHunkIdentityTag = "ravelthorn.git-hunk.v1";
// The tag is hashed into every hunk id, so editing it changes all of them; the check stops an edit
// that alters its length.
static_assert(kHunkIdentityTag.size() == 22);

constexpr std::string_view kRenameReason = "Renames and copies must be staged or unstaged as complete files.";
constexpr std::string_view kConflictReason = "Resolve this conflict before staging individual hunks.";

// These names are hashed into hunk ids by prepare_text_hunks, so rewording one changes the ids of
// that side.
std::string_view area_name(GitChangeArea area) { return area == GitChangeArea::Staged ? "staged" : "unstaged"; }

// Strips the whole run of trailing carriage returns and line feeds: "+a\r\n" becomes "+a". Spaces
// stay, so an empty context line is still " " and not an empty view.
std::string_view without_terminator(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Lines that keep their own line feed (the last one may have none).
std::vector<std::string_view> lines_with_terminators(std::string_view text) {
    // The views point into text, which must outlive them. Joined in order they give it back byte
    // for byte: "a\nb" yields "a\n" and "b", and an empty text yields no lines.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

bool any_line_starts_with(std::string_view diff, std::initializer_list<std::string_view> prefixes) {
    // Hunk bodies are scanned too, but their lines begin with a space, '+', '-' or a backslash, so
    // a prefix such as "rename from " finds git's header lines and not file content.
    for (auto line : lines_with_terminators(diff)) {
        auto bare = line;
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        for (auto p : prefixes)
            if (bare.starts_with(p)) return true;
    }
    return false;
}

// Reads a decimal of the header into out; false on overflow.
bool read_u32(std::string_view digits, std::uint32_t& out) {
    // The largest value accepted is 4294967295; 4294967296 is out of range and leaves out as it
    // was. The pointer test requires that every digit was consumed.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc{} && ptr == digits.data() + digits.size();
}

// Returns 0 when no digit stands at that position or the text has ended, which parse_hunk_header
// takes as a missing number.
std::size_t digit_run(std::string_view s, std::size_t at) {
    std::size_t n = 0;
    while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
    return n;
}

}  // namespace

// "GIT binary patch" is what git prints under --binary, which raw_change_diff passes; "Binary
// files " is the notice git gives when it prints no patch.
bool diff_is_binary(std::string_view diff) {
    return diff.find("GIT binary patch") != std::string_view::npos || diff.find("Binary files ") != std::string_view::npos;
}

std::pair<std::string, bool> truncate_diff(std::string_view diff) {
    if (diff.size() <= kMaxDiffBytes) return {std::string(diff), false};
    // Cutting on a character boundary keeps the text valid UTF-8: if a three-byte character starts
    // at offset 999,999, the cut falls there and not at 1,000,000. The marker is added after the
    // cut, so the result can exceed the limit by its length.
    std::size_t cut = utf8_floor_boundary(diff, kMaxDiffBytes);
    std::string out(diff.substr(0, cut));
    out += "\n\u2026[diff truncated]\u2026";
    return {std::move(out), true};
}

std::variant<HunkRange, std::string> parse_hunk_header(std::string_view header) {
    // ^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(?: .*)?$
    auto unsupported = [&] { return fmt::format("unsupported unified-diff hunk header: {}", header); };
    // An omitted count keeps the record's default of 1, so "@@ -3 +3,2 @@" gives old 3,1 and new
    // 3,2.
    HunkRange r;
    // Slots in order: old start, old count, new start, new count. Side 0 fills the first two and
    // side 1 the last two.
    std::string_view numbers[4];
    bool present[4] = {false, false, false, false};
    std::size_t at = 0;
    if (!header.starts_with("@@ -")) return unsupported();
    at = 4;
    for (int side = 0; side < 2; ++side) {
        std::size_t n = digit_run(header, at);
        if (n == 0) return unsupported();
        numbers[side * 2] = header.substr(at, n);
        present[side * 2] = true;
        at += n;
        if (at < header.size() && header[at] == ',') {
            std::size_t m = digit_run(header, at + 1);
            // A comma must be followed by digits; "-3, +3" is refused and not read as a count of
            // 1.
            if (m == 0) return unsupported();
            numbers[side * 2 + 1] = header.substr(at + 1, m);
            present[side * 2 + 1] = true;
            at += 1 + m;
        }
        if (side == 0) {
            // at advances only over text already matched, so it never passes the end and substr
            // gives an empty view there instead of throwing.
            if (header.substr(at, 2) != " +") return unsupported();
            at += 2;
        }
    }
    if (header.substr(at, 3) != " @@") return unsupported();
    at += 3;
    // After the closing "@@" comes either the end or a space before the section heading, so "@@x"
    // is refused.
    if (at < header.size() && header[at] != ' ') return unsupported();
    if (header.find('\n', at) != std::string_view::npos) return unsupported();
    std::uint32_t* targets[4] = {&r.old_start, &r.old_lines, &r.new_start, &r.new_lines};
    // Numbers are converted once the whole shape has matched. A malformed header is thus reported
    // as unsupported, and only a number too large for 32 bits as an invalid range.
    for (int i = 0; i < 4; ++i) {
        if (!present[i]) continue;
        if (!read_u32(numbers[i], *targets[i])) return fmt::format("invalid hunk range: {}", "number too large to fit in target type");
    }
    return r;
}

std::variant<std::vector<PreparedGitHunk>, std::string> prepare_text_hunks(GitChangeArea area, std::string_view path,
                                                                           std::string_view diff) {
    auto lines = lines_with_terminators(diff);
    std::vector<std::size_t> starts;
    // File content cannot pass for a hunk start, since body lines carry a marker first: a source
    // line "@@ x" appears as " @@ x". The "@@@" headers of a combined diff do not match either.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() >= 3 && lines[i].starts_with("@@ ")) starts.push_back(i);
    if (starts.empty()) return std::string("This diff has no independently applicable text hunks.");
    std::string file_header;
    int diff_headers = 0;
    for (std::size_t i = 0; i < starts.front(); ++i) {
        file_header += lines[i];
        if (without_terminator(lines[i]).starts_with("diff --git ")) ++diff_headers;
    }
    // Only headers before the first hunk are counted here. One that follows a hunk falls into that
    // hunk's body, where its leading 'd' is refused as an unsupported line.
    if (diff_headers != 1) return std::string("The diff spans an ambiguous number of files.");
    std::vector<PreparedGitHunk> hunks;
    for (std::size_t h = 0; h < starts.size(); ++h) {
        std::size_t end = h + 1 < starts.size() ? starts[h + 1] : lines.size();
        std::string content;
        for (std::size_t i = starts[h]; i < end; ++i) content += lines[i];
        std::string header(without_terminator(lines[starts[h]]));
        auto parsed = parse_hunk_header(header);
        if (auto* reason = std::get_if<std::string>(&parsed)) return std::move(*reason);
        auto range = std::get<HunkRange>(parsed);
        std::uint32_t old_count = 0, new_count = 0;
        // Stops at the maximum instead of wrapping to 0, so an overlong body cannot come round to
        // match a small declared count.
        auto bump = [](std::uint32_t& c) {
            if (c != UINT32_MAX) ++c;
        };
        for (std::size_t i = starts[h] + 1; i < end; ++i) {
            auto line = without_terminator(lines[i]);
            if (line.empty()) return std::string("the diff contains an unsupported hunk line");
            switch (line.front()) {
                case ' ': bump(old_count); bump(new_count); break;
                case '-': bump(old_count); break;
                case '+': bump(new_count); break;
                case '\\': break;
                default: return std::string("the diff contains an unsupported hunk line");
            }
        }
        // The body must bear out its header: "@@ -3,2 +3,3 @@" needs, for instance, two context
        // lines and one added line, giving old 2 and new 3. A disagreement refuses the whole diff,
        // including hunks already prepared.
        if (old_count != range.old_lines || new_count != range.new_lines)
            return fmt::format("hunk range mismatch: expected -{}/+{}, found -{}/+{}", range.old_lines, range.new_lines,
                               old_count, new_count);
        PreparedGitHunk p;
        // Each patch repeats the complete file header, so it names its file without the other
        // hunks. Line numbers stay as git printed them for the full diff. This must be built
        // before content is moved into the hunk below.
        p.patch = file_header + content;
        Sha256 id;
        // The order of these updates is part of the identity. The NUL bytes keep neighbouring
        // fields from running together, and their explicit length of 1 is needed because a view
        // made from the bare literal would be empty. As the patch includes the "@@" line, the same
        // edit at two places in a file gets two ids.
        id.update(kHunkIdentityTag);
        id.update(std::string_view("\0", 1));
        id.update(area_name(area));
        id.update(std::string_view("\0", 1));
        id.update(path);
        id.update(std::string_view("\0", 1));
        id.update(p.patch);
        p.hunk = GitDiffHunk{id.hex(), std::move(header), std::move(content), range.old_start, range.old_lines,
                             range.new_start, range.new_lines};
        hunks.push_back(std::move(p));
    }
    return hunks;
}

OpResult<std::string> raw_change_diff(Path const& repo, std::string const& path, GitChangeArea area,
                                      GitChangeFile const& change, std::vector<GitChangeFile> const& files) {
    // Fixes the settings a user's git configuration could change, such as colour, prefixes,
    // algorithm and context size. The parser relies on the plain form, and a different layout of
    // the same change would give different hunk ids.
    static const std::vector<std::string> kFlags = {
        "--binary",       "--no-color",      "--no-ext-diff",          "--no-textconv",
        "--find-renames=50%", "--full-index", "--src-prefix=a/",       "--dst-prefix=b/",
        "--diff-algorithm=myers", "--no-indent-heuristic", "--unified=3"};
    auto pathspecs = expand_index_paths({path}, files);
    std::vector<std::string> args;
    git::GitReadOptions options;
    // For a request whose side of the change is gone from the snapshot; the kind StalePreview and
    // the path tell the caller which preview is out of date.
    auto stale = [&](std::string message) {
        return std::unexpected(
            git_error_with_files(GitErrorKind::StalePreview, std::move(message), {}, {utf8_lossy(path)}));
    };
    if (area == GitChangeArea::Staged) {
        if (!change.staged) return stale("That file is no longer staged.");
        // Literal pathspecs make a name such as "a[1].txt" mean that file and not a pattern. The
        // --no-index form below takes plain file names, so it does without the option.
        args = {"--literal-pathspecs", "diff", "--cached"};
        args.insert(args.end(), kFlags.begin(), kFlags.end());
        args.push_back("--");
        args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    } else if (change.untracked) {
        // A plain git diff passes over files the index does not know, so an untracked file is
        // compared with /dev/null and appears as wholly added.
        args = {"diff", "--no-index"};
        args.insert(args.end(), kFlags.begin(), kFlags.end());
        args.insert(args.end(), {"--", "/dev/null", path});
        // "--no-index" exits 1 where the files differ.
        options.answers = {{1, {}}};
    } else {
        // A conflicted file is let through even when no unstaged kind is recorded for it.
        if (!change.unstaged && !change.conflicted) return stale("That file no longer has unstaged changes.");
        args = {"--literal-pathspecs", "diff"};
        args.insert(args.end(), kFlags.begin(), kFlags.end());
        args.push_back("--");
        args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    }
    // Standard output untrimmed, held up to the reader's bound. A run cut
    // short is no diff at all, never the part of it git wrote.
    auto out = git::read_git_output(repo, args, options);
    if (!out) return std::unexpected(unanswered(out.error(), "Couldn't load the selected file diff."));
    return utf8_lossy(*out);
}

OpResult<std::optional<std::string>> hunk_unsupported_reason(Path const& repo, GitChangeFile const& change,
                                                            GitChangeArea area, std::string_view diff, bool binary,
                                                            bool too_large) {
    // The first match wins, and checks that need only the snapshot and the diff text come before
    // the one that asks the repository about the index entry. A reason is a normal answer, nullopt
    // lets the hunks be prepared, and an error means the question could not be settled.
    if (change.conflicted) return std::string(kConflictReason);
    if (change.original_path) return std::string(kRenameReason);
    // The diff text is searched as well because git's own rename detection, at 50% similarity in
    // raw_change_diff, may find a move the snapshot entry does not record.
    if (any_line_starts_with(diff, {"rename from ", "rename to ", "copy from ", "copy to "}))
        return std::string(kRenameReason);
    if (change.untracked) return std::string("Untracked files must be staged as complete files first.");
    // The two sides are judged apart: a file newly added to the index and then edited is refused
    // on its staged side as Added, while its unstaged side is Modified and goes on.
    auto kind = area == GitChangeArea::Staged ? change.staged : change.unstaged;
    if (!kind) return std::string("This side of the file no longer has changes.");
    switch (*kind) {
        case GitChangeKind::Added: return std::string("New files must be staged or unstaged as complete files.");
        case GitChangeKind::Deleted: return std::string("Deleted files must be staged or unstaged as complete files.");
        case GitChangeKind::Renamed:
        case GitChangeKind::Copied: return std::string(kRenameReason);
        case GitChangeKind::TypeChanged:
            return std::string("File-type changes must be staged or unstaged as complete files.");
        case GitChangeKind::Unmerged: return std::string(kConflictReason);
        case GitChangeKind::Modified: break;
    }
    // Git also reports changed symbolic links and submodules as modified, so the kind alone does
    // not show that the entry is a regular file.
    if (!TRY(index_entry_is_regular_file(repo, change.path)))
        return std::string("Only regular tracked text files support hunk actions.");
    // A file both edited and given a new mode still counts as Modified. Its mode lines sit in the
    // file header that every hunk patch repeats, so applying one hunk would bring the mode change
    // along.
    if (any_line_starts_with(diff, {"old mode ", "new mode ", "new file mode ", "deleted file mode "}))
        return std::string("Mode changes must be staged or unstaged as complete files.");
    if (binary) return std::string("Binary files must be staged or unstaged as complete files.");
    if (too_large) return std::string("This diff is too large for safe individual hunk actions.");
    return std::nullopt;
}

OpResult<GitChangeDiff> get_git_change_diff(Path const& repo, std::string const& path, GitChangeArea area,
                                            KeptReadings* kept) {
    if (auto check = git::check_work_tree(repo); !check.readable()) {
        // A repository git or the read guard refuses is one; its reason is
        // the answer.
        if (check.refused) return std::unexpected(git_error(GitErrorKind::Unknown, *check.refused));
        if (check.failed) return std::unexpected(git_error(GitErrorKind::Unknown, *check.failed));
        return std::unexpected(git_error(GitErrorKind::NotARepo, "This folder is not a Git repository."));
    }
    // Checked before the snapshot, so a refused path never reaches a git command line in
    // raw_change_diff.
    TRY_VOID(validate_relative_path(path));
    // This one snapshot supplies the change, the file list for the pathspecs and the proof, so all
    // three describe the same reading.
    auto snapshot = TRY(changed_files_for_repo(repo, kept));
    auto change = TRY(changed_file(snapshot.files, path));
    auto raw = TRY(raw_change_diff(repo, change.path, area, change, snapshot.files));
    GitChangeDiff d;
    d.path = path;
    d.area = area;
    d.binary = diff_is_binary(raw);
    bool too_large = raw.size() > kMaxDiffBytes;
    d.hunk_unsupported_reason = TRY(hunk_unsupported_reason(repo, change, area, raw, d.binary, too_large));
    // A diff that cannot be split is still a successful answer: the reason from prepare_text_hunks
    // lands in the same field as the earlier refusals, and the text is shown without hunks.
    if (!d.hunk_unsupported_reason) {
        auto prepared = prepare_text_hunks(area, change.path, raw);
        if (auto* reason = std::get_if<std::string>(&prepared)) {
            d.hunk_unsupported_reason = std::move(*reason);
        } else {
            // Only the visible hunk goes into the answer; its patch is dropped here.
            for (auto& p : std::get<std::vector<PreparedGitHunk>>(prepared)) d.hunks.push_back(std::move(p.hunk));
        }
    }
    d.hunk_mutation_supported = !d.hunk_unsupported_reason && !d.hunks.empty();
    // Shortening comes last because the hunks need the whole text. Its limit agrees with
    // too_large: a diff of exactly 1,000,000 bytes is neither cut nor refused, and one byte more
    // is both.
    std::tie(d.diff, d.truncated) = truncate_diff(raw);
    d.proof = std::move(snapshot.proof);
    return d;
}

}  // namespace ravel::git_changes
