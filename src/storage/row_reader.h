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

sqlite::Result<std::string> read_text(sqlite::Statement const& stmt, int col);
sqlite::Result<std::optional<std::string>> read_optional_text(sqlite::Statement const& stmt, int col);
sqlite::Result<std::int32_t> read_i32(sqlite::Statement const& stmt, int col);
sqlite::Result<std::int64_t> read_i64(sqlite::Statement const& stmt, int col);
sqlite::Result<std::optional<std::int64_t>> read_optional_i64(sqlite::Statement const& stmt, int col);
/// A flag stored as an integer that must fit 32 bits; true when not 0.
sqlite::Result<bool> read_flag_i32(sqlite::Statement const& stmt, int col);
/// A flag stored as a 64-bit integer; true when not 0.
sqlite::Result<bool> read_flag_i64(sqlite::Statement const& stmt, int col);

}  // namespace ravel::storage
