// The schema a new main database receives at once.
#pragma once

#include <string_view>

namespace ravel::storage {

/// The CREATE statements of the schema the opening sequence gives an empty
/// file, in creation order, each followed by ";\n" (written at build time).
std::string_view current_schema_statements();

}  // namespace ravel::storage
