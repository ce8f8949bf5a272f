/*
 * Reads one run and the latest attempt of one node with two cached statements under a single lock.
 * The SQL keeps the column positions that map_run and map_step expect but puts constants in place
 * of the large JSON columns, and the one needed plan node travels as an extra last column.
 */
#include "orchestration/store/owner_reads.h"

#include <fmt/format.h>

#include "orchestration/rows.h"
#include "orchestration/store/frame.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

// Splits on the exact separator ", " and rebuilds the list in order. With "id, plan_json" and
// plan_json mapped to '{}', the first pass copies "id" and moves start to 4, the second replaces
// the rest, start becomes 15, past the length 13, and the result is "id, '{}'". An expression that
// itself contains ", " is fine in the output, since only the input is split.
std::string narrowed_columns(std::string_view columns,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> replaced) {
    std::string out;
    std::size_t start = 0;
    while (start <= columns.size()) {
        std::size_t end = columns.find(", ", start);
        if (end == std::string_view::npos) end = columns.size();
        std::string_view column = columns.substr(start, end - start);
        for (auto const& [name, expression] : replaced)
            if (column == name) column = expression;
        if (!out.empty()) out += ", ";
        out += column;
        start = end + 2;
    }
    return out;
}

Result<OrchestrationNodeRead> read_orchestration_run_node(Database& db, std::string_view run_id,
                                                          std::string_view node_id) {
    // The node as frozen_plan's lookup finds it: the first element (json_each
    // walks an array in order, its keys are the indexes) of "nodes" whose
    // "id" is that very string; ->> hands out a number as a number, which
    // never equals the text bound. SQLite walks the stored text; only the
    // node itself is handed out to be decoded.
    static std::string const run_sql = fmt::format(
        "SELECT {}, (SELECT n.value FROM json_each(plan_json, '$.nodes') n WHERE typeof(n.key) = 'integer' AND CASE "
        "WHEN n.type = 'object' THEN n.value ->> '$.id' END = ?2 LIMIT 1) FROM orchestration_runs WHERE id = ?1",
        narrowed_columns(kRunColumns, {{"plan_json", "'{}'"}, {"policy_json", "'{}'"}, {"budget_json", "'{}'"}}));
    // Highest attempt first with LIMIT 1 gives the latest one. The literals are the JSON text
    // null, not SQL NULL, so the mapper still finds text to parse.
    static std::string const step_sql = fmt::format(
        "SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2 ORDER BY attempt DESC LIMIT 1",
        narrowed_columns(kStepColumns, {{"input_json", "'null'"}, {"output_json", "'null'"}}));
    // Zero-based position of the node subselect, which follows the columns of kRunColumns. Adding
    // or removing a run column shifts it, so this number must change along with that list.
    constexpr int kNodeColumn = 17;
    auto guard = TRY(lock_orchestration(db));
    OrchestrationNodeRead read;
    {
        constexpr std::string_view context = "Get orchestration run failed";
        auto stmt = TRY(in_context(guard.conn().prepare_cached(run_sql), context));
        TRY_VOID(in_context(stmt.bind(1, run_id), context));
        TRY_VOID(in_context(stmt.bind(2, node_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("run {} does not exist", run_id)));
        read.run = TRY(in_context(map_run(stmt), context));
        Json nodes = Json::array();
        // The subselect is NULL when no node matched, which leaves "nodes" an empty array and is
        // not an error.
        if (!stmt.column_is_null(kNodeColumn)) nodes.push_back(TRY(in_context(parse_json(stmt, kNodeColumn), context)));
        read.run.plan = Json::object();
        read.run.plan["nodes"] = std::move(nodes);
    }
    {
        constexpr std::string_view context = "Read orchestration step failed";
        auto stmt = TRY(in_context(guard.conn().prepare_cached(step_sql), context));
        TRY_VOID(in_context(stmt.bind(1, run_id), context));
        TRY_VOID(in_context(stmt.bind(2, node_id), context));
        // A node without attempts leaves latest empty.
        if (TRY(in_context(stmt.step(), context))) read.latest = TRY(in_context(map_step(stmt), context));
    }
    return read;
}

}  // namespace ravel::orchestration
