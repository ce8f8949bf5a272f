#include "storage/schema_text/current_schema.h"

namespace ravel::storage {

std::string_view current_schema_statements() {
    // A raw string literal written by the build.
    static constexpr char kStatements[] =
#include "current_schema_statements.inc"
        ;
    return {kStatements, sizeof kStatements - 1};
}

}  // namespace ravel::storage
