// Strict readers of result columns: a value that does not fit the field it is
// read into (a NULL where text is required, text that is not UTF-8, a real or
// text where an integer is read, an integer outside the field's range) is an
// error, never a silent conversion. Internal to the storage module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/sqlite.h"

namespace ravel::storage {

/// SQLite's name of a column type code ("Null", "Integer", "Real", "Text", "Blob").
char const* column_type_name(int type);
sqlite::Result<std::string> read_text(sqlite::Statement const& stmt, int col);
sqlite::Result<std::optional<std::string>> read_optional_text(sqlite::Statement const& stmt, int col);
sqlite::Result<std::int32_t> read_i32(sqlite::Statement const& stmt, int col);
sqlite::Result<std::int64_t> read_i64(sqlite::Statement const& stmt, int col);
sqlite::Result<std::optional<std::int64_t>> read_optional_i64(sqlite::Statement const& stmt, int col);
/// An unsigned counter stored as an integer; a negative value is an error.
sqlite::Result<std::uint64_t> read_u64(sqlite::Statement const& stmt, int col);
/// An unsigned counter stored as an integer; a negative value reads as 0.
sqlite::Result<std::uint64_t> read_u64_or_zero(sqlite::Statement const& stmt, int col);
/// read_u64_or_zero of a nullable column; NULL stays absent.
sqlite::Result<std::optional<std::uint64_t>> read_optional_u64_or_zero(sqlite::Statement const& stmt, int col);
/// A nullable real.
sqlite::Result<std::optional<double>> read_optional_f64(sqlite::Statement const& stmt, int col);
/// A flag stored as an integer that must fit 32 bits; true when not 0.
sqlite::Result<bool> read_flag_i32(sqlite::Statement const& stmt, int col);
/// A flag stored as a 64-bit integer; true when not 0.
sqlite::Result<bool> read_flag_i64(sqlite::Statement const& stmt, int col);

}  // namespace ravel::storage
