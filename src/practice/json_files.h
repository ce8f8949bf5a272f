// Every studio JSON file is written whole beside its target and renamed over
// it, and read back with errors that name the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "json/read.h"

namespace ravel::practice {

/// Success, or one human-readable error text.
template <class T>
using Outcome = std::expected<T, std::string>;

/// The pretty on-disk form of a value: two-space indent, letters unescaped,
/// no final newline.
std::string pretty_json_text(Json const& value);

/// Writes value pretty to a hidden temporary sibling of path (core's
/// temporary naming, one name per write), then renames it over path. path lies below root (the cabinet, or the folder the caller
/// chose); its missing folders are created. No folder below root, nor the file,
/// nor its temporary sibling is ever reached through a symbolic link: a link
/// there fails the write.
Outcome<void> atomic_write_json_value(std::filesystem::path const& root, std::filesystem::path const& path,
                                      Json const& value);

template <class T>
Outcome<void> atomic_write_json(std::filesystem::path const& root, std::filesystem::path const& path,
                                T const& value) {
    return atomic_write_json_value(root, path, json::Writer<T>::write(value));
}

/// Reads the whole file and parses it (a repeated key kept for the record
/// reader to refuse). Errors: "Failed to read {label} at {path}: {}" and
/// "Failed to parse {label} at {path}: {}".
Outcome<Json> read_json_value(std::filesystem::path const& path, std::string_view label);

/// The record reader's message for text, with the position of the fault.
std::string with_position(std::string_view message, std::string_view text);

/// Parses text as T by its record's rules; the error carries line and column.
Outcome<Json> parse_record_text(std::string_view text);

template <class T>
Outcome<T> read_json(std::filesystem::path const& path, std::string_view label);

/// The "Failed to parse {} at {}: {}" text.
std::string parse_failure(std::string_view label, std::filesystem::path const& path, std::string_view message);

/// Reads the file's text (for readers that keep it for positions).
Outcome<std::string> read_json_text(std::filesystem::path const& path, std::string_view label);

template <class T>
Outcome<T> read_json(std::filesystem::path const& path, std::string_view label) {
    auto text = read_json_text(path, label);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse_record_text(*text);
    if (!value) return std::unexpected(parse_failure(label, path, value.error()));
    auto record = json::Reader<T>::read(*value);
    if (!record) return std::unexpected(parse_failure(label, path, with_position(record.error(), *text)));
    return std::move(*record);
}

}  // namespace ravel::practice
