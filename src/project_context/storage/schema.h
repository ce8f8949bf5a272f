// The project store's schema: the idempotent batch run at every open and the
// names of its 29 tables. Internal to the store.
#pragma once

#include <string_view>
#include <vector>

namespace ravel::project_context::storage {

/// CREATE ... IF NOT EXISTS for the 23 tables, 6 FTS5 tables and 51 indexes.
std::string_view schema_batch();
/// The 23 ordinary and 6 full-text table names, in schema order.
std::vector<std::string_view> const& schema_table_names();

}  // namespace ravel::project_context::storage
