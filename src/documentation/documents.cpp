/*
 * Finds the documentation folder of a workspace and turns its Markdown files into sorted,
 * validated documents. open_documentation_root yields the folder to hand to scan_documents, which
 * first collects candidate paths in a Walk and then reads and parses them one at a time.
 * parse_document splits off the front matter, reads it into a Frontmatter, checks its rules and
 * trims the body. A file that cannot be read or parsed becomes an issue and the scan goes on,
 * while listing errors, a passed deadline or a path that no longer resolves end it with an error.
 */
#include "documentation/documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "documentation/text_units.h"
#include "documentation/yaml_tree.h"

namespace ravel::documentation {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileBytes = 2097152;
constexpr std::size_t kMaxDocuments = 10000;
// The root is depth 0, so folders down to depth 16 are listed and one at depth 17 becomes an
// issue.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxListEntries = 500;

// The position of a name is the numeric value of its enumerator: read_variant returns the index,
// which is cast to the enum, and category_wire_name indexes back. Reordering either side alone
// would relabel documents. The names are also the allowed top folders.
constexpr std::string_view kCategoryNames[] = {"deployment", "operations", "configuration", "coding", "end-user"};
constexpr std::string_view kStatusNames[] = {"draft", "active", "deprecated", "archived"};

// The error type used here holds only a text, so these helpers put the prefix for the kind in
// front themselves, in the same words that the display text of the error with kinds uses.
DocumentationError invalid_path(std::string text) {
    return DocumentationError{fmt::format("invalid documentation path: {}", text)};
}
DocumentationError invalid_document(std::string text) {
    return DocumentationError{fmt::format("invalid documentation document: {}", text)};
}
DocumentationError serialization(std::string text) {
    return DocumentationError{fmt::format("documentation serialization failed: {}", text)};
}
DocumentationError io_failure(std::error_code const& ec) {
    return DocumentationError{fmt::format("documentation I/O failed: {}", os_error_text(ec))};
}
DocumentationError deadline_passed() {
    return DocumentationError{"documentation I/O failed: the read deadline passed"};
}

bool past(ScanDeadline const& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// ---- the YAML front matter -------------------------------------------------------

template <std::size_t N>
std::expected<std::size_t, std::string> read_variant(YamlNode const& n, std::string_view const (&names)[N]) {
    // Returns the index of the exact, case-sensitive match: "operations" among the categories
    // gives 1, while "Operations" gives the unknown variant message with the list of names.
    auto text = read_text(n);
    if (!text) return std::unexpected(text.error());
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *text) return i;
    std::vector<std::string> quoted;
    for (auto name : names) quoted.push_back(fmt::format("`{}`", name));
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *text, join(quoted, ", ")));
}

// The front matter's fields as a document needs them (revision and schema
// version are read for validation only).
struct Frontmatter {
    std::uint64_t schema_version = 0;
    DocumentationDocument doc;
    std::vector<std::string> source_sessions, branches, related_docs;

    // The eight lists by key, in the order they are written and checked.
    std::array<std::pair<std::string_view, std::vector<std::string>*>, 8> lists() {
        // The pointers lead into this very object and do not follow when it is moved or copied;
        // call lists() again on the new object, as validate_frontmatter does.
        return {{{"tags", &doc.tags},
                 {"features", &doc.features},
                 {"application_sections", &doc.application_sections},
                 {"source_paths", &doc.source_paths},
                 {"source_sessions", &source_sessions},
                 {"branches", &branches},
                 {"commits", &doc.commits},
                 {"related_docs", &related_docs}}};
    }
};

