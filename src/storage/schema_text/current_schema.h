// What a new main database is made of at once: the statements of its schema
// and the image of an up-to-date file, both written at build time.
#pragma once

#include <string>
#include <string_view>

namespace ravel::storage {

/// The CREATE statements of the schema the opening sequence gives an empty
/// file, in creation order, each followed by ";\n" (written at build time).
std::string_view current_schema_statements();

/// The bytes of a new file once given those statements, opened as the
/// application opens a new file and closed again (written at build time):
/// a whole database in write-ahead-log mode, with no journal beside it.
std::string current_database_image();

}  // namespace ravel::storage
