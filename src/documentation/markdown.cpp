/*
 * Turns the text of a document file into a document and a front matter with its body back into
 * text. Reading goes from parse_document, which finds the fences, through parse_yaml and
 * read_frontmatter to validate_frontmatter; writing goes from serialize_document through the same
 * validation to two passes of serialize_once. Both directions thus accept the same front matter
 * rules. Malformed YAML and fields of the wrong shape are reported as serialization errors, broken
 * rules as invalid documents. The heading is added on writing and removed on reading, so a body in
 * memory does not carry it.
 */
#include "documentation/markdown.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/result.h"
#include "core/sha256_text.h"
#include "core/text.h"
#include "core/time_format.h"
#include "documentation/yaml_tree.h"
#include "documentation/yaml_writer.h"

namespace ravel::documentation {

namespace {

// Applies to each of the eight lists by itself, not to their sum.
constexpr std::size_t kMaxListEntries = 500;

// The eight lists of a front matter by key, in the order they are written
// and checked.
template <class F>
auto lists_of(F& fm) {
    using List = std::conditional_t<std::is_const_v<F>, std::vector<std::string> const, std::vector<std::string>>;
    // The pointers lead into fm, so the result must not outlive it. The names serve both as YAML
    // keys and in error messages. serialize_once names the lists itself, so a new list has to be
    // added there too.
    return std::array<std::pair<std::string_view, List*>, 8>{{{"tags", &fm.tags},
             {"features", &fm.features},
             {"application_sections", &fm.application_sections},
             {"source_paths", &fm.source_paths},
             {"source_sessions", &fm.source_sessions},
             {"branches", &fm.branches},
             {"commits", &fm.commits},
             {"related_docs", &fm.related_docs}}};
}

using TextList = std::vector<std::string>;

// from_wire alone decides what is accepted; names only fills the message and has to be kept equal
// to the wire names by hand. A status of "done" gives: unknown variant `done`, expected one of
// `draft`, `active`, `deprecated`, `archived`.
template <class Enum>
std::expected<Enum, std::string> read_variant(YamlNode const& n, std::initializer_list<std::string_view> names,
                                              std::optional<Enum> (*from_wire)(std::string_view)) {
    auto text = read_text(n);
    if (!text) return std::unexpected(text.error());
    if (auto value = from_wire(*text)) return *value;
    std::vector<std::string> quoted;
    for (auto name : names) quoted.push_back(fmt::format("`{}`", name));
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *text, join(quoted, ", ")));
}

// The front matter record of a YAML mapping: keys in any order, unknown keys
// skipped, a known key given twice refused, the required keys looked for in
// their order.
std::expected<DocumentationFrontmatter, std::string> read_frontmatter(YamlNode const& root) {
    if (root.kind != YamlNode::Kind::Mapping)
        return std::unexpected(fmt::format("invalid type: {}, expected struct FrontmatterDisk", node_description(root)));
    DocumentationFrontmatter fm;
    // Replaces the default of 1, so that a valid version can only come from the file.
    fm.schema_version = 0;
    std::set<std::string> seen;
    // The pairs are const but the lists they point to are not, so the loop below can fill fm
    // through them.
    auto const lists = lists_of(fm);
    auto list_of = [&](std::string_view key) -> TextList* {
        for (auto const& [name, list] : lists)
            if (name == key) return list;
        return nullptr;
    };
    std::map<std::string_view, std::string*> const texts = {
        {"id", &fm.id},
        {"title", &fm.title},
        {"description", &fm.description},
        {"created_at", &fm.created_at},
        {"updated_at", &fm.updated_at},
        {"revision", &fm.revision},
    };
    for (auto const& [key, value] : root.members) {
        bool const known = key == "schema_version" || key == "category" || key == "status" || key == "archived_from" ||
                           list_of(key) || texts.contains(key);
        if (!known) continue;
        // Only known keys reach this set, so a repeated unknown key is not refused here.
        if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
        if (key == "schema_version") {
            // Accepts an unquoted run of one to ten digits, without sign. Ten digits always fit in
            // unsigned long long, so stoull cannot throw; the range test then refuses values such
            // as 4294967296, one above the largest u32.
            bool const digits = value.kind == YamlNode::Kind::Scalar && value.plain && !value.value.empty() &&
                                value.value.size() <= 10 &&
                                std::all_of(value.value.begin(), value.value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || std::stoull(value.value) > 0xFFFFFFFFull)
                return std::unexpected(fmt::format("invalid type: {}, expected u32", node_description(value)));
            fm.schema_version = static_cast<std::uint32_t>(std::stoull(value.value));
        } else if (key == "category") {
            auto v = read_variant<DocumentationCategory>(
                value, {"deployment", "operations", "configuration", "coding", "end-user"}, category_from_wire);
            if (!v) return std::unexpected(v.error());
            fm.category = *v;
        } else if (key == "status") {
            auto v = read_variant<DocumentationStatus>(value, {"draft", "active", "deprecated", "archived"},
                                                       status_from_wire);
            if (!v) return std::unexpected(v.error());
            fm.status = *v;
        } else if (key == "archived_from") {
            // An explicit null equals an absent key. It has already been entered in seen, so a
            // second archived_from is still a duplicate.
            if (is_null_scalar(value)) continue;
            auto v = read_text(value);
            if (!v) return std::unexpected(v.error());
            fm.archived_from = std::move(*v);
        } else if (auto* list = list_of(key)) {
            auto v = read_list(value);
            if (!v) return std::unexpected(v.error());
            *list = std::move(*v);
        } else {
            // What remains after the known test and the branches above is a key of texts, so at()
            // finds it.
            auto v = read_text(value);
            if (!v) return std::unexpected(v.error());
            *texts.at(key) = std::move(*v);
        }
    }
    // Other keys may be absent and keep their defaults: status stays Active, the lists and the
    // description stay empty.
    for (std::string_view required : {"schema_version", "id", "title", "category", "created_at", "updated_at"})
        if (!seen.contains(std::string(required))) return std::unexpected(fmt::format("missing field `{}`", required));
    return fm;
}

