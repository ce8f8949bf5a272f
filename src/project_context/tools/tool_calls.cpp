/*
 * Answers one tool call. call_tool checks the trimmed name, takes the arguments, runs the query or
 * the report handler and lets tool_result wrap the JSON that comes back. A malformed call ends in
 * an RpcFault, while an exception in a handler turns into an ordinary result with the status
 * "unavailable". bootstrap_instruction supplies the text that tells an agent when to call the two
 * tools.
 */
#include "project_context/tools/tool_calls.h"

#include "core/text.h"
#include "project_context/manager.h"
#include "project_context/tools/internal_tools.h"
#include "project_context/tools/query.h"
#include "project_context/tools/report.h"

namespace ravel::project_context::tools {

namespace {

constexpr std::string_view kToolPrefix = "mcp__ravelthorn_project_context__";

Json tool_result(Json output) {
    // The text is dumped before output is moved into "structuredContent", so both members carry
    // the same JSON.
    std::string text = dump_json(output);
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
                {"structuredContent", std::move(output)},
                {"isError", false}};
}

}  // namespace

ToolCallOutcome call_tool(bridge::BridgeState const& state, bridge::CapabilityScope const& scope, Json const& params,
                          TaskPool& pool) {
    if (params.is_null()) return RpcFault{-32602, "missing params"};
    std::string name;
    if (params.is_object())
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    std::string_view bare = trim(name);
    if (!is_internal_tool(bare)) return RpcFault{-32602, "unknown tool"};
    // The name may carry the 33-character server prefix, which is cut so that the comparison below
    // sees the bare name: "mcp__ravelthorn_project_context__ravelthorn_project_context_query"
    // becomes "ravelthorn_project_context_query".
    if (bare.size() > 32 && bare.starts_with(kToolPrefix)) bare.remove_prefix(kToolPrefix.size());

    Json arguments = Json::object();
    if (params.is_object())
        if (auto it = params.find("arguments"); it != params.end()) arguments = *it;

    std::shared_ptr<ProjectContextManager> const manager = state.manager().lock();
    Json output;
    try {
        // Each accepted name other than the query tool's goes to the report handler, so a further
        // internal tool would need its own branch here.
        if (bare == "ravelthorn_project_context_query")
            output = handle_query_for(manager, read_query_input(arguments).value_or(QueryInput{}), scope, pool);
        else
            output = handle_report_for(manager, read_report_input(arguments).value_or(ReportInput{}), scope, pool);
    } catch (std::exception const&) {
        // A tool never fails the call: what it could not answer is unavailable.
        output = Json{{"status", "unavailable"}};
    }
    return tool_result(std::move(output));
}

std::string bootstrap_instruction() {
    return "Ravelthorn Project Context is available in this session. Before planning or editing, call "
           "ravelthorn_project_context_query with the phase (plan, lookup, impact, or verification), a short "
           "restatement of the task, and any paths or symbols you expect to touch. It returns bounded, cited facts "
           "or nothing; an empty result means no stored knowledge, not approval. When you finish and have learned a "
           "durable operational fact, constraint, decision, or landmine a future session would need, call "
           "ravelthorn_project_context_report with the claim and the evidence that supports it. Do not report task "
           "narration, generic programming knowledge, guesses, user secrets, or facts Project Context already "
           "cited. No user approval is involved.";
}

}  // namespace ravel::project_context::tools
