/*
 * Checks the stored type of a column in the statement's current row before fetching the value, and
 * turns a mismatch into an SQLITE_MISMATCH error that names the type, index and column. The
 * optional readers deal with NULL first and leave the rest to the plain ones, whose errors they
 * pass on unchanged.
 */
#include "storage/row_decode.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::storage {

namespace {

char const* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // SQLITE_NULL lands here too, so a NULL in a required column is reported as "Invalid column
    // type Null".
    default: return "Null";
    }
}

sqlite::Error type_error(sqlite::Statement const& stmt, int col) {
    return sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                         fmt::format("Invalid column type {} at index: {}, name: {}", type_name(stmt.column_type(col)),
                                     col, stmt.column_name(col))};
}

}  // namespace

sqlite::Result<std::string> decode_text(sqlite::Statement const& stmt, int col) {
    // Tested before the fetch because SQLite converts on access: a stored 12 would otherwise come
    // back as the text "12".
    if (stmt.column_type(col) != SQLITE_TEXT) return std::unexpected(type_error(stmt, col));
    auto text = stmt.column_text(col);
    // SQLite does not check the encoding of text it stores, so a TEXT cell can still hold
    // malformed bytes.
    if (!is_valid_utf8(text))
        return std::unexpected(sqlite::Error{
            SQLITE_MISMATCH, SQLITE_MISMATCH,
            fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", col)});
    return text;
}

sqlite::Result<std::optional<std::string>> decode_optional_text(sqlite::Statement const& stmt, int col) {
    if (stmt.column_type(col) == SQLITE_NULL) return std::optional<std::string>();
    auto text = decode_text(stmt, col);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

sqlite::Result<std::int64_t> decode_int64(sqlite::Statement const& stmt, int col) {
    if (stmt.column_type(col) != SQLITE_INTEGER) return std::unexpected(type_error(stmt, col));
    return stmt.column_int64(col);
}

sqlite::Result<std::optional<std::int64_t>> decode_optional_int64(sqlite::Statement const& stmt, int col) {
    if (stmt.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto v = decode_int64(stmt, col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::int64_t>(*v);
}

}  // namespace ravel::storage
