// The project-context query tool: an agent's phase, task and expected paths
// and symbols become a compile of the prompt context, fitted to the tool's
// budget and answered with its citations, or an abstention with a reason.
// The task and paths are read strictly and kept inside the working root; the
// task of its own, with the phase, paths, symbols, the turn's cited ids and
// changed paths, goes through compile_for_prompt to the compiler, is waited
// for 150 ms, and the packet is re-fitted (fit_packet_to_chars) and recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "project_context/model.h"
#include "project_context/session_runtime.h"
#include "project_context/task_input.h"
#include "project_context/tools/capabilities.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context::tools {

/// The query tool's arguments; every member optional.
struct QueryInput {
    std::optional<QueryPhase> phase;
    std::optional<std::string> task;
    std::optional<std::string> query;
    std::vector<std::string> predicted_paths;
    std::vector<std::string> predicted_symbols;
    std::vector<std::string> changed_paths;
    std::optional<std::uint32_t> max_chars;

    /// task and query trimmed, joined by a line break when both are given.
    std::string task_text() const;
    /// Predicted then changed paths kept by safe_relative, no repeats, at most 50.
    std::vector<std::string> contained_paths(std::string_view root) const;
    /// Predicted symbols trimmed, blank and repeated ones dropped, at most 50.
    std::vector<std::string> safe_symbols() const;
};

/// The arguments as an object or a positional array; none when unreadable.
std::optional<QueryInput> read_query_input(Json const& arguments);

/// "initial", "plan", "lookup", "impact", "verification".
std::string_view query_phase_name(QueryPhase phase);
/// The phase of a name (exact); none for any other text.
std::optional<QueryPhase> query_phase_from_name(std::string_view name);

/// The path in normal form when it is relative, normalises and stays inside
/// root (a path that does not exist yet counts as inside).
std::optional<std::string> safe_relative(std::string_view path, std::string_view root);
/// Whether relative (already in normal form) lies under root, links followed.
bool is_contained(std::string_view root, std::string_view relative);
/// The entries of one list kept by safe_relative, no repeats, at most 50.
std::vector<std::string> contained_paths(std::vector<std::string> const& paths, std::string_view root);
/// front, then the entries of target not yet in it; at most 50.
void prepend_unique(std::vector<std::string>& target, std::vector<std::string> const& front);

/// The compiler's task of a query: the input's text (or lines naming its
/// paths and symbols) read as a task, the input's paths and symbols in
/// front, the phase, and the citation ids the session's turn already got.
TaskInput task_input_for(QueryInput const& input, ProjectContextManager& manager, bridge::CapabilityScope const& scope,
                         QueryPhase phase, std::string_view root);
/// The answer of a compile result fitted to the budget (characters).
Json query_output_of(CompileResult const& result, QueryPhase phase, std::uint32_t budget);
/// Runs one query for the scope; the answer as the tool's output object.
/// manager null answers "unavailable".
Json handle_query_for(std::shared_ptr<ProjectContextManager> const& manager, QueryInput const& input,
                      bridge::CapabilityScope const& scope, TaskPool& pool);

}  // namespace ravel::project_context::tools
