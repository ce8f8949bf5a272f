/*
 * Turns the newly appended part of log files into events for the scan engine. scan_files expands
 * each glob, merges the paths, picks a byte range per file from its stored watermark, reads that
 * range and passes the text to ingest_lines, which groups matching lines with their continuation
 * lines. The watermarks it returns are the input of the next scan: a position moves to the file
 * size after a successful read, while a failure keeps a position from which the data can be read
 * again. Trouble with one file becomes a warning and the loop goes on.
 */
#include "monitoring/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::monitoring {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWalkDirectoryCap = 2000;
constexpr std::size_t kGlobFileCap = 500;
// Limits just the memory reserved up front; a longer read still grows the buffer as data arrives.
constexpr std::uint64_t kReserveCap = 16 * 1024 * 1024;

// The result also serves as the watermark key in scan_files, so a change to this conversion would
// make stored positions unfindable and files would be read from the start again.
std::string path_text(fs::path const& p) { return utf8_lossy(p.native()); }

std::vector<std::string> split_on(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Decodes to code points first, so that '?' stands for one character and not for one byte of a
// multi-byte character.
bool glob_segment_match(std::string_view pattern, std::string_view name) {
    return segment_match(decode_utf8(pattern), decode_utf8(name));
}

bool segments_match(std::span<std::string const> pattern, std::span<std::string const> segments) {
    if (pattern.empty()) return segments.empty();
    if (pattern.front() == "**") {
        for (std::size_t i = 0; i <= segments.size(); ++i)
            if (segments_match(pattern.subspan(1), segments.subspan(i))) return true;
        return false;
    }
    if (segments.empty() || !glob_segment_match(pattern.front(), segments.front())) return false;
    return segments_match(pattern.subspan(1), segments.subspan(1));
}

// State of one depth-first walk below base. The relative names passed to walk are the segments
// from base down to the directory, and they are compared with pattern from its first wildcard
// segment on. pattern and warnings are references and must outlive the walk.
struct GlobWalk {
    fs::path base;
    std::vector<std::string> const& pattern;
    bool has_globstar;
    std::vector<fs::path> files;
    std::size_t directories = 0;
    bool full = false;
    std::vector<std::string>& warnings;

    void walk(fs::path const& directory, std::vector<std::string> const& relative) {
        // The counter also rises for refused directories, so the equality test below is true once
        // and the warning appears a single time per walk.
        if (++directories > kWalkDirectoryCap) {
            if (directories == kWalkDirectoryCap + 1)
                warnings.push_back(fmt::format("glob walk stopped after {} directories under {}", kWalkDirectoryCap,
                                               path_text(base)));
            return;
        }
        std::error_code ec;
        fs::directory_iterator it(directory, ec);
        if (ec) return;
        std::vector<fs::directory_entry> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        // Directory iteration order is unspecified; sorting makes the walk repeatable, including
        // which files are kept when a cap is reached.
        std::ranges::sort(entries, [](auto const& a, auto const& b) {
            return a.path().filename().native() < b.path().filename().native();
        });
        for (auto const& entry : entries) {
            // Set by a deeper call that reached the file cap; checking it here unwinds the outer
            // levels without a second warning.
            if (full) return;
            if (files.size() >= kGlobFileCap) {
                full = true;
                warnings.push_back(fmt::format("glob matched more than {} files under {}; extra files ignored",
                                               kGlobFileCap, path_text(base)));
                return;
            }
            std::error_code type_ec;
            auto status = entry.symlink_status(type_ec);
            // symlink_status looks at the link itself, so links are skipped here and cannot lead
            // the walk into a cycle or out of base.
            if (type_ec || fs::is_symlink(status)) continue;
            std::vector<std::string> segments = relative;
            segments.push_back(utf8_lossy(entry.path().filename().native()));
            if (fs::is_directory(status)) {
                bool enter = has_globstar;
                if (!enter && segments.size() < pattern.size()) {
                    enter = true;
                    for (std::size_t i = 0; i < segments.size(); ++i)
                        if (!glob_segment_match(pattern[i], segments[i])) enter = false;
                }
                if (enter) walk(entry.path(), segments);
            } else if (fs::is_regular_file(status)) {
                if (segments_match(pattern, segments)) files.push_back(entry.path());
            }
        }
    }
};

struct FileRead {
    std::string bytes;
    int error = 0;
};

// Reads up to length bytes starting at from. A file that ends earlier gives fewer bytes without an
// error; on a read error the bytes gathered so far come back along with the errno value, so
// callers must check error first.
FileRead read_range(fs::path const& path, std::uint64_t from, std::uint64_t length) {
    FileRead out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, errno};
    out.bytes.reserve(static_cast<std::size_t>(std::min(length, kReserveCap)));
    char buffer[65536];
    std::uint64_t offset = from;
    while (out.bytes.size() < length) {
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - out.bytes.size()));
        ssize_t const n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
        if (n < 0) {
            // A signal interrupted the call before any data was read, so the same offset is tried
            // again.
            if (errno == EINTR) continue;
            out.error = errno;
            break;
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return out;
}

}  // namespace

