// Strict readers of result columns: a value of the wrong type (or text that
// is not UTF-8) is a decoding error instead of a silent conversion. Internal
// to the storage module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/sqlite.h"

namespace ravel::storage {

/// A TEXT column.
sqlite::Result<std::string> decode_text(sqlite::Statement const& stmt, int col);
/// A TEXT column that may be NULL.
sqlite::Result<std::optional<std::string>> decode_optional_text(sqlite::Statement const& stmt, int col);
/// An INTEGER column.
sqlite::Result<std::int64_t> decode_int64(sqlite::Statement const& stmt, int col);
/// An INTEGER column that may be NULL.
sqlite::Result<std::optional<std::int64_t>> decode_optional_int64(sqlite::Statement const& stmt, int col);

}  // namespace ravel::storage
