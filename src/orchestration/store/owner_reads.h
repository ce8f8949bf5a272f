// The narrow reads behind a managed session's owner checks, which the
// approval server makes for every tool call of such a session: only the rows
// and the members of the frozen plan those checks look at are read and
// decoded, never the whole run with every attempt and the whole plan.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// A column list (rows.h) with some columns replaced by SQL expressions, each
/// name matched as a whole column; positions stay, so the row mapper fits.
std::string narrowed_columns(std::string_view columns,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> replaced);

/// What the owner checks of a managed agent turn read: the run with its
/// frozen plan narrowed to {"nodes": [node]} (no node when the plan has none
/// of that id) and an empty policy and budget; and the node's latest attempt,
/// whose input and output are null.
struct OrchestrationNodeRead {
    OrchestrationRun run;
    std::optional<OrchestrationStepAttempt> latest;
};

/// Refuses a missing run with get_orchestration_run's text.
Result<OrchestrationNodeRead> read_orchestration_run_node(Database& db, std::string_view run_id,
                                                          std::string_view node_id);

}  // namespace ravel::orchestration
