/*
 * Reads and changes the documentation folder of a workspace: it lists and loads documents,
 * resolves document paths and writes or deletes files. A DocumentationRoot comes from
 * from_workspace, which builds it from the resolved workspace and the folder below it; its methods
 * rest on the free functions here. A document path passes first the text rules, then a walk for
 * symbolic links, then a comparison of resolved locations, and only after that does a target path
 * come back. Writes go through a flushed temporary file beside the target, so the target name
 * changes in one step.
 */
#include "documentation/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/result.h"
#include "core/lines_and_reads.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "documentation/markdown.h"

namespace ravel::documentation {

namespace {

constexpr std::size_t kMaxPathBytes = 1024;

constexpr std::string_view kReadme =
    "# Project Documentation\n"
    "\n"
    "This directory is managed by Ravelthorn and remains ordinary, Git-trackable\n"
    "Markdown. Documents are organized by category. Commit them like any other\n"
    "source file so everyone working on the code gets them.\n"
    "\n"
    "`docu.json` is a generated catalogue, rebuilt from the Markdown whenever this\n"
    "workspace is opened or refreshed. It is deliberately not tracked (see\n"
    "`.gitignore`): it is a whole-corpus hash that conflicts on every merge and\n"
    "carries nothing the Markdown does not already say.\n"
    "\n"
    "The Markdown files are canonical. Never treat `docu.json` as the only copy of\n"
    "documentation content.\n";

constexpr std::string_view kGitignore =
    "# Generated catalogue \u2014 rebuilt from the Markdown on open/refresh.\n"
    "docu.json\n";

DocumentationError invalid_path(std::string message) { return DocumentationError::invalid_path(std::move(message)); }

bool is_not_found(std::error_code const& ec) { return ec == std::errc::no_such_file_or_directory; }

// The file name's extension as the path rules see it: the text after the
// last ".", none for a name that only starts with a ".".
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.b.md" gives "md" and ".md" gives none, while "a." gives an empty extension, which is
    // present but is not the "md" the rules ask for.
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> last_normal_name(std::vector<PathComponent> const& parts) {
    if (parts.empty() || parts.back().kind != PathComponent::Kind::Normal) return std::nullopt;
    return parts.back().name;
}

std::string first_normal_name(std::vector<PathComponent> const& parts) {
    return !parts.empty() && parts.front().kind == PathComponent::Kind::Normal ? parts.front().name : std::string();
}

// Compares whole components, so /work/app-old does not lie inside /work/app. The root itself
// counts as inside. Links are not resolved here, so callers pass canonical paths.
bool lies_inside(fs::path const& path, fs::path const& root) {
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

bool past(ScanDeadline const& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

DocumentationError deadline_passed() { return DocumentationError::io_message("the read deadline passed"); }

bool components_less(fs::path const& a, fs::path const& b) {
    auto const pa = path_components(a);
    auto const pb = path_components(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(),
                                        [](PathComponent const& x, PathComponent const& y) { return x.name < y.name; });
}

DocResult<void> write_all(int fd, std::string_view bytes) {
    // write may take only part of the bytes, so the view shrinks by what was accepted until
    // nothing is left. An interrupted call is repeated with the same bytes.
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(DocumentationError::io(std::error_code(errno, std::generic_category())));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

DocResult<void> flush_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(DocumentationError::io(std::error_code(errno, std::generic_category())));
    }
    return {};
}

// Reads a regular file without following a final symbolic link.
std::expected<std::string, std::error_code> read_no_follow(fs::path const& path) {
    // O_NOFOLLOW guards only the last component; links in the folders before it have to be refused
    // beforehand, as resolve_existing_document does.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
    auto bytes = read_to_end(fd.get());
    if (!bytes) return std::unexpected(std::error_code(bytes.error(), std::generic_category()));
    return std::move(*bytes);
}

// The first bytes of a file read as read_no_follow reads it, one past the
// largest document: enough to parse it or to tell it is too large, never the
// whole of a larger file.
std::expected<std::string, std::error_code> read_document_head(fs::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string bytes;
    char chunk[64 * 1024];
    while (bytes.size() <= kMaxDocumentBytes) {
        // Asks for no more than is left up to one byte past the limit. With exactly
        // kMaxDocumentBytes read, want is 1: if that byte arrives the file is too large, and if
        // read returns 0 it just fits.
        std::size_t const want = std::min(sizeof chunk, kMaxDocumentBytes + 1 - bytes.size());
        ssize_t const n = ::read(fd.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

// Splits on "/" and drops empty pieces and inner ".": "./a//b/" gives Current, a, b; "/../a" gives
// Root, Parent, a; an empty path gives nothing. ".." is kept and not folded into the folder before
// it, so the validators can refuse it.
std::vector<PathComponent> path_components(fs::path const& path) {
    std::string_view const text = path.native();
    std::vector<PathComponent> out;
    std::size_t pos = 0;
    if (text.starts_with('/')) out.push_back({PathComponent::Kind::Root, {}});
    bool first = true;
    while (pos <= text.size()) {
        std::size_t const slash = text.find('/', pos);
        std::string_view const piece = text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!piece.empty()) {
            if (piece == ".") {
                if (first && !text.starts_with('/')) out.push_back({PathComponent::Kind::Current, {}});
            } else if (piece == "..") {
                out.push_back({PathComponent::Kind::Parent, {}});
            } else {
                out.push_back({PathComponent::Kind::Normal, std::string(piece)});
            }
            first = false;
        } else if (pos > 0 || text.starts_with('/')) {
            first = false;
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string path_to_wire(fs::path const& path) {
    std::vector<std::string> names;
    for (auto const& part : path_components(path))
        if (part.kind == PathComponent::Kind::Normal && is_valid_utf8(part.name)) names.push_back(part.name);
    return join(names, "/");
}

std::string temporary_name(std::string_view file_name) { return temporary_name_for(file_name); }

bool is_temporary_name(std::string_view file_name) {
    return temporary_maker(file_name).has_value() || (file_name.starts_with('.') && file_name.ends_with(".tmp"));
}

DocResult<void> validate_document_id(std::string_view id) {
    // In read_by_id the id is only compared with the ids of scanned documents; separators are
    // refused all the same. The length 3 keeps the leading NUL in the set.
    if (id.empty() || id.size() > 128 || id.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
        return std::unexpected(DocumentationError::invalid_document("invalid document id"));
    return {};
}

// Holds the rules that do not depend on the top folder: "/a.md", "./a.md" and "a/../b.md" are
// refused, and so are "a.MD" and "a/README.md". The top folder is left to the two functions below,
// which call this first.
DocResult<void> validate_relative_markdown_path(fs::path const& path) {
    std::string const text = utf8_lossy(path.native());
    if (text.empty() || text.size() > kMaxPathBytes || text.find('\0') != std::string::npos)
        return std::unexpected(invalid_path("path is empty, too long, or contains NUL"));
    auto const parts = path_components(path);
    bool const plain = std::all_of(parts.begin(), parts.end(),
                                   [](PathComponent const& p) { return p.kind == PathComponent::Kind::Normal; });
    if (!plain) return std::unexpected(invalid_path(fmt::format("absolute paths, '.', and '..' are forbidden: {}", text)));
    auto const name = last_normal_name(parts);
    auto const extension = name ? extension_of(*name) : std::nullopt;
    if (!extension || *extension != "md")
        return std::unexpected(invalid_path("documentation files must use the lowercase .md extension"));
    if (!is_valid_utf8(*name) || *name == "README.md")
        return std::unexpected(invalid_path("reserved or non-UTF-8 documentation filename"));
    return {};
}

// Ties the path to one category: for Coding, "coding/a.md" passes while "operations/a.md" and
// "archive/a.md" fail. The check is purely textual, so the file need not exist.
DocResult<fs::path> validate_normal_document_path(std::string_view path, DocumentationCategory category) {
    fs::path const p{std::string(path)};
    TRY_VOID(validate_relative_markdown_path(p));
    if (first_normal_name(path_components(p)) != category_wire_name(category))
        return std::unexpected(invalid_path(fmt::format("document path must be inside {}/", category_wire_name(category))));
    return p;
}

DocResult<fs::path> validate_any_document_path(std::string_view path) {
    fs::path const p{std::string(path)};
    TRY_VOID(validate_relative_markdown_path(p));
    std::string const first = first_normal_name(path_components(p));
    if (first != "archive" && !category_from_wire(first))
        return std::unexpected(invalid_path("document path must be inside a category or archive directory"));
    return p;
}

// Looks at each existing component below base, one after the other, and refuses the first link.
// The answer holds only for the moment of the check, and base itself is not examined.
DocResult<void> reject_existing_symlinks(fs::path const& base, fs::path const& relative) {
    fs::path current = base;
    for (auto const& part : path_components(relative)) {
        if (part.kind != PathComponent::Kind::Normal)
            return std::unexpected(invalid_path("invalid documentation root component"));
        current /= part.name;
        std::error_code ec;
        auto const status = fs::symlink_status(current, ec);
        if (ec) {
            // Below a missing component nothing can exist, so there is no further link to find and
            // the path is acceptable.
            if (is_not_found(ec)) return {};
            return std::unexpected(DocumentationError::io(ec));
        }
        if (!fs::exists(status)) return {};
        if (fs::is_symlink(status))
            return std::unexpected(invalid_path(fmt::format("{} cannot be a symlink", utf8_lossy(current.native()))));
    }
    return {};
}

// Renaming, linking and removing change the folder, not the file's data, so the folder needs its
// own fsync for the change to survive a power loss. Failures are ignored, as the change itself has
// already taken place.
void sync_parent(fs::path const& path) {
    fs::path const parent = path.parent_path();
    if (parent.empty()) return;
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return;
    (void)flush_file(fd.get());
}

namespace {

// Writes bytes to a hidden, exclusively created sibling of path and flushes
// it to disk; the sibling's path. Nothing is left behind on failure.
DocResult<fs::path> write_flushed_sibling(fs::path const& path, std::string_view bytes,
                                          std::string_view no_parent_message) {
    // The temporary must share the target's folder: rename and link work only within one file
    // system.
    fs::path const parent = path.parent_path();
    if (parent.empty()) return std::unexpected(invalid_path(std::string(no_parent_message)));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    std::string const name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return std::unexpected(invalid_path("non-UTF-8 filename"));
    // Temporaries that a writer now gone left in this folder go first.
    if (auto folder = DirHandle::open(parent); folder) (void)sweep_stranded_temporaries(*folder);
    fs::path const temp = parent / temporary_name(name);
    // O_EXCL makes the open fail if the name already exists, so another writer's file is not
    // opened by mistake. The mode 0666 is narrowed by the process's umask.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return std::unexpected(DocumentationError::io(std::error_code(errno, std::generic_category())));
    auto written = write_all(fd.get(), bytes);
    // Flushed before the caller publishes the name, so that after a crash the target does not lead
    // to unwritten data.
    if (written) written = flush_file(fd.get());
    if (!written) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(written.error());
    }
    // On success the temporary belongs to the caller, which has to rename or unlink it.
    return temp;
}

}  // namespace

// Replaces an existing target: rename swaps the name in one step, so a reader opening it gets the
// whole old or the whole new content.
DocResult<void> atomic_write(fs::path const& path, std::string_view bytes) {
    fs::path const temp = TRY(write_flushed_sibling(path, bytes, "atomic write target has no parent"));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int const err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(DocumentationError::io(std::error_code(err, std::generic_category())));
    }
    sync_parent(path);
    return {};
}

DocResult<void> atomic_create(fs::path const& path, std::string_view bytes) {
    fs::path const temp = TRY(write_flushed_sibling(path, bytes, "atomic create target has no parent"));
    // The link fails when the name exists: a file created meanwhile is never replaced.
    int const linked = ::link(temp.c_str(), path.c_str());
    // Kept before unlink can change errno. The temporary name goes in both outcomes, since after a
    // successful link the target name refers to the same file by itself.
    int const err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) return std::unexpected(DocumentationError::io(std::error_code(err, std::generic_category())));
    sync_parent(path);
    return {};
}

// Deletes only the revision the caller has seen: the bytes are hashed and compared, and a mismatch
// returns a conflict with both hashes. A missing file is reported as an I/O failure, not with the
// not-found kind.
DocResult<void> remove_checked(fs::path const& path, std::string const& expected_revision) {
    std::error_code ec;
    auto const status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    if (!fs::exists(status))
        return std::unexpected(DocumentationError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!fs::is_regular_file(status)) return std::unexpected(invalid_path("refusing to delete a non-regular file"));
    auto bytes = read_no_follow(path);
    if (!bytes) return std::unexpected(DocumentationError::io(bytes.error()));
    std::string const found = sha256_hex(*bytes);
    if (found != expected_revision) return std::unexpected(DocumentationError::conflict(expected_revision, found));
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(DocumentationError::io(std::error_code(errno, std::generic_category())));
    sync_parent(path);
    return {};
}

// Appends wire paths and issues to the caller's vectors while recursing; the scan starts it at
// depth 0. After an error the vectors may hold what was found up to then. Unreadable folders and a
// passed deadline fail the walk, whereas links, excessive depth and badly placed documents become
// issues.
DocResult<void> walk_markdown(fs::path const& documentation_root, fs::path const& folder, int depth,
                              std::vector<fs::path>& paths, std::vector<std::string>& issues, ScanDeadline deadline) {
    if (depth > kMaxDocumentationDepth) {
        issues.push_back(fmt::format("{} exceeded the maximum documentation depth", utf8_lossy(folder.native())));
        return {};
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (past(deadline)) return std::unexpected(deadline_passed());
        auto const& entry = *it;
        // symlink_status does not follow links, so a linked folder is reported and not entered,
        // which also rules out cycles through links.
        auto const status = entry.symlink_status(ec);
        if (ec) return std::unexpected(DocumentationError::io(ec));
        if (fs::is_symlink(status)) {
            issues.push_back(fmt::format("{} is a symlink and was ignored", utf8_lossy(entry.path().native())));
        } else if (fs::is_directory(status)) {
            TRY_VOID(walk_markdown(documentation_root, entry.path(), depth + 1, paths, issues, deadline));
        } else if (fs::is_regular_file(status)) {
            std::string const name = entry.path().filename().native();
            // Without this skip README.md would be refused as reserved by the path check and raise
            // an issue in each scan.
            if (is_valid_utf8(name) && (name == "README.md" || name == "docu.json" || is_temporary_name(name))) continue;
            if (auto const ext = extension_of(name); ext && *ext == "md") {
                fs::path const relative = entry.path().lexically_relative(documentation_root);
                if (relative.empty() || *relative.begin() == "..")
                    return std::unexpected(invalid_path("scanned path escaped root"));
                std::string const wire = path_to_wire(relative);
                if (auto valid = validate_any_document_path(wire)) {
                    paths.emplace_back(wire);
                } else {
                    issues.push_back(valid.error().display());
                }
            }
            // Ends this folder only, so levels further up may still add a path each;
            // scan_documents trims the excess.
            if (paths.size() >= kMaxScannedDocuments) return {};
        }
    }
    // A failed increment makes the iterator equal to the end, so the loop finishes as usual and ec
    // alone shows that entries are missing.
    if (ec) return std::unexpected(DocumentationError::io(ec));
    return {};
}

// With create false nothing is made on disk, and the result may name a folder that does not exist
// yet; documentation_exists tells. With create true the folder is made, but its contents are left
// to initialize.
DocResult<DocumentationRoot> DocumentationRoot::from_workspace(fs::path const& workspace, bool create) {
    std::string const text = utf8_lossy(workspace.native());
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::unexpected(invalid_path("workspace root is empty or contains NUL"));
    std::error_code ec;
    fs::path const canonical = fs::canonical(workspace, ec);
    if (ec) return std::unexpected(invalid_path(fmt::format("workspace root {} cannot be opened: {}", text, os_error_text(ec))));
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(invalid_path(fmt::format("workspace root {} is not a directory", utf8_lossy(canonical.native()))));
    // Covers docs and documentation in turn, before create_directories below could follow a link
    // out of the workspace.
    TRY_VOID(reject_existing_symlinks(canonical, "docs/documentation"));
    fs::path const joined = canonical / "docs" / "documentation";
    auto const status = fs::symlink_status(joined, ec);
    if (ec || !fs::exists(status)) {
        if (create) {
            std::error_code create_ec;
            fs::create_directories(joined, create_ec);
            if (create_ec) return std::unexpected(DocumentationError::io(create_ec));
            sync_parent(joined);
        }
        return DocumentationRoot(canonical, joined);
    }
    std::string const shown = utf8_lossy(joined.native());
    if (fs::is_symlink(status)) return std::unexpected(invalid_path(fmt::format("documentation root {} cannot be a symlink", shown)));
    if (!fs::is_directory(status)) return std::unexpected(invalid_path(fmt::format("documentation root {} is not a directory", shown)));
    fs::path const resolved = fs::canonical(joined, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    if (!lies_inside(resolved, canonical)) return std::unexpected(invalid_path("documentation root escapes the workspace"));
    return DocumentationRoot(canonical, joined);
}

// A link in place of the folder counts as absent, because its own status is a link and not a
// directory.
bool DocumentationRoot::documentation_exists() const {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(documentation_root_, ec));
}

// Can be run again on an existing folder: directories that exist are accepted, and an existing
// README.md or .gitignore keeps its content.
DocResult<void> DocumentationRoot::initialize() const {
    std::error_code ec;
    fs::create_directories(documentation_root_, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    for (auto category : kCategories) {
        std::string const name(category_wire_name(category));
        // Checked before creating, since create_directories accepts a link to a directory as an
        // existing directory.
        TRY_VOID(reject_existing_symlinks(documentation_root_, name));
        fs::create_directories(documentation_root_ / name, ec);
        if (ec) return std::unexpected(DocumentationError::io(ec));
    }
    fs::create_directories(documentation_root_ / "archive", ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    for (auto const& [name, text] : {std::pair{"README.md", kReadme}, std::pair{".gitignore", kGitignore}}) {
        fs::path const file = documentation_root_ / name;
        std::error_code probe;
        auto const status = fs::symlink_status(file, probe);
        if (probe || !fs::exists(status)) TRY_VOID(atomic_write(file, text));
    }
    return {};
}

// Works in three stages: collect paths, read and parse them in a fixed order, then drop the ids
// met more than once and sort by path string. Bad files become issues; a passed deadline, a folder
// that cannot be listed or a path that no longer resolves fails the whole scan, with no partial
// result.
DocResult<DocumentationScan> DocumentationRoot::scan_documents(ScanDeadline deadline) const {
    DocumentationScan scan;
    if (!documentation_exists()) return scan;
    std::vector<fs::path> paths;
    TRY_VOID(walk_markdown(documentation_root_, documentation_root_, 0, paths, scan.issues, deadline));
    std::sort(paths.begin(), paths.end(), components_less);
    if (paths.size() > kMaxScannedDocuments) paths.resize(kMaxScannedDocuments);

    std::set<std::string> seen_ids;
    std::set<std::string> duplicated;
    std::size_t parsed = 0;
    for (auto const& relative : paths) {
        if (past(deadline)) return std::unexpected(deadline_passed());
        fs::path const file = TRY(resolve_existing_document(relative));
        std::string const wire = path_to_wire(relative);
        // A file over the document limit is read only that far: parsing
        // refuses it for its size, whatever its bytes are.
        auto text = read_document_head(file);
        // A head cut at the limit may end in the middle of a multi-byte character, so UTF-8 is
        // checked only when the whole file was read.
        if (!text || (text->size() <= kMaxDocumentBytes && !is_valid_utf8(*text))) {
            scan.issues.push_back(fmt::format("{} could not be read: {}", wire,
                                              text ? std::string("stream did not contain valid UTF-8")
                                                   : os_error_text(text.error())));
            continue;
        }
        auto doc = parse_document(*text, wire);
        if (!doc) {
            scan.issues.push_back(fmt::format("{}: {}", wire, doc.error().display()));
            continue;
        }
        ++parsed;
        // Copies found so far stay in documents until erase_if removes them; the first copy gets
        // no duplicate issue of its own.
        if (!seen_ids.insert(doc->id).second) {
            duplicated.insert(doc->id);
            scan.issues.push_back(
                fmt::format("{} has duplicate document id {}; every copy with that id was excluded", wire, doc->id));
        }
        scan.documents.push_back(std::move(*doc));
    }
    if (parsed == kMaxScannedDocuments)
        scan.issues.push_back(fmt::format("documentation scan stopped at the {}-document safety limit", kMaxScannedDocuments));
    std::erase_if(scan.documents, [&](DocumentationDocument const& d) { return duplicated.contains(d.id); });
    std::stable_sort(scan.documents.begin(), scan.documents.end(),
                     [](auto const& a, auto const& b) { return a.relative_path < b.relative_path; });
    return scan;
}

// Scans the whole folder on each call, without a deadline, and gives back a copy of the match.
// Files that could not be read or parsed, and ids shared by several files, are excluded by the
// scan, so asking for them ends in not found.
DocResult<DocumentationDocument> DocumentationRoot::read_by_id(std::string_view id) const {
    TRY_VOID(validate_document_id(id));
    auto scan = TRY(scan_documents());
    DocumentationDocument const* found = nullptr;
    for (auto const& doc : scan.documents) {
        if (doc.id != id) continue;
        if (found) return std::unexpected(DocumentationError::invalid_document(fmt::format("document id {} is duplicated", id)));
        found = &doc;
    }
    if (!found) return std::unexpected(DocumentationError::not_found(std::string(id)));
    return *found;
}

// Returns the file as it is, whole and without parsing, so it also works for a document whose
// front matter is broken.
DocResult<std::string> DocumentationRoot::read_document_bytes(fs::path const& relative) const {
    fs::path const file = TRY(resolve_existing_document(relative));
    auto bytes = read_no_follow(file);
    if (!bytes) return std::unexpected(DocumentationError::io(bytes.error()));
    return std::move(*bytes);
}

// Checks go from text to links to type to resolved location, so each later step can rely on the
// earlier ones. The path returned is the joined one, not the resolved one.
DocResult<fs::path> DocumentationRoot::resolve_existing_document(fs::path const& relative) const {
    TRY_VOID(validate_relative_markdown_path(relative));
    TRY_VOID(reject_existing_symlinks(documentation_root_, relative));
    fs::path const target = documentation_root_ / relative;
    std::error_code ec;
    auto const status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) return std::unexpected(DocumentationError::not_found(path_to_wire(relative)));
    if (!fs::is_regular_file(status))
        return std::unexpected(invalid_path(fmt::format("{} is not a regular Markdown file", path_to_wire(relative))));
    fs::path const canonical_target = fs::canonical(target, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    fs::path const canonical_root = fs::canonical(documentation_root_, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    if (!lies_inside(canonical_target, canonical_root)) return std::unexpected(invalid_path("document escapes documentation root"));
    return target;
}

// Prepares a place for a document: creates the missing parent folders but not the file. An
// existing file at the target is not refused here; atomic_create is the call that fails on one.
DocResult<fs::path> DocumentationRoot::resolve_new_document(fs::path const& relative) const {
    TRY_VOID(validate_relative_markdown_path(relative));
    TRY_VOID(reject_existing_symlinks(documentation_root_, relative));
    fs::path const target = documentation_root_ / relative;
    fs::path const parent = target.parent_path();
    if (parent.empty()) return std::unexpected(invalid_path("document has no parent directory"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    // Repeated because the first pass stops at the first missing folder; now the parents exist and
    // each one can be checked.
    TRY_VOID(reject_existing_symlinks(documentation_root_, relative));
    fs::path const canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    fs::path const canonical_root = fs::canonical(documentation_root_, ec);
    if (ec) return std::unexpected(DocumentationError::io(ec));
    if (!lies_inside(canonical_parent, canonical_root))
        return std::unexpected(invalid_path("document parent escapes documentation root"));
    return target;
}

}  // namespace ravel::documentation
