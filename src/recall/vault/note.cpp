/*
 * Turns the text of a note into a Note and back. parse_note cuts off the front matter, has
 * read_frontmatter collect its values as plain text, lets split_title divide the rest, and then
 * settles the fields one after another, adding a warning where a fallback deserves one. The order
 * of those steps matters, because the trust level depends on whether an earlier step warned.
 * serialize_note writes a fixed line format by hand, in the shape that parse_note reads.
 */
#include "recall/vault/note.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "core/sha256_text.h"
#include "core/text.h"
#include "documentation/yaml_tree.h"

namespace ravel::recall {

namespace {

using documentation::YamlNode;

// Indexed by the numeric value of NoteType, in both directions, so the order here must match the
// enumerators. A new enumerator needs its name at the same position, as "db-table" stands at index
// 3 for DbTable.
constexpr std::array<std::string_view, 6> kNoteTypeNames = {"landmine", "pattern",           "decision",
                                                            "db-table", "provider-handbook", "module"};
constexpr std::array<std::string_view, 3> kStatusNames = {"active", "superseded", "archived"};
// Follows the order of Trust in the same way; parse_trust turns the index of a match into the
// level.
constexpr std::array<std::string_view, 5> kTrustNames = {"high", "medium", "low", "inferred", "seeded"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Finds the name by exact, case-sensitive comparison and casts its index to the enum, so
// "archived" at index 2 of the status names becomes Status::Archived and "Archived" gives none.
template <class E, std::size_t N>
std::optional<E> enum_from(std::array<std::string_view, N> const& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

// The front matter as read: every key optional, a YAML null counts as absent.
struct FrontmatterRaw {
    // Dates and enum names stay text at this stage, so that a bad value costs one field and a
    // warning in parse_note instead of failing the whole block.
    std::optional<std::string> id, type, project, status, trust, severity, discovered, last_verified;
    std::vector<std::string> source_paths, source_commits, links, tags;
    std::vector<PriorOccurrence> prior_occurrences;
};

using FieldError = std::expected<void, std::string>;

// A scalar of any kind as its text; a null leaves the field absent.
FieldError read_scalar_field(YamlNode const& node, std::optional<std::string>& out) {
    // The null test comes before the kind test and leaves out untouched, so "severity:" with no
    // value reads like a missing key.
    if (documentation::is_null_scalar(node)) return {};
    if (node.kind != YamlNode::Kind::Scalar)
        return std::unexpected(fmt::format("invalid type: {}, expected a string", documentation::node_description(node)));
    out = node.value;
    return {};
}

// A null is an error here, unlike in read_scalar_field, because a list item has no absent state to
// fall back to.
FieldError read_text_item(YamlNode const& node, std::string& out) {
    if (node.kind != YamlNode::Kind::Scalar || documentation::is_null_scalar(node))
        return std::unexpected(fmt::format("invalid type: {}, expected a string", documentation::node_description(node)));
    out = node.value;
    return {};
}

// A null gives an empty list. One bad item fails the whole field; items already pushed stay in
// out, which does no harm because read_frontmatter drops its result on an error.
FieldError read_list_field(YamlNode const& node, std::vector<std::string>& out) {
    if (documentation::is_null_scalar(node)) return {};
    if (node.kind != YamlNode::Kind::Sequence)
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", documentation::node_description(node)));
    for (auto const& item : node.items) {
        std::string text;
        if (auto r = read_text_item(item, text); !r) return r;
        out.push_back(std::move(text));
    }
    return {};
}

// Refuses a mapping that names one key twice.
FieldError refuse_repeated_keys(YamlNode const& mapping) {
    // The keys are views into the mapping's own strings, which outlive this map.
    std::map<std::string_view, bool> seen;
    for (auto const& [key, value] : mapping.members)
        if (!seen.emplace(key, true).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
    return {};
}

// Fills out in one assignment at the end, so a failed entry leaves it as it was. Keys other than
// the three known ones are skipped, though a repeated one is still refused.
FieldError read_occurrence(YamlNode const& node, PriorOccurrence& out) {
    if (node.kind != YamlNode::Kind::Mapping)
        return std::unexpected(fmt::format("invalid type: {}, expected struct PriorOccurrence",
                                           documentation::node_description(node)));
    if (auto r = refuse_repeated_keys(node); !r) return r;
    std::optional<std::string> commit, date, location;
    for (auto const& [key, value] : node.members) {
        std::optional<std::string>* slot = key == "commit" ? &commit : key == "date" ? &date : key == "location" ? &location : nullptr;
        if (!slot) continue;
        if (auto r = read_scalar_field(value, *slot); !r) return r;
    }
    // A key with a null value also ends up here, since read_scalar_field left its slot empty.
    if (!commit) return std::unexpected(std::string("missing field `commit`"));
    if (!date) return std::unexpected(std::string("missing field `date`"));
    if (!location) return std::unexpected(std::string("missing field `location`"));
    // parse_date accepts the bare ten characters and nothing around them, hence the trim; the
    // error quotes the text as it was written.
    auto day = parse_date(trim(*date));
    if (!day) return std::unexpected(fmt::format("invalid date {}", debug_quote(*date)));
    out = PriorOccurrence{std::move(*commit), *day, std::move(*location)};
    return {};
}

// The first failure ends the read and discards the values gathered so far. parse_note then treats
// the keys as absent, even those that were well formed.
std::expected<FrontmatterRaw, std::string> read_frontmatter(std::string_view yaml) {
    auto root = documentation::parse_yaml(yaml);
    if (!root) return std::unexpected(root.error());
    FrontmatterRaw raw;
    // An empty block is a success with nothing set, so parse_note warns about the single missing
    // keys and not about unreadable YAML.
    if (!*root) return raw;  // nothing but blank lines and comments
    YamlNode const& map = **root;
    if (map.kind != YamlNode::Kind::Mapping)
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct FrontmatterRaw", documentation::node_description(map)));
    if (auto r = refuse_repeated_keys(map); !r) return std::unexpected(r.error());
    // Both tables hold pointers into raw, so raw must stay in place until the loop below is done.
    std::map<std::string_view, std::optional<std::string>*> const scalars = {
        {"id", &raw.id},           {"type", &raw.type},         {"project", &raw.project},
        {"status", &raw.status},   {"trust", &raw.trust},       {"severity", &raw.severity},
        {"discovered", &raw.discovered}, {"last_verified", &raw.last_verified}};
    std::map<std::string_view, std::vector<std::string>*> const lists = {{"source_paths", &raw.source_paths},
                                                                         {"source_commits", &raw.source_commits},
                                                                         {"links", &raw.links},
                                                                         {"tags", &raw.tags}};
    for (auto const& [key, value] : map.members) {
        // Starts out as success, which is what an unknown key keeps: it matches no branch and is
        // ignored.
        FieldError read;
        if (auto s = scalars.find(key); s != scalars.end()) {
            read = read_scalar_field(value, *s->second);
        } else if (auto l = lists.find(key); l != lists.end()) {
            read = read_list_field(value, *l->second);
        } else if (key == "prior_occurrences") {
            if (documentation::is_null_scalar(value)) continue;
            if (value.kind != YamlNode::Kind::Sequence)
                read = std::unexpected(
                    fmt::format("invalid type: {}, expected a sequence", documentation::node_description(value)));
            // Testing read in the condition skips the loop after a wrong node kind and stops it at
            // the first bad entry, so that error reaches the check below.
            for (std::size_t i = 0; read && i < value.items.size(); ++i) {
                PriorOccurrence occurrence;
                read = read_occurrence(value.items[i], occurrence);
                if (read) raw.prior_occurrences.push_back(std::move(occurrence));
            }
        }
        if (!read) return std::unexpected(fmt::format("{}: {}", key, read.error()));
    }
    return raw;
}

// Removes the whole trailing run of line ends, which lets a "---" line ending in CR LF compare
// equal to the bare marker.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// The next line of text from pos, its line feed included.
std::string_view line_at(std::string_view text, std::size_t pos) {
    // For a pos inside the text the result has at least one character, so loops that advance by
    // its size come to an end. The last line may lack its line feed.
    auto const end = text.find('\n', pos);
    return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
}

std::string optional_quoted(std::optional<std::string> const& value) {
    return value ? fmt::format("Some({})", debug_quote(*value)) : std::string("None");
}

// Splits the content after the front matter into title and body.
void split_title(std::string_view content, Note& note) {
    // Skips blank lines; the first line with text decides. If it is no heading, the loop stops, so
    // a "# " line further down stays part of the body.
    for (std::size_t pos = 0; pos < content.size();) {
        auto const line = line_at(content, pos);
        auto const text = without_line_end(trim_start(line));
        if (text.empty()) {
            pos += line.size();
            continue;
        }
        // The blank after "#" is required, so "## Part" and "#tag" are not titles. A bare "# "
        // line counts as an empty title.
        if (text.size() >= 2 && text.starts_with("# ")) {
            note.title = std::string(trim(text.substr(2)));
            auto body = line.ends_with('\n') ? content.substr(pos + line.size()) : std::string_view();
            // Drops the one blank line that serialize_note puts below the title: "# T" followed by
            // a blank line and "Text" gives the body "Text".
            if (body.starts_with('\n')) body.remove_prefix(1);
            note.body = std::string(body);
            return;
        }
        break;
    }
    // Without a title the body is the whole content, including the blank lines skipped above.
    note.title.clear();
    note.body = std::string(content);
}

}  // namespace

std::string_view note_type_name(NoteType type) { return kNoteTypeNames[static_cast<std::size_t>(type)]; }
std::optional<NoteType> note_type_from_name(std::string_view name) { return enum_from<NoteType>(kNoteTypeNames, name); }
std::string_view status_name(Status status) { return kStatusNames[static_cast<std::size_t>(status)]; }
std::optional<Status> status_from_name(std::string_view name) { return enum_from<Status>(kStatusNames, name); }
std::string_view trust_name(Trust trust) { return kTrustNames[static_cast<std::size_t>(trust)]; }

// "seeded:adr" is cut to "seeded" and gives Trust::Seeded. Without a colon, find returns npos and
// substr keeps the whole text.
std::optional<Trust> parse_trust(std::string_view text) {
    auto const colon = text.find(':');
    return enum_from<Trust>(kTrustNames, trim(text.substr(0, colon)));
}

// Covers the body alone, so a new title or changed front matter leaves the hash the same.
std::string Note::body_hash() const { return sha256_text_hex(body); }

std::string Note::trust_text() const { return trust_label.empty() ? std::string(trust_name(trust)) : trust_label; }

// Looking at the first warning is enough because parse_note deals with the front matter before
// anything else can warn. The texts compared here must stay equal to the ones it writes.
bool front_matter_unreadable(ParseOutcome const& outcome) {
    return !outcome.warnings.empty() &&
           (outcome.warnings.front() == "missing frontmatter" || outcome.warnings.front().starts_with("frontmatter yaml: "));
}

ParseOutcome parse_note(std::string_view text, std::string_view fallback_id) {
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    ParseOutcome out;
    Note& note = out.note;
    bool problem = false;
    // The one place where warnings are added, which keeps problem true exactly when the list is
    // not empty.
    auto warn = [&](std::string message) {
        out.warnings.push_back(std::move(message));
        problem = true;
    };

    FrontmatterRaw raw;
    std::optional<std::string_view> content;
    if (text.starts_with("---")) {
        std::string_view rest = text.substr(3);
        if (rest.starts_with('\n')) rest.remove_prefix(1);
        for (std::size_t pos = 0; pos < rest.size();) {
            auto const line = line_at(rest, pos);
            // The first line that is exactly "---" closes the block; an indented marker or one
            // with trailing blanks does not. The YAML is the text before this line.
            if (without_line_end(line) == "---") {
                auto after = rest.substr(pos + line.size());
                while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) after.remove_prefix(1);
                // Set before the YAML is read, so the title and body survive when the front matter
                // cannot be parsed.
                content = after;
                if (auto read = read_frontmatter(rest.substr(0, pos))) {
                    raw = std::move(*read);
                } else {
                    warn(fmt::format("frontmatter yaml: {}", read.error()));
                }
                break;
            }
            pos += line.size();
        }
    }
    // Reached when the opening or the closing marker is missing. The whole text then becomes
    // content, with an unclosed "---" included.
    if (!content) {
        warn("missing frontmatter");
        content = text;
    }
    split_title(*content, note);

    // A view into raw.id, so that string must stay untouched until the id has been copied into the
    // note. An id of nothing but blanks counts as missing.
    auto const id = raw.id ? trim(*raw.id) : std::string_view();
    if (id.empty()) {
        warn("frontmatter `id` missing — using fallback");
        note.id = std::string(fallback_id);
    } else {
        note.id = std::string(id);
    }

    // An absent type and an unknown one take the same path; the warning tells them apart as None
    // and Some("...").
    auto const type = raw.type ? note_type_from_name(*raw.type) : std::nullopt;
    if (!type) warn(fmt::format("frontmatter `type` invalid ({}) — defaulting to module", optional_quoted(raw.type)));
    note.note_type = type.value_or(NoteType::Module);

    // A missing status quietly means active; an unknown name is what causes a warning.
    note.status = Status::Active;
    if (raw.status) {
        if (auto status = status_from_name(*raw.status))
            note.status = *status;
        else
            warn(fmt::format("frontmatter `status` invalid ({}) — defaulting to active", debug_quote(*raw.status)));
    }

    // This default parses as a level, so a missing trust gives one warning and not a second one as
    // unrecognized.
    std::string trust_text = "low";
    if (raw.trust)
        trust_text = *raw.trust;
    else
        warn("frontmatter `trust` missing — defaulting to low");
    auto trust = parse_trust(trust_text);
    if (!trust) {
        warn(fmt::format("frontmatter `trust` unrecognized ({}) — downgrading to low", debug_quote(trust_text)));
        note.trust = Trust::Low;
    } else {
        // An earlier warning lowers the level: "trust: high" next to an unknown type gives Low.
        // The date checks below come too late to have that effect, so moving them up would change
        // the result.
        note.trust = problem ? Trust::Low : *trust;
    }
    // Keeps the text with its qualifier whatever level was settled above; trust_text prefers it
    // when the note is written.
    note.trust_label = trust_text.find(':') != std::string::npos ? trust_text : std::string();

    std::optional<Date> discovered;
    if (!raw.discovered) {
        warn("frontmatter `discovered` missing");
    } else if (discovered = parse_date(trim(*raw.discovered)); !discovered) {
        warn(fmt::format("frontmatter `discovered` invalid ({})", debug_quote(*raw.discovered)));
    }
    // The fallback depends on the clock, so a note without a usable date can parse differently on
    // another day.
    note.discovered = discovered.value_or(today_utc());
    // A missing or unreadable value takes the discovery date without a warning, so this must
    // follow the line that sets it.
    std::optional<Date> verified = raw.last_verified ? parse_date(trim(*raw.last_verified)) : std::nullopt;
    note.last_verified = verified.value_or(note.discovered);

    note.project = std::move(raw.project);
    note.severity = std::move(raw.severity);
    note.source_paths = std::move(raw.source_paths);
    note.source_commits = std::move(raw.source_commits);
    note.prior_occurrences = std::move(raw.prior_occurrences);
    note.links = std::move(raw.links);
    note.tags = std::move(raw.tags);
    out.partial = problem;
    return out;
}

// Picks out items that YAML would not read back as the same plain text. For example "a: b" would
// become a mapping, "x #1" would lose its end as a comment, and a leading "*" would be an alias.
bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    switch (text.front()) {
    case '!': case '&': case '*': case '>': case '@': case '[': case '`': case '{': case '|': return true;
    default: break;
    }
    return text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
           text.find('\n') != std::string_view::npos || text.find('"') != std::string_view::npos;
}

namespace {

std::string list_item(std::string_view item) { return needs_quoting(item) ? debug_quote(item) : std::string(item); }

}  // namespace

// An empty list is still written, as "links: []", so the key stays visible in the file.
void render_string_list(std::string& out, std::string_view key, std::vector<std::string> const& items) {
    if (items.empty()) {
        out += fmt::format("{}: []\n", key);
        return;
    }
    out += fmt::format("{}:\n", key);
    for (auto const& item : items) out += fmt::format("  - {}\n", list_item(item));
}

std::string serialize_note(Note const& note) {
    std::string out = "---\n";
    out += fmt::format("id: {}\n", note.id);
    out += fmt::format("type: {}\n", note_type_name(note.note_type));
    // An absent project is written as a YAML null, which read_scalar_field turns back into an
    // absent one. An absent severity has no line at all.
    out += fmt::format("project: {}\n", note.project ? *note.project : std::string("null"));
    out += fmt::format("status: {}\n", status_name(note.status));
    out += fmt::format("trust: {}\n", note.trust_text());
    if (note.severity) out += fmt::format("severity: {}\n", *note.severity);
    out += fmt::format("discovered: {}\n", format_date(note.discovered));
    out += fmt::format("last_verified: {}\n", format_date(note.last_verified));
    render_string_list(out, "source_paths", note.source_paths);
    render_string_list(out, "source_commits", note.source_commits);
    if (note.prior_occurrences.empty()) {
        out += "prior_occurrences: []\n";
    } else {
        // The doubled braces in the format are literal ones: an entry reads "- {commit: abc, date:
        // 2025-03-04, location: src/a.cpp}".
        out += "prior_occurrences:\n";
        for (auto const& o : note.prior_occurrences)
            out += fmt::format("  - {{commit: {}, date: {}, location: {}}}\n", o.commit, format_date(o.date), o.location);
    }
    render_string_list(out, "links", note.links);
    if (note.tags.empty()) {
        out += "tags: []\n";
    } else {
        // Tags share one line, as in "tags: [a, b]", which is why they bypass render_string_list;
        // their quoting rule is the same.
        std::vector<std::string> tags;
        tags.reserve(note.tags.size());
        for (auto const& tag : note.tags) tags.push_back(list_item(tag));
        out += fmt::format("tags: [{}]\n", join(tags, ", "));
    }
    // The heading is written even for an empty title. split_title needs it there, or a body
    // starting with "# " would lose its first line to the title.
    out += fmt::format("---\n\n# {}\n", note.title);
    if (!note.body.empty()) {
        // A body with its own leading line feed gets no second blank line.
        if (!note.body.starts_with('\n')) out += '\n';
        out += note.body;
        // Ends the file with a line feed, so the body "x" is read back with one added.
        if (!note.body.ends_with('\n')) out += '\n';
    }
    return out;
}

}  // namespace ravel::recall
