/*
 * Reads files from a run's evidence folder while keeping the requested path inside it. A request
 * passes a test on the text of the path, then a check of the run id, then resolution of both
 * folder and target to canonical paths that are compared, and only the canonical target is opened.
 * Images come back as data URLs with a second try in the screenshots folder, other artifacts as
 * UTF-8 text. A separate scan finds the run whose report file changed last.
 */
#include "browser_proof/evidence_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "browser_proof/store_layout.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/text.h"
#include "settings/base64.h"

namespace ravel::browser_proof {

namespace {

// Absolute, or with a ".." component: it names something outside by text alone.
bool escapes_lexically(std::string_view rel_path) { return rel_path.starts_with('/') || has_parent_step(rel_path); }

// The last name of a relative path, past trailing separators and "." steps.
std::string_view last_name(std::string_view rel_path) {
    std::string_view last;
    std::size_t start = 0;
    // The index runs one past the end so that the final component is closed like one followed by a
    // slash. For "shots/./a.png/" the parts are "shots", ".", "a.png" and an empty one, and
    // "a.png" remains.
    for (std::size_t i = 0; i <= rel_path.size(); ++i) {
        if (i < rel_path.size() && rel_path[i] != '/') continue;
        std::string_view part = rel_path.substr(start, i - start);
        if (!part.empty() && part != ".") last = part;
        start = i + 1;
    }
    return last;
}

std::string escape_refusal(std::string_view rel_path) {
    return fmt::format("Refusing to read '{}': path escapes the evidence directory", rel_path);
}

std::string outside_refusal(std::string_view rel_path) {
    return fmt::format("Refusing to read '{}': resolves outside the evidence directory", rel_path);
}

// The outcome of resolving one candidate below the evidence folder.
struct Resolved {
    std::optional<std::string> canonical;  ///< the path to read
    std::string error;                     ///< why it could not be resolved
    bool outside = false;                  ///< resolved, but outside the folder
};

// Ends in one of three states: a canonical path, an error text, or the outside flag with neither
// of them. Callers test the flag first, because the error text is empty in that case.
Resolved resolve_candidate(std::string const& folder, std::string const& candidate) {
    Resolved r;
    auto target = canonical_path(candidate);
    if (!target) {
        r.error = target.error();
        return r;
    }
    // The folder is resolved as well, since it may itself be reached through a symbolic link and
    // the comparison only works between two canonical paths.
    auto root = canonical_path(folder);
    if (!root) {
        r.error = root.error();
        return r;
    }
    if (!path_inside(*root, *target)) {
        r.outside = true;
        return r;
    }
    r.canonical = std::move(*target);
    return r;
}

}  // namespace

// Compares whole components, so "a/../b" matches while "a..b" and "..a" do not.
bool has_parent_step(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (path.substr(start, i - start) == "..") return true;
        start = i + 1;
    }
    return false;
}

std::expected<std::string, std::string> canonical_path(std::string const& path) {
    // A zero byte would end the C string early and resolve a shorter path than the one given, so
    // such a path is reported as not existing.
    if (path.find('\0') != std::string::npos) return std::unexpected(os_error_text(ENOENT));
    char buffer[PATH_MAX];
    // realpath follows symbolic links and removes "." and ".." steps. It fails when the target
    // does not exist, so success also means that the path was there at that moment.
    if (!::realpath(path.c_str(), buffer)) return std::unexpected(os_error_text(errno));
    return std::string(buffer);
}

// Both paths have to be canonical, without a trailing slash except for the root itself. A path
// counts as inside itself.
bool path_inside(std::string_view parent, std::string_view child) {
    // The root already ends in its separator, so the boundary test below would look one character
    // too far: for "/etc" it would find 'e' and not '/'.
    if (parent == "/") return child.starts_with('/');
    if (!child.starts_with(parent)) return false;
    // The prefix has to end at a component boundary: with parent "/a/b", the child "/a/bc" has 'c'
    // at index 4 and is refused, while "/a/b/c" has '/' there. Testing for equal length first
    // keeps the index within the child.
    return child.size() == parent.size() || child[parent.size()] == '/';
}

std::expected<std::string, std::string> read_canonical_file(std::string const& canonical) {
    // A canonical path does not end in a symbolic link, so O_NOFOLLOW makes the open fail if the
    // final name was replaced by one after it was resolved.
    auto fd = open_cloexec(canonical, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error().text());
    auto bytes = read_to_end(fd->get());
    if (!bytes) return std::unexpected(os_error_text(bytes.error()));
    return std::move(*bytes);
}

// Judges by the name alone and does not look at the content. "shots/A.PNG" gives "image/png", and
// the views returned point to literals, so they stay valid.
std::optional<std::string_view> image_mime_type(std::string_view rel_path) {
    std::string_view name = last_name(rel_path);
    auto dot = name.find_last_of('.');
    // A dot in first place marks a hidden file and not an extension, so ".png" has no type.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext = to_lower_ascii(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    return std::nullopt;
}