// '*' tries each possible length, beginning with zero: for "a*c" and "abbc" it consumes "bb"
// before the final 'c' fits. The whole name must be used up, so "app" does not match "app.log".
bool segment_match(std::u32string_view pattern, std::u32string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == U'*') {
        for (std::size_t i = 0; i <= name.size(); ++i)
            if (segment_match(pattern.substr(1), name.substr(i))) return true;
        return false;
    }
    if (name.empty()) return false;
    if (pattern.front() != U'?' && pattern.front() != name.front()) return false;
    return segment_match(pattern.substr(1), name.substr(1));
}

std::vector<fs::path> expand_glob(fs::path const& root, std::string_view glob, std::vector<std::string>& warnings) {
    std::string normalised(glob);
    std::ranges::replace(normalised, '\\', '/');
    std::vector<std::string> segments = split_on(normalised, '/');
    auto wild = std::ranges::find_if(segments, [](std::string const& s) {
        return s.find_first_of("*?") != std::string::npos;
    });
    bool const absolute = glob.starts_with('/');
    std::error_code ec;
    // Without wildcards the path is tested directly. This test follows symbolic links, unlike the
    // walk, and a path that is missing or not a regular file gives an empty list.
    if (wild == segments.end()) {
        fs::path const path = absolute ? fs::path(glob) : root / fs::path(glob);
        if (fs::is_regular_file(path, ec)) return {path};
        return {};
    }
    std::size_t const h = static_cast<std::size_t>(wild - segments.begin());
    std::string base_text;
    for (std::size_t i = 0; i < h; ++i) {
        if (i) base_text += '/';
        base_text += segments[i];
    }
    fs::path base;
    if (absolute)
        base = base_text.empty() ? fs::path("/") : fs::path(base_text);
    else
        base = base_text.empty() ? root : root / base_text;
    if (!fs::is_directory(base, ec)) return {};
    std::vector<std::string> const pattern(segments.begin() + static_cast<std::ptrdiff_t>(h), segments.end());
    // The values are matched to the fields by position, so they must keep the order in which
    // GlobWalk declares them.
    GlobWalk walk{base, pattern, std::ranges::find(pattern, "**") != pattern.end(), {}, 0, false, warnings};
    walk.walk(base, {});
    return std::move(walk.files);
}

std::uint64_t ingest_lines(std::string_view text, CompiledPatterns const& patterns, std::uint64_t context_lines,
                           ScanEngine& engine) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // The carriage return is removed only as part of a CRLF ending; a last line without a
        // newline keeps its own.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines.empty() || patterns.patterns.empty()) return 0;
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!patterns.any_matches(lines[i])) {
            ++i;
            continue;
        }
        std::string block(lines[i]);
        std::uint64_t taken = 1;
        std::size_t j = i + 1;
        // taken includes the matching line itself, hence the + 1: with context_lines 2 a block has
        // at most three lines, and with 0 just the match.
        while (j < lines.size() && taken < context_lines + 1) {
            std::string_view const next = lines[j];
            // Besides ending the block at a blank line, this keeps front() below from being called
            // on an empty view.
            if (next.empty()) break;
            bool const continues = next.front() == '\t' || next.front() == ' ' ||
                                   (next.size() >= 3 && (next.starts_with("at ") || next.starts_with("...")));
            if (!continues) break;
            block += '\n';
            block += next;
            ++taken;
            ++j;
        }
        engine.ingest(LogEvent{std::move(block), std::nullopt});
        ++count;
        // Resumes after the block, so a continuation line that also matches a pattern does not
        // start a second event.
        i = j;
    }
    return count;
}

