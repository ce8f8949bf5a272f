#include "practice/json_files.h"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "json/json.h"
#include "practice/cabinet_folders.h"

namespace ravel::practice {

namespace {

// Line and column (both from 1) of the last character of the text that is not
// white space: where a record reader notices a missing or wrong member.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    std::size_t last = text.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos) return {1, 0};
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

std::string pretty_json_text(Json const& value) { return dump_json_pretty(value, 2); }

Outcome<void> atomic_write_json_value(std::filesystem::path const& root, std::filesystem::path const& path,
                                      Json const& value) {
    std::filesystem::path const folder_path = path.parent_path();
    auto relative = below_root(root, path);
    if (!relative)
        return std::unexpected(fmt::format("Failed to create directory {}: {} lies outside {}", path_text(folder_path),
                                           path_text(path), path_text(root)));
    auto folder = cabinet_folder(root, relative->parent_path(), Missing::Create);
    if (!folder)
        return std::unexpected(
            fmt::format("Failed to create directory {}: {}", path_text(folder_path), folder.error().text()));
    std::string bytes;
    try {
        bytes = pretty_json_text(value);
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Failed to serialize {}: {}", path_text(path), e.what()));
    }
    std::string const name = path.filename().string();
    std::string const shown = name.empty() || !is_valid_utf8(name) ? std::string("write") : name;
    // A temporary of this write alone, named for this process: two writers of
    // one file never share it, and one a crash strands is swept by the next
    // write into the folder (and, in the cabinet the settings name, at the
    // next start). The rename replaces the target in one step: readers see
    // the old or the new file.
    (void)sweep_stranded_temporaries(*folder);
    std::string const temp = temporary_name_for(shown);
    if (auto w = folder->replace_file(name, bytes, temp); !w) {
        bool const writing = w.error().path == folder->path() / temp;
        return std::unexpected(fmt::format("{} {}: {}", writing ? "Failed to write" : "Failed to save",
                                           path_text(writing ? folder_path / temp : path), w.error().text()));
    }
    return {};
}

Outcome<std::string> read_json_text(std::filesystem::path const& path, std::string_view label) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read {} at {}: {}", label, path_text(path), text.error().text()));
    if (!is_valid_utf8(*text))
        return std::unexpected(fmt::format("Failed to read {} at {}: {}", label, path_text(path),
                                           "stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::string parse_failure(std::string_view label, std::filesystem::path const& path, std::string_view message) {
    return fmt::format("Failed to parse {} at {}: {}", label, path_text(path), message);
}

std::string with_position(std::string_view message, std::string_view text) {
    auto [line, column] = end_position(text);
    return fmt::format("{} at line {} column {}", message, line, column);
}

Outcome<Json> parse_record_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) {
        auto const& e = parsed.error();
        if (e.line == 0) return std::unexpected(e.message);
        return std::unexpected(fmt::format("{} at line {} column {}", e.message, e.line, e.column));
    }
    return std::move(*parsed);
}

Outcome<Json> read_json_value(std::filesystem::path const& path, std::string_view label) {
    auto text = read_json_text(path, label);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse_record_text(*text);
    if (!value) return std::unexpected(parse_failure(label, path, value.error()));
    return value;
}

}  // namespace ravel::practice
