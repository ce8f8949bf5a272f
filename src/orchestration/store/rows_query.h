// Small readers the store operations share: one statement's rows collected
// through a row mapper, each stage failing with its own context.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/rules/transaction.h"
#include "storage/sqlite.h"

namespace ravel::orchestration {

/// The contexts of one list read: preparing, binding, reading a row.
struct ListContexts {
    std::string_view prepare;
    std::string_view bind;
    std::string_view decode;
};

/// Reads every row of a prepared, bound statement through map; the first
/// row that fails ends the read with the decode context.
template <class Map>
auto collect_rows(sqlite::Statement& stmt, Map map, std::string_view decode_context)
    -> Result<std::vector<typename decltype(map(stmt))::value_type>> {
    std::vector<typename decltype(map(stmt))::value_type> rows;
    while (TRY(in_context(stmt.step(), decode_context))) rows.push_back(TRY(in_context(map(stmt), decode_context)));
    return rows;
}

}  // namespace ravel::orchestration
