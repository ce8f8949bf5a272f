/*
 * Turns the cells of a statement's current row into C++ values, with two basic readers, one for
 * text and one for 64-bit integers, that test the stored type before they fetch. The narrower,
 * unsigned and flag readers call the integer one and then apply their own range rule, while the
 * optional ones answer NULL themselves before delegating. A wrong type or bad encoding gives
 * SQLITE_MISMATCH and a number outside the range gives SQLITE_RANGE, so a caller can tell the two
 * apart.
 */
#include "storage/row_reader.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::storage {

namespace {

// The caller passes the type it has already tested, so the message reports the same type that
// failed the check.
sqlite::Error column_type_error(sqlite::Statement const& stmt, int col, int type) {
    return sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                         fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), col,
                                     stmt.column_name(col))};
}

}  // namespace

char const* column_type_name(int type) {
    switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLITE_BLOB has no case of its own and is named here, as is a code outside SQLite's five.
    default: return "Blob";
    }
}

sqlite::Result<std::string> read_text(sqlite::Statement const& stmt, int col) {
    int type = stmt.column_type(col);
    if (type != SQLITE_TEXT) return std::unexpected(column_type_error(stmt, col, type));
    auto text = stmt.column_text(col);
    // A TEXT type says nothing about the bytes, which SQLite stores without checking their
    // encoding.
    if (!is_valid_utf8(text))
        return std::unexpected(sqlite::Error{
            SQLITE_MISMATCH, SQLITE_MISMATCH,
            fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", col)});
    return text;
}

sqlite::Result<std::optional<std::string>> read_optional_text(sqlite::Statement const& stmt, int col) {
    int type = stmt.column_type(col);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    auto text = read_text(stmt, col);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

sqlite::Result<std::int64_t> read_i64(sqlite::Statement const& stmt, int col) {
    int type = stmt.column_type(col);
    if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, col, type));
    return stmt.column_int64(col);
}

sqlite::Result<std::optional<std::int64_t>> read_optional_i64(sqlite::Statement const& stmt, int col) {
    if (stmt.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto value = read_i64(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

sqlite::Result<std::int32_t> read_i32(sqlite::Statement const& stmt, int col) {
    auto value = read_i64(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    // Compared while still 64 bits wide, since narrowing first would lose the excess: 2147483647
    // passes, but 2147483648 is an error instead of wrapping to -2147483648.
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(sqlite::Error{SQLITE_RANGE, SQLITE_RANGE,
                                             fmt::format("Integer {} out of range at index {}", *value, col)});
    return static_cast<std::int32_t>(*value);
}

sqlite::Result<std::uint64_t> read_u64(sqlite::Statement const& stmt, int col) {
    auto value = read_i64(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    // Without this test the cast below would turn -1 into 18446744073709551615.
    if (*value < 0)
        return std::unexpected(sqlite::Error{SQLITE_RANGE, SQLITE_RANGE,
                                             fmt::format("Integer {} out of range at index {}", *value, col)});
    return static_cast<std::uint64_t>(*value);
}

sqlite::Result<std::uint64_t> read_u64_or_zero(sqlite::Statement const& stmt, int col) {
    auto value = read_i64(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    // Only the sign is forgiven: -5 reads as 0, while NULL, text or a real is still an error from
    // read_i64.
    return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

sqlite::Result<std::optional<std::uint64_t>> read_optional_u64_or_zero(sqlite::Statement const& stmt, int col) {
    if (stmt.column_type(col) == SQLITE_NULL) return std::optional<std::uint64_t>();
    auto value = read_u64_or_zero(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::uint64_t>(*value);
}

sqlite::Result<std::optional<double>> read_optional_f64(sqlite::Statement const& stmt, int col) {
    int type = stmt.column_type(col);
    if (type == SQLITE_NULL) return std::optional<double>();
    // Integers are let through because a whole number may be stored as one; a stored 3 reads as
    // 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, col, type));
    return std::optional<double>(stmt.column_double(col));
}

// Goes through the 32-bit range check, so 4294967296 is an error here but true in read_flag_i64.
sqlite::Result<bool> read_flag_i32(sqlite::Statement const& stmt, int col) {
    auto value = read_i32(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

sqlite::Result<bool> read_flag_i64(sqlite::Statement const& stmt, int col) {
    auto value = read_i64(stmt, col);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

}  // namespace ravel::storage
