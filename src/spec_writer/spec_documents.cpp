/*
 * Lists, reads, saves and deletes the Markdown specs of a project, with the folder on disk as the
 * sole state, so each call opens it afresh. Reading, saving and deleting first check the file
 * name, then work through the opened folder handle rather than through a joined path. Listing
 * takes the names from that handle, reads a bounded head of each spec for its title and sorts by
 * modification time. Failures come back as text that names the failed operation, and a missing
 * folder is an empty list for the listing but an error for reading and deleting.
 */
#include "spec_writer/spec_documents.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/lines_and_reads.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/time_format.h"
#include "spec_writer/file_text.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

// A time before 1970 gives the empty text, which the listing's newest-first order puts after every
// known time.
std::string modified_text(struct stat const& st) {
    if (st.st_mtim.tv_sec < 0) return {};
    auto const t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    return rfc3339_utc(t);
}

// The project's docs/specs folder: the project as given (made where missing
// when the folder is to be made, as the user named it), then "docs" and
// "specs" opened, and made, through it without following a link.
FsResult<DirHandle> open_spec_folder(std::string_view project_path, Missing missing) {
    // An empty project path names the working folder, as the joined path would.
    fs::path const project = project_path.empty() ? fs::path(".") : fs::path(std::string(project_path));
    auto opened = missing == Missing::Create ? DirHandle::open_creating(project) : DirHandle::open(project);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->folder_at(fs::path("docs") / "specs", missing);
}

// The first bytes of the regular file name, enough for spec_title_of_head;
// none for a folder, a device or a file that cannot be read (never waited on).
std::optional<std::string> title_head(DirHandle const& folder, std::string const& name) {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. The type is then
    // checked on the opened descriptor, so the check and the read concern the same file even if
    // the name is replaced in between.
    auto fd = folder.open_file(name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The one byte past the limit lets spec_title_of_head tell a file of exactly 65,536 bytes,
    // whose last line is complete, from a longer one whose last line may be cut.
    auto head = read_head(fd->get(), kSpecTitleHeadBytes + 1);
    if (!head) return std::nullopt;
    return std::move(*head);
}

}  // namespace

// Only joins the path and touches no file. The results of listing and saving show this path, while
// the file work goes through open_spec_folder.
fs::path spec_folder(std::string_view project_path) { return fs::path(std::string(project_path)) / "docs" / "specs"; }

std::expected<void, std::string> validate_spec_document_filename(std::string_view name) {
    // The length 3 is given because the set begins with a NUL byte: built from the bare literal,
    // the view would end there and be empty, and no separator would be found.
    if (name.empty() || name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos || name == "." ||
        name == "..")
        return std::unexpected(std::string("Invalid spec filename"));
    std::size_t const dot = name.rfind('.');
    // The last dot decides, and the case counts: "a.b.md" passes, while "notes.MD", "notes" and a
    // bare ".md" (dot at 0) are refused.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md")
        return std::unexpected(std::string("Spec filename must be a single Markdown filename"));
    return {};
}

// Takes the first line that begins with "# " once trimmed, so "## Goals" is passed over, and "# #
// Plan" gives "Plan" because the mark is removed repeatedly. Without such a line "login-flow.md"
// gives "login flow".
std::string spec_title(std::string_view text, std::string_view filename) {
    for (auto line : text_lines(text)) {
        std::string_view trimmed = trim(line);
        if (!trimmed.starts_with("# ")) continue;
        while (trimmed.starts_with("# ")) trimmed.remove_prefix(2);
        return std::string(trimmed);
    }
    std::string_view stem = filename;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    std::string title(stem);
    std::replace(title.begin(), title.end(), '-', ' ');
    return title;
}

// A head past the limit is cut to 65,536 bytes and then back to its last "\n", so that a heading
// cut in the middle cannot become the title. That cut cannot split a character either, since "\n"
// is never part of a longer UTF-8 sequence. With no line break in those bytes nothing is left, and
// the title comes from the file name.
std::string spec_title_of_head(std::string_view head, std::string_view filename) {
    if (head.size() > kSpecTitleHeadBytes) {
        head = head.substr(0, kSpecTitleHeadBytes);
        std::size_t const end = head.rfind('\n');
        head = end == std::string_view::npos ? std::string_view() : head.substr(0, end + 1);
    }
    // Text that is not UTF-8 counts as empty, which leads spec_title to the file name instead of
    // failing the listing.
    return spec_title(is_valid_utf8(head) ? head : std::string_view(), filename);
}

