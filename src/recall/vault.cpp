/*
 * Opens a project's note folder, lists its notes and parses them into typed values. Reading goes
 * from a guarded file read to the text parser, which separates front matter, title and body.
 * Errors travel as strings, and the note's path is added at the reading step because the parser
 * works on text alone. Nothing here writes notes; the one change made on disk is creating a
 * missing vault folder.
 */
#include "recall/vault.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "documentation/text_units.h"
#include "documentation/yaml_tree.h"

namespace ravel::recall {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNoteBytes = 1048576;
// The position of a name is the numeric value of its enumerator, used in both directions.
// Reordering a table or its enum without the other would silently relabel notes.
constexpr std::array<std::string_view, 6> kTypeNames = {"landmine", "pattern",           "decision",
                                                        "db-table", "provider-handbook", "module"};
constexpr std::array<std::string_view, 3> kStatusNames = {"active", "superseded", "archived"};
constexpr std::array<std::string_view, 5> kTrustNames = {"high", "medium", "low", "inferred", "seeded"};

// Returns the index of an exact, case-sensitive match, which the callers cast to the enum
// belonging to the table.
template <std::size_t N>
std::expected<std::size_t, std::string> variant(std::string_view field, std::string const& text,
                                                std::array<std::string_view, N> const& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return i;
    return std::unexpected(fmt::format("unknown {} `{}`", field, text));
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    char tail = 0;
    // The scan must stop at three conversions: a fourth means that a character followed the day.
    // With the length check, this refuses "2024-1-005", where the day reads "00" and "5" is left
    // over.
    if (text.size() != 10 || std::sscanf(std::string(text).c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
        return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    // Catches dates that are well formed but don't exist, such as 2024-02-30.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Reads a regular file that is no link and no pipe, at most the bound.
std::expected<std::string, std::string> read_regular(fs::path const& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // keeps a named pipe without a writer from blocking the open, so the type check below gets to
    // run.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(os_error_text(errno));
    struct ::stat status {};
    // The type and size come from the open descriptor, so they describe the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(status.st_size) > kMaxNoteBytes) return std::unexpected(std::string("note is too large"));
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, hence the loop. If the file shrinks after the
    // size was taken, the end comes early and the resize drops the unused zeros; bytes appended
    // later are not read.
    while (got < text.size()) {
        auto const n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace

std::string_view note_type_name(NoteType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view note_trust_name(NoteTrust trust) { return kTrustNames[static_cast<std::size_t>(trust)]; }

// Covers the body alone, so changes to the title or front matter leave the hash as it was.
std::string Note::body_hash() const { return documentation::sha256_text_hex(body); }

std::expected<Vault, std::string> Vault::open_or_create(fs::path const& folder) {
    std::error_code ec;
    if (fs::exists(folder, ec)) {
        if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("{} exists but is not a directory", path_text(folder)));
        return Vault(folder);
    }
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return Vault(folder);
}

std::expected<std::vector<fs::path>, std::string> Vault::list_notes() const {
    std::vector<fs::path> out;
    std::error_code ec;
    auto const notes = folder_ / "notes";
    // A vault without a "notes" folder is a valid empty one, since opening a vault doesn't create
    // that folder.
    if (!fs::exists(notes, ec)) return out;
    fs::recursive_directory_iterator it(notes, fs::directory_options::none, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(os_error_text(ec));
        // Kept apart from the iterator's error code, so an entry that can't be inspected is
        // skipped without failing the listing.
        std::error_code type_error;
        auto const status = it->symlink_status(type_error);
        if (type_error || !fs::is_regular_file(status)) continue;
        if (it->path().extension() == ".md") out.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::expected<Note, std::string> Vault::read_note(fs::path const& path) const {
    auto text = read_regular(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path_text(path), text.error()));
    auto note = parse_note(*text);
    if (!note) return std::unexpected(fmt::format("{}: {}", path_text(path), note.error()));
    return note;
}

// Works in three steps: find the front matter between the "---" lines, map its known keys to
// fields, then split the remaining text into title and body. Absent optional keys keep the
// defaults of the struct, for example type Pattern and trust Medium.
std::expected<Note, std::string> Vault::parse_note(std::string_view text) {
    if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return std::unexpected(std::string("missing front matter"));
    auto const yaml_start = text.find('\n') + 1;
    // The closing "---" line ends the front matter; the rest is the note.
    std::size_t yaml_end = std::string_view::npos;
    std::size_t rest_start = text.size();
    for (auto pos = yaml_start; pos < text.size();) {
        auto const end = text.find('\n', pos);
        auto const line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Trimming the end accepts a closing line with a carriage return or trailing blanks, while
        // an indented "---" doesn't close the block.
        if (trim_end(line) == "---") {
            yaml_end = pos;
            // When the closing line is the last one and has no newline, the rest is empty, which
            // gives a note without title or body.
            rest_start = end == std::string_view::npos ? text.size() : end + 1;
            break;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (yaml_end == std::string_view::npos) return std::unexpected(std::string("unterminated front matter"));
    auto root = documentation::parse_yaml(text.substr(yaml_start, yaml_end - yaml_start));
    if (!root) return std::unexpected(root.error());
    if (!*root || (*root)->kind != documentation::YamlNode::Kind::Mapping)
        return std::unexpected(std::string("front matter is not a mapping"));
    Note note;
    for (auto const& [key, value] : (*root)->members) {
        if (key == "source_paths" || key == "source_commits") {
            auto list = documentation::read_list(value);
            if (!list) return std::unexpected(fmt::format("{}: {}", key, list.error()));
            (key == "source_paths" ? note.source_paths : note.source_commits) = std::move(*list);
            continue;
        }
        if (key == "prior_occurrences") {
            if (value.kind != documentation::YamlNode::Kind::Sequence)
                return std::unexpected(std::string("prior_occurrences: expected a sequence"));
            for (auto const& item : value.items) note.prior_occurrences.push_back(item.value);
            continue;
        }
        bool const scalar_field = key == "id" || key == "type" || key == "status" || key == "trust" ||
                                  key == "severity" || key == "last_verified";
        // Unknown keys are passed over whatever their shape, so extra front matter doesn't make a
        // note unreadable.
        if (!scalar_field) continue;
        // A null severity counts as absent. This has to come before the assignment below, which
        // would otherwise store a value in the optional.
        if (key == "severity" && documentation::is_null_scalar(value)) continue;
        if (value.kind != documentation::YamlNode::Kind::Scalar)
            return std::unexpected(fmt::format("{}: expected a scalar", key));
        auto const& scalar = value.value;
        if (key == "id") {
            note.id = scalar;
        } else if (key == "type") {
            auto v = variant("type", scalar, kTypeNames);
            if (!v) return std::unexpected(v.error());
            note.type = static_cast<NoteType>(*v);
        } else if (key == "status") {
            auto v = variant("status", scalar, kStatusNames);
            if (!v) return std::unexpected(v.error());
            note.status = static_cast<NoteStatus>(*v);
        } else if (key == "trust") {
            auto v = variant("trust", scalar, kTrustNames);
            if (!v) return std::unexpected(v.error());
            note.trust = static_cast<NoteTrust>(*v);
        } else if (key == "severity") {
            note.severity = scalar;
        } else {
            auto date = parse_date(scalar);
            if (!date) return std::unexpected(fmt::format("last_verified `{}` is not a date", scalar));
            note.last_verified = *date;
        }
    }
    // The id is the one required field, and a blank one counts as missing.
    if (trim(note.id).empty()) return std::unexpected(std::string("missing field `id`"));
    auto rest = text.substr(rest_start);
    // Skips blank lines so that a title separated from the front matter is still found. The loop
    // ends at a last line without a newline.
    while (!rest.empty() && trim(rest.substr(0, rest.find('\n'))).empty() && rest.find('\n') != std::string_view::npos)
        rest.remove_prefix(rest.find('\n') + 1);
    // For "# Pool\ntext" the newline is at 6, so the title takes 4 characters from offset 2 and
    // the body starts at 7. Without a heading here the title stays empty and the text goes wholly
    // to the body.
    if (rest.starts_with("# ")) {
        auto const end = rest.find('\n');
        note.title = std::string(trim(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    note.body = std::string(rest);
    return note;
}

}  // namespace ravel::recall