// Fills a Frontmatter from the mapping in one pass over its members, then checks that the required
// keys were seen. It checks types only; lengths, characters and timestamps are left to
// validate_frontmatter.
std::expected<Frontmatter, std::string> read_frontmatter(YamlNode const& root) {
    if (root.kind != YamlNode::Kind::Mapping)
        return std::unexpected(fmt::format("invalid type: {}, expected struct FrontmatterDisk", node_description(root)));
    Frontmatter fm;
    std::set<std::string> seen;
    auto& d = fm.doc;
    auto const lists = fm.lists();
    auto list_of = [&](std::string_view key) -> std::vector<std::string>* {
        for (auto const& [name, list] : lists)
            if (name == key) return list;
        return nullptr;
    };
    std::map<std::string_view, std::string*> const texts = {
        {"id", &d.id}, {"title", &d.title}, {"description", &d.description}, {"created_at", &d.created_at},
        {"updated_at", &d.updated_at},
    };
    for (auto const& [key, value] : root.members) {
        bool const known = key == "schema_version" || key == "category" || key == "status" || key == "archived_from" ||
                           key == "revision" || list_of(key) || texts.contains(key);
        if (!known) continue;
        if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
        if (key == "schema_version") {
            // Only an unquoted run of digits counts. The limit of ten digits keeps std::stoull
            // from overflowing and throwing, and the range check then settles the rest: 4294967295
            // passes, while 4294967296 also has ten digits but is refused.
            bool const digits = value.kind == YamlNode::Kind::Scalar && value.plain && !value.value.empty() &&
                                value.value.size() <= 10 &&
                                std::all_of(value.value.begin(), value.value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || std::stoull(value.value) > 0xFFFFFFFFull)
                return std::unexpected(fmt::format("invalid type: {}, expected u32", node_description(value)));
            fm.schema_version = std::stoull(value.value);
        } else if (key == "category") {
            auto v = read_variant(value, kCategoryNames);
            if (!v) return std::unexpected(v.error());
            d.category = static_cast<DocumentationCategory>(*v);
        } else if (key == "status") {
            auto v = read_variant(value, kStatusNames);
            if (!v) return std::unexpected(v.error());
            d.status = static_cast<DocumentationStatus>(*v);
        } else if (key == "archived_from") {
            // A null leaves archived_from unset, yet the key already counts as seen, so a second
            // archived_from is still a duplicate.
            if (is_null_scalar(value)) continue;
            auto v = read_text(value);
            if (!v) return std::unexpected(v.error());
            d.archived_from = std::move(*v);
        } else if (key == "revision") {
            // The value must read as text but is then dropped: parse_document sets the revision
            // from the hash of the file.
            auto v = read_text(value);
            if (!v) return std::unexpected(v.error());
        } else if (auto* list = list_of(key)) {
            auto v = read_list(value);
            if (!v) return std::unexpected(v.error());
            *list = std::move(*v);
        } else {
            auto v = read_text(value);
            if (!v) return std::unexpected(v.error());
            *texts.at(key) = std::move(*v);
        }
    }
    // Keys outside this list may be absent and keep their defaults: status is then Active,
    // description and the lists are empty.
    for (std::string_view required : {"schema_version", "id", "title", "category", "created_at", "updated_at"})
        if (!seen.contains(std::string(required))) return std::unexpected(fmt::format("missing field `{}`", required));
    return fm;
}

// ---- the rules every front matter obeys ------------------------------------------------

std::expected<void, std::string> single_line(std::string_view name, std::string const& value, std::size_t max) {
    if (trim(value).empty()) return std::unexpected(fmt::format("{} cannot be empty", name));
    // The explicit length 3 is needed because the set starts with NUL; a plain C string would end
    // there and match nothing.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return std::unexpected(fmt::format("{} must be a single line without NUL", name));
    if (char_count(value) > max) return std::unexpected(fmt::format("{} exceeds {} characters", name, max));
    return {};
}

std::expected<void, std::string> timestamp(std::string_view name, std::string const& value) {
    if (!parse_rfc3339(value)) return std::unexpected(fmt::format("{} is not an RFC 3339 timestamp", name));
    return {};
}

// Stops at the first broken rule and returns its message, which parse_document wraps as an invalid
// document. The schema version comes first, so a document of another version is reported as such
// and not for some other field.
std::expected<void, std::string> validate_frontmatter(Frontmatter& fm) {
    auto const& d = fm.doc;
    if (fm.schema_version != 1) return std::unexpected(fmt::format("unsupported schema_version {}", fm.schema_version));
    if (auto ok = single_line("id", d.id, 128); !ok) return ok;
    if (!std::all_of(d.id.begin(), d.id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
        }))
        return std::unexpected(std::string("id may only contain ASCII letters, numbers, '-', '_' and '.'"));
    if (auto ok = single_line("title", d.title, 240); !ok) return ok;
    if (char_count(d.description) > 2000) return std::unexpected(std::string("description exceeds 2000 characters"));
    if (d.description.find('\0') != std::string::npos) return std::unexpected(std::string("description contains NUL"));
    if (auto ok = timestamp("created_at", d.created_at); !ok) return ok;
    if (auto ok = timestamp("updated_at", d.updated_at); !ok) return ok;
    for (auto const& [name, list] : fm.lists()) {
        if (list->size() > kMaxListEntries)
            return std::unexpected(fmt::format("{} exceeds {} entries", name, kMaxListEntries));
        for (auto const& entry : *list)
            if (auto ok = single_line(name, entry, 2000); !ok) return ok;
    }
    if (d.archived_from)
        if (auto ok = single_line("archived_from", *d.archived_from, 1000); !ok) return ok;
    return {};
}