std::expected<std::vector<SpecDocumentInfo>, std::string> list_spec_documents(std::string_view project_path) {
    fs::path const folder_path = spec_folder(project_path);
    auto folder = open_spec_folder(project_path, Missing::Fail);
    if (!folder) {
        // A project without docs/specs has no specs yet, which is no error; other failures, such
        // as a denied permission, are reported.
        if (folder.error().is(ENOENT) || folder.error().is(ENOTDIR)) return std::vector<SpecDocumentInfo>{};
        return std::unexpected(fmt::format("Failed to read docs/specs/: {}", folder.error().text()));
    }
    auto names = folder->names();
    if (!names) return std::unexpected(fmt::format("Failed to read docs/specs/: {}", names.error().text()));
    std::vector<SpecDocumentInfo> specs;
    for (auto const& raw : *names) {
        // A name that is not UTF-8 becomes empty and so fails the ".md" test below. The system
        // calls keep using raw, the name exactly as the folder gave it.
        std::string const name = is_valid_utf8(raw) ? raw : std::string();
        if (!name.ends_with(".md")) continue;
        struct stat st {};
        // The entry itself is examined, not what a link points to. If this fails, for instance
        // because the file was just removed, the entry is still listed with size 0 and an empty
        // time.
        bool const known = ::fstatat(folder->fd(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(st.st_mode)) continue;  // a link is never read, so never listed
        SpecDocumentInfo info;
        info.filename = name;
        if (known) {
            info.size_bytes = static_cast<std::uint64_t>(st.st_size);
            info.modified_at = modified_text(st);
        }
        auto head = title_head(*folder, raw);
        // An unreadable spec stays in the list under a title made from its name, so one bad file
        // does not hide the others.
        info.title = head ? spec_title_of_head(*head, name) : spec_title({}, name);
        info.path = (folder_path / name).string();
        specs.push_back(std::move(info));
    }
    // The times are compared as text, which matches their order in time because they share one
    // fixed UTC format. Specs changed within the same second compare equal, and the stable sort
    // leaves them in the order the folder gave.
    std::stable_sort(specs.begin(), specs.end(),
                     [](SpecDocumentInfo const& a, SpecDocumentInfo const& b) { return a.modified_at > b.modified_at; });
    return specs;
}

std::expected<std::string, std::string> read_spec_document(std::string_view project_path, std::string_view filename) {
    // The name is checked before the folder is opened, so what reaches the folder handle is a
    // single name without a separator.
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    auto folder = open_spec_folder(project_path, Missing::Fail);
    // A folder that cannot be opened and a file that cannot be read end in the same result, so one
    // message below serves both.
    auto bytes = folder ? folder->read_file(filename) : std::unexpected(std::move(folder.error()));
    if (!bytes) return std::unexpected(fmt::format("Failed to read spec: {}", bytes.error().text()));
    if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("Failed to read spec: stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

// The order matters: the name is checked before docs/specs is made, so a refused name leaves no
// folder behind, and an existing spec is refused before the sweep or any writing.
std::expected<std::string, std::string> write_spec_document(std::string_view project_path, std::string_view filename,
                                                            std::string_view content, bool overwrite) {
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    auto folder = open_spec_folder(project_path, Missing::Create);
    if (!folder) return std::unexpected(fmt::format("Failed to create docs/specs/: {}", folder.error().text()));
    fs::path const target = spec_folder(project_path) / std::string(filename);
    auto existing = folder->entry_kind(filename);
    if (!existing) return std::unexpected(fmt::format("Failed to write spec: {}", existing.error().text()));
    if (!overwrite && *existing) return std::unexpected(fmt::format("File already exists: {}", filename));
    // A failed sweep is only logged, since leftover temporaries do not stop the new spec from
    // being written.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::warn("could not remove stranded temporary files in {}: {}", folder->path().string(),
                     swept.error().text());
    // Written beside the target under a temporary name of this process (listings
    // skip it: it does not end in ".md") and renamed over it; a link there is
    // refused. A new spec is placed only while nothing stands at its name.
    auto written = overwrite ? folder->replace_file(filename, content) : folder->place_new_file(filename, content);
    // The earlier look at the name can be outdated by now: when another writer has created the
    // spec in between, placing it fails with EEXIST, and the caller gets the same text as from the
    // early check.
    if (!written && !overwrite && written.error().is(EEXIST))
        return std::unexpected(fmt::format("File already exists: {}", filename));
    if (!written) return std::unexpected(fmt::format("Failed to write spec: {}", written.error().text()));
    spdlog::info("Saved spec document: {}", target.string());
    return target.string();
}

std::expected<void, std::string> delete_spec_document(std::string_view project_path, std::string_view filename) {
    if (auto valid = validate_spec_document_filename(filename); !valid) return std::unexpected(valid.error());
    auto folder = open_spec_folder(project_path, Missing::Fail);
    auto removed = folder ? folder->remove_file(filename) : std::unexpected(std::move(folder.error()));
    if (!removed) return std::unexpected(fmt::format("Failed to delete spec: {}", removed.error().text()));
    spdlog::info("Deleted spec document: {}", filename);
    return {};
}

}  // namespace ravel::spec_writer