DocumentationError invalid(std::string message) { return DocumentationError::invalid_document(std::move(message)); }

// Spelled out as ASCII ranges because isalnum depends on the locale and is undefined for negative
// char values.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

void drop_leading_breaks(std::string_view& s) {
    while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
}

// Takes off line feeds only; carriage returns and spaces at either end stay.
std::string_view trim_line_feeds(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return sha256_text_hex(bytes); }

// Blankness is judged on the trimmed value, but the length counts the characters of the value as
// given, in UTF-8 characters and not bytes.
DocResult<void> validate_single_line(std::string_view name, std::string_view value, std::size_t max) {
    if (trim(value).empty()) return std::unexpected(invalid(fmt::format("{} cannot be empty", name)));
    // The length 3 is needed: built from the bare literal, the view would end at the leading NUL
    // and search for nothing.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(invalid(fmt::format("{} must be a single line without NUL", name)));
    if (utf8_char_count(value) > max) return std::unexpected(invalid(fmt::format("{} exceeds {} characters", name, max)));
    return {};
}

DocResult<void> validate_timestamp(std::string_view name, std::string_view value) {
    if (!parse_rfc3339_instant(value))
        return std::unexpected(invalid(fmt::format("{} is not an RFC 3339 timestamp", name)));
    return {};
}

// Stops at the first broken rule, so the order of the checks decides which message a document with
// several faults gets.
DocResult<void> validate_frontmatter(DocumentationFrontmatter const& fm) {
    if (fm.schema_version != 1) return std::unexpected(invalid(fmt::format("unsupported schema_version {}", fm.schema_version)));
    // Has to precede the character test, since all_of is true for an empty id.
    TRY_VOID(validate_single_line("id", fm.id, 128));
    if (!std::all_of(fm.id.begin(), fm.id.end(), is_id_char))
        return std::unexpected(invalid("id may only contain ASCII letters, numbers, '-', '_' and '.'"));
    TRY_VOID(validate_single_line("title", fm.title, 240));
    // Unlike the title, a description may be empty or span several lines.
    if (utf8_char_count(fm.description) > 2000) return std::unexpected(invalid("description exceeds 2000 characters"));
    if (fm.description.find('\0') != std::string::npos) return std::unexpected(invalid("description contains NUL"));
    TRY_VOID(validate_timestamp("created_at", fm.created_at));
    TRY_VOID(validate_timestamp("updated_at", fm.updated_at));
    for (auto const& [name, list] : lists_of(fm)) {
        if (list->size() > kMaxListEntries)
            return std::unexpected(invalid(fmt::format("{} exceeds {} entries", name, kMaxListEntries)));
        for (auto const& entry : *list) TRY_VOID(validate_single_line(name, entry, 2000));
    }
    if (fm.archived_from) TRY_VOID(validate_single_line("archived_from", *fm.archived_from, 1000));
    return {};
}