// ---- walking the folder -----------------------------------------------------------

bool is_plain_name(fs::path const& part) {
    // The empty part matters: a trailing slash, as in "coding/a.md/", yields one when a path is
    // iterated, and it is refused.
    return !part.empty() && part != "." && part != ".." && !part.has_root_directory() && !part.has_root_name();
}

// The wire form of a relative path: its plain UTF-8 names joined with "/".
std::string wire_path(fs::path const& path) {
    std::vector<std::string> names;
    for (auto const& part : path)
        if (is_plain_name(part) && is_valid_utf8(part.native())) names.push_back(part.native());
    return join(names, "/");
}

// Checks run from the whole path to its parts, its name and its first folder. "coding/a.md" and
// "archive/coding/a.md" pass; "notes.md" fails because its first part is the file name itself, and
// "coding/.md" fails because a name whose only dot comes first has no extension.
std::expected<void, DocumentationError> validate_any_document_path(fs::path const& path) {
    std::string const text = utf8_lossy(path.native());
    if (text.empty() || text.size() > 1024 || text.find('\0') != std::string::npos)
        return std::unexpected(invalid_path("path is empty, too long, or contains NUL"));
    if (path.is_absolute()) return std::unexpected(invalid_path(fmt::format("absolute paths, '.', and '..' are forbidden: {}", text)));
    for (auto const& part : path)
        if (!is_plain_name(part))
            return std::unexpected(invalid_path(fmt::format("absolute paths, '.', and '..' are forbidden: {}", text)));
    std::string const name = path.filename().native();
    std::size_t const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md")
        return std::unexpected(invalid_path("documentation files must use the lowercase .md extension"));
    if (!is_valid_utf8(name) || name == "README.md")
        return std::unexpected(invalid_path("reserved or non-UTF-8 documentation filename"));
    std::string const first = path.begin()->native();
    bool const in_folder = first == "archive" || std::find(std::begin(kCategoryNames), std::end(kCategoryNames), first) !=
                                                     std::end(kCategoryNames);
    if (!in_folder) return std::unexpected(invalid_path("document path must be inside a category or archive directory"));
    return {};
}

// Shared by the whole recursion: paths and issues grow as folders are visited, while root stays
// fixed so that relative paths are taken from the top.
struct Walk {
    fs::path root;
    std::vector<fs::path> paths;
    std::vector<std::string> issues;
    ScanDeadline deadline;
};

// Lists one folder and recurses into its subfolders, appending to walk. The order is whatever the
// directory gives, so scan_documents sorts afterwards. An error return ends the whole walk; an
// issue lets it continue.
std::expected<void, DocumentationError> walk_markdown(Walk& walk, fs::path const& folder, int depth) {
    if (depth > kMaxDepth) {
        walk.issues.push_back(fmt::format("{} exceeded the maximum documentation depth", folder.string()));
        return {};
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_failure(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (past(walk.deadline)) return std::unexpected(deadline_passed());
        auto const& entry = *it;
        auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(io_failure(ec));
        if (fs::is_symlink(status)) {
            walk.issues.push_back(fmt::format("{} is a symlink and was ignored", entry.path().string()));
        } else if (fs::is_directory(status)) {
            if (auto walked = walk_markdown(walk, entry.path(), depth + 1); !walked) return walked;
        } else if (fs::is_regular_file(status)) {
            std::string const name = entry.path().filename().native();
            bool const skipped = is_valid_utf8(name) && (name == "README.md" || name == "docu.json" ||
                                                         (name.starts_with(".") && name.ends_with(".tmp")));
            if (skipped) continue;
            if (entry.path().extension() == ".md") {
                fs::path const relative = entry.path().lexically_relative(walk.root);
                fs::path const wire(wire_path(relative));
                if (auto valid = validate_any_document_path(wire); valid) {
                    walk.paths.push_back(wire);
                } else {
                    walk.issues.push_back(valid.error().text);
                }
            }
            // Returning here ends only this folder. A parent that goes on can add a file before it
            // reaches this test again, giving 10001 paths, for example, so scan_documents trims
            // the list.
            if (walk.paths.size() >= kMaxDocuments) return {};
        }
    }
    if (ec) return std::unexpected(io_failure(ec));
    return {};
}

// Compares name by name instead of as one string: "coding/a/x.md" comes before "coding/a-b.md"
// because "a" is less than "a-b.md", although "-" sorts before "/" in plain text.
bool components_less(fs::path const& a, fs::path const& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](fs::path const& x, fs::path const& y) { return x.native() < y.native(); });
}

