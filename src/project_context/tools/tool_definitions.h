// The definitions of the two project-context tools as "tools/list" gives
// them to agents: names, titles, descriptions, schemas and hints.
#pragma once

#include "json/json_fwd.h"

namespace ravel::project_context::tools::bridge {

/// The query tool's definition.
Json query_tool_schema();
/// The report tool's definition.
Json report_tool_schema();
/// {"tools": [query, report]}, the result of "tools/list".
Json tool_schemas();

}  // namespace ravel::project_context::tools::bridge
