/*
 * Supplies the steps from which documentation writes are built: checking and tidying metadata,
 * making ids and file names, noting git state, and creating, replacing, undoing or moving files. A
 * file's revision is the SHA-256 of its bytes. Replacing and undoing compare it with the expected
 * one first, so that a file changed in the meantime is reported as a conflict. Nothing here takes
 * the documentation mutation lock itself.
 */
#include "documentation/write_primitives.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/result.h"
#include "core/text.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "documentation/filesystem.h"
#include "documentation/markdown.h"
#include "git/exit_answers.h"
#include "git/git_read.h"

namespace ravel::documentation {

namespace {

constexpr std::size_t kMaxMetadataEntries = 500;
constexpr std::size_t kMaxMetadataChars = 1024;
constexpr std::size_t kMaxSourcePathComponents = 64;
constexpr std::size_t kMaxSlugChars = 80;
constexpr int kMaxNameCandidates = 10000;

DocumentationError invalid_doc(std::string message) { return DocumentationError::invalid_document(std::move(message)); }

// The explicit length is needed because the set begins with NUL; built from the bare literal, the
// view would end there and be empty.
bool has_line_break_or_nul(std::string_view text) { return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos; }

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The trimmed standard output of a git run, when it is UTF-8 and not empty;
// nothing where git says there is no repository or HEAD has no commit yet.
// A git that gave no answer (it could not start, was ended, outlived its
// deadline) adds nothing to the provenance either, and is logged.
std::optional<std::string> git_line(fs::path const& workspace, std::vector<std::string> const& args) {
    // Naming both outcomes as answers lets them come back as a run with a non-zero code, which is
    // dropped quietly below, instead of as an error that gets logged.
    auto run = git::read_git(workspace, args, {.answers = {git::kNotARepository, git::kUnknownRevision}});
    if (!run) {
        spdlog::warn("[documentation] no git provenance of {}: {}", path_text(workspace), run.error().message());
        return std::nullopt;
    }
    if (run->code != 0 || !is_valid_utf8(run->out)) return std::nullopt;
    std::string line(trim(run->out));
    if (line.empty()) return std::nullopt;
    return line;
}

bool is_not_found_error(DocumentationError const& error) { return error.kind == DocumentationError::Kind::NotFound; }

}  // namespace

// The checks look at the trimmed text, so surrounding blanks do not count towards the 240
// characters. The title itself is not changed.
DocResult<void> validate_title(std::string_view title) {
    std::string_view const trimmed = trim(title);
    if (trimmed.empty() || utf8_char_count(trimmed) > 240 || has_line_break_or_nul(trimmed))
        return std::unexpected(invalid_doc("title must be a non-empty single line of at most 240 characters"));
    return {};
}

// Unlike a title, a description may be empty and may span several lines.
DocResult<void> validate_description(std::string_view description) {
    if (utf8_char_count(description) > 2000 || description.find('\0') != std::string_view::npos)
        return std::unexpected(invalid_doc("description must be at most 2000 characters and cannot contain NUL"));
    return {};
}

// Trimming serves only to detect blank entries; length and line breaks are checked on the entry as
// given. 500 entries pass and 501 fail. The name is used only in the error text.
DocResult<void> validate_metadata_values(std::string_view name, std::vector<std::string> const& values) {
    if (values.size() > kMaxMetadataEntries)
        return std::unexpected(invalid_doc(fmt::format("{} cannot contain more than {} entries", name, kMaxMetadataEntries)));
    for (auto const& value : values) {
        if (trim(value).empty() || utf8_char_count(value) > kMaxMetadataChars || has_line_break_or_nul(value))
            return std::unexpected(invalid_doc(fmt::format("{} entries must be non-empty single lines of at most {} characters",
                                                           name, kMaxMetadataChars)));
    }
    return {};
}

// Checks the text of the paths only and never looks at the disk, so a path to a file that does not
// exist passes.
DocResult<void> validate_source_paths(std::vector<std::string> const& paths) {
    if (paths.size() > kMaxMetadataEntries)
        return std::unexpected(
            invalid_doc(fmt::format("sourcePaths cannot contain more than {} entries", kMaxMetadataEntries)));
    for (auto const& raw : paths) {
        std::string_view const path = trim(raw);
        // A form such as "C:/src" is caught by hand, because on POSIX systems "C:" is an ordinary
        // component name and would pass the check below.
        bool const drive_form = path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                                path[1] == ':';
        if (path.empty() || utf8_char_count(path) > kMaxMetadataChars ||
            path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos ||
            path.find("://") != std::string_view::npos || drive_form)
            return std::unexpected(DocumentationError::invalid_path(fmt::format(
                "sourcePaths entries must be non-empty project-relative paths of at most {} characters", kMaxMetadataChars)));
        auto const parts = path_components(fs::path(std::string(path)));
        // Every component must be a plain name, which turns away an absolute path such as "/etc"
        // and one that climbs out such as "../x".
        bool const plain = std::all_of(parts.begin(), parts.end(),
                                       [](PathComponent const& p) { return p.kind == PathComponent::Kind::Normal; });
        if (!plain || parts.size() > kMaxSourcePathComponents)
            return std::unexpected(
                DocumentationError::invalid_path(fmt::format("source path must stay inside the project: {}", path)));
    }
    return {};
}

// Stops at the first failure, so the order of the calls decides which error is reported when
// several fields are bad.
DocResult<void> validate_shared_metadata(std::string_view title, std::string_view description,
                                         std::vector<std::string> const& tags,
                                         std::vector<std::string> const& features,
                                         std::vector<std::string> const& application_sections,
                                         std::vector<std::string> const& source_paths,
                                         std::vector<std::string> const& related_docs) {
    TRY_VOID(validate_title(title));
    TRY_VOID(validate_description(description));
    TRY_VOID(validate_metadata_values("tags", tags));
    TRY_VOID(validate_metadata_values("features", features));
    TRY_VOID(validate_metadata_values("applicationSections", application_sections));
    TRY_VOID(validate_source_paths(source_paths));
    return validate_metadata_values("relatedDocs", related_docs);
}

// Trims, sorts and removes duplicates: " Beta", "alpha", "ALPHA" and "" become "alpha" and "Beta".
// Blank entries and those with inner line breaks are dropped silently, not refused as in
// validate_metadata_values.
std::vector<std::string> normalized_values(std::vector<std::string> const& values) {
    std::vector<std::pair<std::string, std::string>> keyed;  // lower-case form, entry
    for (auto const& value : values) {
        std::string_view const trimmed = trim(value);
        if (trimmed.empty() || has_line_break_or_nul(trimmed)) continue;
        keyed.emplace_back(unicode_full_lower(trimmed), std::string(trimmed));
    }
    // The stable sort keeps the given order among entries with equal keys, so the spelling that
    // came first is the one that survives the next loop.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [key, entry] : keyed) {
        // Sorting folds case for all of Unicode, but only ASCII case is ignored here: "Äpfel" and
        // "äpfel" end up side by side and both stay.
        if (!out.empty() && to_lower_ascii(out.back()) == to_lower_ascii(entry)) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

// An empty expected revision is a conflict in every case, so a caller cannot skip the check by
// leaving it blank.
DocResult<void> require_revision(DocumentationDocument const& document, std::string_view expected) {
    if (expected.empty() || expected != document.revision)
        return std::unexpected(DocumentationError::conflict(std::string(expected), document.revision));
    return {};
}

// When the undo steps left no failures the original error passes through unchanged; otherwise it
// is wrapped together with them, so the caller learns that something was left behind.
DocumentationError transaction_error(DocumentationError const& error, std::vector<std::string> failures) {
    if (failures.empty()) return error;
    return DocumentationError::transaction(error.display(), std::move(failures));
}

// Copies the metadata field by field, so a new frontmatter field has to be added here too or it is
// lost on the next write. Content and relative path are not part of the frontmatter and travel
// separately.
DocumentationFrontmatter frontmatter_from_document(DocumentationDocument const& d) {
    DocumentationFrontmatter fm;
    fm.schema_version = 1;
    fm.id = d.id;
    fm.title = d.title;
    fm.description = d.description;
    fm.category = d.category;
    fm.status = d.status;
    fm.tags = d.tags;
    fm.created_at = d.created_at;
    fm.updated_at = d.updated_at;
    fm.features = d.features;
    fm.application_sections = d.application_sections;
    fm.source_paths = d.source_paths;
    fm.source_sessions = d.source_sessions;
    fm.branches = d.branches;
    fm.commits = d.commits;
    fm.related_docs = d.related_docs;
    fm.archived_from = d.archived_from;
    fm.revision = d.revision;
    return fm;
}

std::string now_iso() { return rfc3339_seconds_z(); }

std::string new_document_id() { return "doc_" + uuid_v4_simple(); }

// The two lookups are separate git runs, and each leaves its field empty when it yields nothing.
GitProvenance git_provenance(fs::path const& workspace) {
    GitProvenance provenance;
    provenance.branch = git_line(workspace, {"rev-parse", "--abbrev-ref", "HEAD"});
    provenance.commit = git_line(workspace, {"rev-parse", "HEAD"});
    return provenance;
}

// Adds the current branch and commit at the end of their lists unless already present, so repeated
// edits on one commit do not lengthen them.
void append_git_provenance(DocumentationFrontmatter& fm, fs::path const& workspace) {
    auto const provenance = git_provenance(workspace);
    auto append = [](std::vector<std::string>& list, std::optional<std::string> const& value) {
        if (value && std::find(list.begin(), list.end(), *value) == list.end()) list.push_back(*value);
    };
    append(fm.branches, provenance.branch);
    append(fm.commits, provenance.commit);
}

// Takes the first six hex digits of the id in lower case: "doc_3F2A9C71" gives "3f2a9c". An id
// with fewer, such as "doc_xyz", gets six digits from a hash of the whole id. The same id gives
// the same result each time.
std::string document_discriminator(std::string_view id) {
    // The prefix has to go first because "d" and "c" are themselves hex digits and would otherwise
    // open every discriminator.
    std::string_view rest = id;
    while (rest.starts_with("doc_")) rest.remove_prefix(4);
    std::string hex;
    for (char c : rest) {
        if (!is_ascii_hex(c)) continue;
        hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (hex.size() == 6) return hex;
    }
    std::uint32_t hash = 0x811c9dc5U;
    // Reading the bytes as unsigned keeps those above 127 from being sign-extended, which would
    // make the hash depend on the platform's char type.
    for (unsigned char c : id) {
        hash ^= c;
        hash *= 16777619U;
    }
    return fmt::format("{:06x}", hash & 0xFFFFFFU);
}

// Each run of other characters becomes one hyphen: "C++ & Qt: Setup!" gives "c-qt-setup". Letters
// outside ASCII count as separators, so a title made only of them yields the fallback name.
std::string title_slug(std::string_view title) {
    std::string slug;
    for (char32_t c : decode_utf8(unicode_full_lower(title))) {
        if (slug.size() >= kMaxSlugChars) break;
        if (is_ascii_alnum(c)) {
            slug += static_cast<char>(c);
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    std::size_t const first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "documentation";
    // A hyphen may be left at the end, either from closing punctuation or from the cut at 80
    // characters.
    std::size_t const last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// Tries "setup-3f2a9c.md", then "setup-3f2a9c-2.md" and so on. It only finds a free name and
// creates nothing, so the name is not reserved for the caller.
DocResult<fs::path> DocumentationRoot::allocate_path(DocumentationCategory category, std::string_view title,
                                                     std::string_view id) const {
    std::string const slug = title_slug(title);
    std::string const discriminator = document_discriminator(id);
    fs::path const folder(std::string(category_wire_name(category)));
    for (int n = 1; n <= kMaxNameCandidates; ++n) {
        std::string const name = n == 1 ? fmt::format("{}-{}.md", slug, discriminator)
                                        : fmt::format("{}-{}-{}.md", slug, discriminator, n);
        fs::path const relative = folder / name;
        fs::path const target = TRY(resolve_new_document(relative));
        std::error_code ec;
        (void)fs::symlink_status(target, ec);
        // The status is that of the entry itself and not of a link's target, so a dangling link
        // still counts as taken. A failed lookup, as for a missing file, marks the name as free.
        if (ec) return relative;
    }
    return std::unexpected(
        DocumentationError::invalid_path(fmt::format("could not allocate a unique filename for {}", title)));
}

// An expected revision means replacing an existing file; without one a new file is created. The
// text is serialised first, so a failure there leaves the disk untouched.
DocResult<DocumentationDocument> DocumentationRoot::write_frontmatter(
    fs::path const& relative, DocumentationFrontmatter const& frontmatter, std::string_view content,
    std::optional<std::string> const& expected_revision) const {
    std::string const text = TRY(serialize_document(frontmatter, content));
    if (expected_revision) {
        fs::path const target = TRY(resolve_existing_document(relative));
        auto current = read_document_bytes(relative);
        // A file that cannot be read or is not UTF-8 is reported as not found.
        if (!current || !is_valid_utf8(*current))
            return std::unexpected(DocumentationError::not_found(path_to_wire(relative)));
        std::string const found = sha256_hex(*current);
        if (found != *expected_revision) return std::unexpected(DocumentationError::conflict(*expected_revision, found));
        TRY_VOID(atomic_write(target, text));
    } else {
        fs::path const target = TRY(resolve_new_document(relative));
        TRY_VOID(atomic_create(target, text));
    }
    // The result is parsed from the text just written, so it describes the file as stored and not
    // the frontmatter passed in.
    return parse_document(text, path_to_wire(relative));
}

// Undoes one write: with previous bytes it restores them, without them the file was newly created
// and is removed. The file must still have the revision that was written, so a later edit is not
// undone along with it.
DocResult<void> DocumentationRoot::rollback_written_document(fs::path const& relative,
                                                             std::string const& revision_written,
                                                             std::optional<std::string> const& previous_bytes) const {
    auto target = resolve_existing_document(relative);
    if (!target) {
        // A created file that is already gone needs no undoing, but a replaced file that is gone
        // is an error, since its old content was to be restored.
        if (is_not_found_error(target.error()) && !previous_bytes) return {};
        return std::unexpected(target.error());
    }
    std::string const bytes = TRY(read_document_bytes(relative));
    std::string const found = sha256_hex(bytes);
    if (found != revision_written) return std::unexpected(DocumentationError::conflict(revision_written, found));
    if (previous_bytes) return atomic_write(*target, *previous_bytes);
    return remove_checked(*target, revision_written);
}

// Second half of a move, called when the new file is already written: it removes the old one. If
// that fails, the new file is removed again so that the document does not exist twice, and the
// error is returned even when this undo succeeds.
DocResult<void> DocumentationRoot::finish_relocation(fs::path const& old_relative, fs::path const& new_relative,
                                                     std::string const& old_expected_revision,
                                                     std::string const& new_revision) const {
    // The lambda confines the early return of TRY; in the function body itself it would leave
    // before the undo below could run.
    auto removed = [&]() -> DocResult<void> {
        fs::path const old_target = TRY(resolve_existing_document(old_relative));
        return remove_checked(old_target, old_expected_revision);
    }();
    if (removed) return {};
    std::vector<std::string> failures;
    auto new_target = resolve_existing_document(new_relative);
    // Starts out as success and stays so when the new file is already missing, because there is
    // then nothing to remove.
    DocResult<void> undo;
    if (new_target) {
        undo = remove_checked(*new_target, new_revision);
    } else if (!is_not_found_error(new_target.error())) {
        undo = std::unexpected(new_target.error());
    }
    if (!undo)
        failures.push_back(fmt::format("{} could not be removed: {}", path_to_wire(new_relative), undo.error().display()));
    return std::unexpected(transaction_error(removed.error(), std::move(failures)));
}

}  // namespace ravel::documentation