// The document file under the root, refused when a link stands on the way.
std::expected<fs::path, DocumentationError> existing_document(fs::path const& root, fs::path const& relative) {
    fs::path current = root;
    std::error_code ec;
    // Each step is checked, not just the last, so a linked folder in the middle of the path is
    // refused as well.
    for (auto const& part : relative) {
        current /= part;
        auto status = fs::symlink_status(current, ec);
        if (ec) return std::unexpected(DocumentationError{fmt::format("documentation document not found: {}", wire_path(relative))});
        if (fs::is_symlink(status)) return std::unexpected(invalid_path(fmt::format("{} cannot be a symlink", current.string())));
    }
    if (!fs::is_regular_file(fs::symlink_status(current, ec)))
        return std::unexpected(invalid_path(fmt::format("{} is not a regular Markdown file", wire_path(relative))));
    return current;
}

}  // namespace

std::string_view category_wire_name(DocumentationCategory category) {
    return kCategoryNames[static_cast<std::size_t>(category)];
}

// Errors fall in two groups: YAML that does not parse or has the wrong shape is a serialization
// failure, while a missing block, an oversized text or a broken rule is an invalid document. The
// result owns its strings, so text may go away afterwards.
std::expected<DocumentationDocument, DocumentationError> parse_document(std::string_view text,
                                                                        std::string const& relative_path) {
    if (text.size() > kMaxFileBytes)
        return std::unexpected(invalid_document(fmt::format("{} exceeds the {}-byte limit", relative_path, kMaxFileBytes)));
    std::string_view rest = text;
    while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    auto missing = [&] { return std::unexpected(invalid_document(fmt::format("{} is missing YAML frontmatter", relative_path))); };
    // Only rest loses byte order marks; text keeps them for the hash below. The opening line must
    // end in a bare "\n", whereas the closing one may also end in "\r\n".
    if (!rest.starts_with("---\n")) return missing();
    rest.remove_prefix(4);
    std::size_t pos = 0;
    std::optional<std::size_t> close_start, close_end;
    // Finds the closing line and both its edges. For "---\nid: a\n---\nText" rest is "id:
    // a\n---\nText", so close_start is 6 and close_end is 10: the YAML is the first 6 bytes and
    // the body starts at "Text".
    while (pos < rest.size()) {
        std::size_t nl = rest.find('\n', pos);
        std::size_t const line_end = nl == std::string_view::npos ? rest.size() : nl + 1;
        std::string_view line = rest.substr(pos, line_end - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line == "---") {
            close_start = pos;
            close_end = line_end;
            break;
        }
        pos = line_end;
    }
    if (!close_start) return missing();
    std::string_view const yaml_text = rest.substr(0, *close_start);
    auto root = parse_yaml(yaml_text);
    if (!root) return std::unexpected(serialization(root.error()));
    if (!*root) return std::unexpected(serialization("invalid type: unit value, expected struct FrontmatterDisk"));
    auto fm = read_frontmatter(**root);
    if (!fm) return std::unexpected(serialization(fm.error()));
    if (auto valid = validate_frontmatter(*fm); !valid) return std::unexpected(invalid_document(valid.error()));

    std::string_view body = rest.substr(*close_end);
    auto drop_leading_breaks = [](std::string_view& s) {
        while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    };
    drop_leading_breaks(body);
    std::string const heading = "# " + std::string(trim(fm->doc.title));
    std::size_t const first_nl = body.find('\n');
    std::string_view first = body.substr(0, first_nl);
    while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // Only a line that matches the title exactly is taken for the generated heading; a different
    // first heading stays in the content.
    if (first == heading) {
        body.remove_prefix(first_nl == std::string_view::npos ? body.size() : first_nl);
        drop_leading_breaks(body);
    }
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);

    // Takes the strings out of fm, so the heading had to be built from the title before this. The
    // source sessions, branches and related documents are not part of the result.
    DocumentationDocument doc = std::move(fm->doc);
    doc.relative_path = relative_path;
    // Hashes the text as passed in, byte order marks and front matter included, so a change to the
    // metadata alone gives a new revision.
    doc.revision = sha256_text_hex(text);
    doc.content = std::string(body);
    return doc;
}