std::expected<std::string, std::string> read_evidence_image(std::string_view project, std::string_view run_id,
                                                            std::string_view rel_path) {
    // This has to come before the path is joined, because joining an absolute path to the folder
    // would discard the folder. A ".." step is refused even where the result would stay inside.
    if (escapes_lexically(rel_path)) return std::unexpected(escape_refusal(rel_path));
    auto mime = image_mime_type(rel_path);
    if (!mime) return std::unexpected(fmt::format("Refusing to read '{}': not a supported image", rel_path));
    if (auto refused = refuse_identifier(run_id)) return std::unexpected(*refused);
    std::string const folder = evidence_dir(project, run_id).native();
    auto data_url = [&](std::string const& bytes) { return fmt::format("data:{};base64,{}", *mime, base64_encode(bytes)); };
    Resolved first = resolve_candidate(folder, (fs::path(folder) / fs::path(rel_path)).native());
    // A target outside the folder ends the request at once; the screenshots folder is tried only
    // after a failed resolution or read.
    if (first.outside) return std::unexpected(outside_refusal(rel_path));
    // Keeps the reason for the path actually asked for. It is empty when resolution succeeded and
    // is filled below if the read then fails.
    std::string first_error = first.error;
    if (first.canonical) {
        auto bytes = read_canonical_file(*first.canonical);
        if (bytes) return data_url(*bytes);
        first_error = bytes.error();
    }
    std::string_view file_name = last_name(rel_path);
    if (file_name.empty() || !is_valid_utf8(file_name))
        return std::unexpected(fmt::format("Failed to read evidence image '{}': {}", rel_path, first_error));
    // The second try keeps only the file name: "old/shots/a.png" is looked up as
    // "screenshots/a.png" in the same run folder. It goes through the same resolution, since an
    // entry there can also be a link leading outside.
    Resolved fallback = resolve_candidate(folder, (fs::path(folder) / "screenshots" / fs::path(file_name)).native());
    if (fallback.outside) return std::unexpected(outside_refusal(rel_path));
    if (fallback.canonical) {
        auto bytes = read_canonical_file(*fallback.canonical);
        if (bytes) return data_url(*bytes);
    }
    // Reports the first failure even when the second try failed too, so that the reason belongs to
    // the path named in the message.
    return std::unexpected(fmt::format("Failed to read evidence image '{}': {}", rel_path, first_error));
}

// Accepts any file type and makes no second try, so a failure to resolve or read is final.
std::expected<std::string, std::string> read_evidence_artifact(std::string_view project, std::string_view run_id,
                                                               std::string_view rel_path) {
    if (escapes_lexically(rel_path)) return std::unexpected(escape_refusal(rel_path));
    if (auto refused = refuse_identifier(run_id)) return std::unexpected(*refused);
    std::string const folder = evidence_dir(project, run_id).native();
    Resolved candidate = resolve_candidate(folder, (fs::path(folder) / fs::path(rel_path)).native());
    if (candidate.outside) return std::unexpected(outside_refusal(rel_path));
    auto failed = [&](std::string const& why) {
        return std::unexpected(fmt::format("Failed to read evidence artifact '{}': {}", rel_path, why));
    };
    if (!candidate.canonical) return failed(candidate.error);
    auto bytes = read_canonical_file(*candidate.canonical);
    if (!bytes) return failed(bytes.error());
    // The content is returned as text without encoding, so binary files are refused here.
    if (!is_valid_utf8(*bytes)) return failed("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

// Picks the run by the modification time of its report.json, not by its name. Gives nothing when
// the evidence folder cannot be opened or no entry qualifies.
std::optional<std::string> find_latest_report_run_id(std::string_view project) {
    fs::path const root = store_root(project) / "evidence";
    DIR* d = ::opendir(root.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> latest;
    struct timespec latest_time {};
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat dir_stat {};
        fs::path const entry = root / e->d_name;
        // stat follows links, so a link to a folder counts as a run folder. Entries that cannot be
        // examined are skipped without ending the scan.
        if (::stat(entry.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) continue;
        struct stat report {};
        if (::stat((entry / "report.json").c_str(), &report) != 0) continue;
        if (!is_valid_utf8(name)) continue;
        timespec const t = report.st_mtim;
        // Seconds decide first and nanoseconds break a tie: 100 s 9 ns replaces 100 s 5 ns. At
        // exactly equal times the entry met first stays, and readdir promises no particular order.
        if (!latest || t.tv_sec > latest_time.tv_sec ||
            (t.tv_sec == latest_time.tv_sec && t.tv_nsec > latest_time.tv_nsec)) {
            // Copies the name, because the view points into the directory entry, which the next
            // readdir call may overwrite.
            latest = std::string(name);
            latest_time = t;
        }
    }
    ::closedir(d);
    return latest;
}

}  // namespace ravel::browser_proof