std::pair<SourceScanOutcome, std::vector<FileWatermark>> scan_files(FileSourceConfig const& config,
                                                                    std::vector<FileWatermark> const& watermarks,
                                                                    ScanEngine& engine) {
    SourceScanOutcome outcome;
    CompiledPatterns const patterns = compile_patterns(config.patterns);
    outcome.warnings = patterns.warnings;
    std::map<std::string, FileWatermark const*> stored;
    // If two watermarks share a path, the later one wins. The map points into watermarks, which
    // must stay unchanged during the scan.
    for (auto const& w : watermarks) stored[w.path] = &w;

    std::vector<fs::path> paths;
    for (auto const& glob : config.globs) {
        auto found = expand_glob(config.root, glob, outcome.warnings);
        if (found.empty()) outcome.warnings.push_back(fmt::format("glob {} matched no files", debug_quote(glob)));
        paths.insert(paths.end(), found.begin(), found.end());
    }
    // Overlapping globs can name a file twice; unique drops only adjacent duplicates, so the sort
    // must come first. It also gives the returned watermarks their path order.
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    std::vector<FileWatermark> next;
    next.reserve(paths.size());
    std::uint64_t const cap = config.max_bytes_per_scan;
    for (auto const& path : paths) {
        std::string key = path_text(path);
        auto found = stored.find(key);
        FileWatermark const* mark = found == stored.end() ? nullptr : found->second;
        std::uint64_t const offset = mark ? mark->offset : 0;
        std::optional<FileIdentity> const known = mark ? mark->identity : std::nullopt;
        struct stat st {};
        int stat_error = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        if (!stat_error && !S_ISREG(st.st_mode)) stat_error = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
        if (stat_error) {
            outcome.warnings.push_back(fmt::format("{}: unreadable ({})", key, os_error_text(stat_error)));
            // Keeps the old offset and identity, so that a file that becomes readable again
            // continues where it left off.
            next.push_back({std::move(key), offset, known});
            continue;
        }
        ++outcome.items_scanned;
        auto const size = static_cast<std::uint64_t>(st.st_size);
        FileIdentity const identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        // The position belongs to one file: another file now at the path (a
        // rotation by rename) is read from its start, and so is the same file
        // when it became shorter than the position (a rotation by truncation).
        // A position stored without its file is taken to be this file's.
        bool const same_file = !known || *known == identity;
        // With a stored offset of 500, the same file at 800 bytes is read from 500, and at 300
        // bytes from 0.
        std::uint64_t const start = same_file && offset <= size ? offset : 0;
        if (start == size) {
            next.push_back({std::move(key), size, identity});
            continue;
        }
        std::uint64_t to_read = size - start;
        std::uint64_t read_from = start;
        bool skipped = false;
        // Over the cap the newest bytes are preferred. With start 100000, size 200000 and cap
        // 65536, 34464 bytes are skipped and reading begins at 134464.
        if (to_read > cap) {
            outcome.truncated = true;
            skipped = true;
            outcome.warnings.push_back(
                fmt::format("{}: skipped {} bytes (max_bytes_per_scan = {})", key, to_read - cap, cap));
            read_from = size - cap;
            to_read = cap;
        }
        FileRead read = read_range(path, read_from, to_read);
        if (read.error) {
            outcome.warnings.push_back(fmt::format("{}: read failed ({})", key, os_error_text(read.error)));
            // Stores start and not size, so the range that failed is read again in the next scan.
            next.push_back({std::move(key), start, identity});
            continue;
        }
        std::string text = utf8_lossy(read.bytes);
        std::string_view view = text;
        // A byte order mark belongs to the beginning of a file and would otherwise be part of its
        // first line.
        if (read_from == 0) {
            while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
        } else if (skipped) {
            // After a skip the read probably begins in the middle of a line, so everything up to
            // the first newline is dropped; without any newline nothing is left to ingest.
            auto nl = view.find('\n');
            view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
        }
        outcome.events += ingest_lines(view, patterns, config.context_lines, engine);
        next.push_back({std::move(key), size, identity});
    }
    return {std::move(outcome), std::move(next)};
}

}  // namespace ravel::monitoring