std::expected<std::optional<fs::path>, DocumentationError> open_documentation_root(fs::path const& workspace) {
    std::string const text = utf8_lossy(workspace.native());
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::unexpected(invalid_path("workspace root is empty or contains NUL"));
    std::error_code ec;
    fs::path const canonical = fs::canonical(workspace, ec);
    if (ec) return std::unexpected(invalid_path(fmt::format("workspace root {} cannot be opened: {}", text, os_error_text(ec))));
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(invalid_path(fmt::format("workspace root {} is not a directory", canonical.string())));
    fs::path current = canonical;
    for (std::string_view part : {"docs", "documentation"}) {
        current /= std::string(part);
        auto status = fs::symlink_status(current, ec);
        if (ec || !fs::exists(status)) return std::optional<fs::path>();
        if (fs::is_symlink(status))
            return std::unexpected(invalid_path(fmt::format("{} cannot be a symlink", current.string())));
    }
    if (!fs::is_directory(fs::symlink_status(current, ec)))
        return std::unexpected(invalid_path(fmt::format("documentation root {} is not a directory", current.string())));
    fs::path const resolved = fs::canonical(current, ec);
    if (ec) return std::unexpected(io_failure(ec));
    // Compares whole components, so with the workspace /work/app a folder under /work/app-old is
    // not taken for one inside it, as a string prefix test would do.
    auto [root_end, inside] = std::mismatch(canonical.begin(), canonical.end(), resolved.begin(), resolved.end());
    if (root_end != canonical.end()) return std::unexpected(invalid_path("documentation root escapes the workspace"));
    return std::optional<fs::path>(current);
}

std::expected<DocumentationScan, DocumentationError> scan_documents(fs::path const& documentation_root,
                                                                    ScanDeadline deadline) {
    DocumentationScan scan;
    std::error_code ec;
    if (!fs::is_directory(documentation_root, ec)) return scan;
    Walk walk{documentation_root, {}, {}, deadline};
    if (auto walked = walk_markdown(walk, documentation_root, 0); !walked) return std::unexpected(walked.error());
    scan.issues = std::move(walk.issues);
    // For the same set of paths, sorting before reading makes the order of the issues, and which
    // copy of an id counts as first, independent of the directory's listing order.
    std::sort(walk.paths.begin(), walk.paths.end(), components_less);
    if (walk.paths.size() > kMaxDocuments) walk.paths.resize(kMaxDocuments);

    std::set<std::string> seen_ids;
    std::set<std::string> duplicated;
    std::size_t parsed = 0;
    for (auto const& relative : walk.paths) {
        if (past(deadline)) return std::unexpected(deadline_passed());
        auto file = existing_document(documentation_root, relative);
        // A path that vanished or became a link since the walk fails the whole scan, unlike the
        // read and parse failures below.
        if (!file) return std::unexpected(file.error());
        std::string const wire = wire_path(relative);
        auto text = read_file(*file);
        if (!text || !is_valid_utf8(*text)) {
            scan.issues.push_back(fmt::format("{} could not be read: {}", wire,
                                              text ? std::string("stream did not contain valid UTF-8")
                                                   : text.error().message()));
            continue;
        }
        auto doc = parse_document(*text, wire);
        if (!doc) {
            scan.issues.push_back(fmt::format("{}: {}", wire, doc.error().text));
            continue;
        }
        ++parsed;
        // The first copy is already in documents when the second appears, so the id is only noted
        // here and erase_if removes the copies later. With files a, b and c sharing one id, the
        // issues name b and c, and none of the three is returned.
        if (!seen_ids.insert(doc->id).second) {
            duplicated.insert(doc->id);
            scan.issues.push_back(
                fmt::format("{} has duplicate document id {}; every copy with that id was excluded", wire, doc->id));
        }
        scan.documents.push_back(std::move(*doc));
    }
    if (parsed == kMaxDocuments)
        scan.issues.push_back(fmt::format("documentation scan stopped at the {}-document safety limit", kMaxDocuments));
    std::erase_if(scan.documents, [&](DocumentationDocument const& d) { return duplicated.contains(d.id); });
    // The final order compares the full path strings, which can differ from components_less:
    // "coding/a-b.md" now precedes "coding/a/x.md".
    std::stable_sort(scan.documents.begin(), scan.documents.end(),
                     [](auto const& a, auto const& b) { return a.relative_path < b.relative_path; });
    return scan;
}

}  // namespace ravel::documentation