DocResult<DocumentationDocument> parse_document(std::string_view text, std::string const& relative_path) {
    if (text.size() > kMaxDocumentBytes)
        return std::unexpected(invalid(fmt::format("{} exceeds the {}-byte limit", relative_path, kMaxDocumentBytes)));
    std::string_view rest = text;
    while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    auto missing = [&] { return std::unexpected(invalid(fmt::format("{} is missing YAML frontmatter", relative_path))); };
    if (!rest.starts_with("---\n")) return missing();
    rest.remove_prefix(4);
    std::size_t pos = 0;
    std::optional<std::size_t> close_start, close_end;
    // Looks for the first line that is exactly "---", ignoring its line ending. With rest "id:
    // a\n---\nBody" the first line ends at 6, the second matches, and close_start is 6 and
    // close_end 10: the YAML is the first 6 bytes and the body starts at 10. A last line without a
    // line feed ends at rest.size().
    while (pos < rest.size()) {
        std::size_t const nl = rest.find('\n', pos);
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
    auto root = parse_yaml(rest.substr(0, *close_start));
    if (!root) return std::unexpected(DocumentationError::serialization(root.error()));
    // The YAML parsed but held no node; this must be caught before root is dereferenced twice
    // below.
    if (!*root)
        return std::unexpected(DocumentationError::serialization("invalid type: unit value, expected struct FrontmatterDisk"));
    auto fm = read_frontmatter(**root);
    if (!fm) return std::unexpected(DocumentationError::serialization(fm.error()));
    TRY_VOID(validate_frontmatter(*fm));

    std::string_view body = rest.substr(*close_end);
    drop_leading_breaks(body);
    // Built with the same trimmed title that serialize_once writes. A first line that differs from
    // it in any way is the document's own and stays in the body.
    std::string const heading = "# " + std::string(trim(fm->title));
    std::size_t const first_nl = body.find('\n');
    std::string_view first = body.substr(0, first_nl);
    while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first == heading) {
        // With no line feed the heading is the whole body, and nothing remains. For "#
        // Setup\n\nText" first_nl is 7, and dropping the breaks after it leaves "Text".
        body.remove_prefix(first_nl == std::string_view::npos ? body.size() : first_nl);
        drop_leading_breaks(body);
    }
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);

    DocumentationDocument doc;
    // Hashes text and not rest, so byte order marks skipped above count too. The revision stored
    // in the front matter is not carried over.
    static_cast<DocumentationDocumentSummary&>(doc) =
        DocumentationDocumentSummary::from_frontmatter(*fm, relative_path, sha256_hex(text));
    doc.content = std::string(body);
    return doc;
}

// Does not validate; serialize_document does that first. The order of the keys shapes the bytes
// and therefore the fingerprint.
DocResult<std::string> serialize_once(DocumentationFrontmatter const& fm, std::string_view body) {
    YamlMappingWriter yaml;
    yaml.integer("schema_version", fm.schema_version);
    yaml.text("id", fm.id);
    yaml.text("title", fm.title);
    yaml.text("description", fm.description);
    yaml.word("category", category_wire_name(fm.category));
    yaml.word("status", status_wire_name(fm.status));
    yaml.list("tags", fm.tags);
    yaml.text("created_at", fm.created_at);
    yaml.text("updated_at", fm.updated_at);
    yaml.list("features", fm.features);
    yaml.list("application_sections", fm.application_sections);
    yaml.list("source_paths", fm.source_paths);
    yaml.list("source_sessions", fm.source_sessions);
    yaml.list("branches", fm.branches);
    yaml.list("commits", fm.commits);
    yaml.list("related_docs", fm.related_docs);
    if (fm.archived_from) yaml.text("archived_from", *fm.archived_from);
    yaml.text("revision", fm.revision);
    auto written = yaml.finish();
    if (!written) return std::unexpected(DocumentationError::serialization(written.error()));
    if (!is_valid_utf8(*written)) return std::unexpected(DocumentationError::serialization("YAML output is not UTF-8"));

    // Outer line feeds are taken off so that the fixed ones below give one blank line before the
    // body and one line feed at the end, however the body came in. An empty body ends the file
    // after the heading.
    std::string_view const trimmed_body = trim_line_feeds(body);
    std::string text = "---\n";
    text += trim_line_feeds(*written);
    text += "\n---\n\n# ";
    text += trim(fm.title);
    text += '\n';
    if (!trimmed_body.empty()) {
        text += '\n';
        text += trimmed_body;
        text += '\n';
    }
    return text;
}

DocResult<std::string> serialize_document(DocumentationFrontmatter const& frontmatter, std::string_view body) {
    TRY_VOID(validate_frontmatter(frontmatter));
    auto const limit = [] {
        return std::unexpected(invalid(fmt::format("content exceeds the {}-byte limit", kMaxDocumentBytes)));
    };
    // Refuses an oversized body before any text is built or hashed.
    if (body.size() > kMaxDocumentBytes) return limit();
    DocumentationFrontmatter copy = frontmatter;
    // Whatever revision the caller passed must not affect the hash. To check a fingerprint, the
    // text has to be rebuilt with the revision cleared in the same way.
    copy.revision.clear();
    auto first = serialize_once(copy, body);
    if (!first) return first;
    copy.revision = sha256_hex(*first);
    // The second pass differs from the first only in the revision now filled in.
    auto text = serialize_once(copy, body);
    // A body just under the limit can still make a file that every later scan
    // refuses; such a file is never written.
    if (text && text->size() > kMaxDocumentBytes) return limit();
    return text;
}

}  // namespace ravel::documentation
