#include "project_context/tools/tool_definitions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"

namespace ravel::project_context::tools::bridge {
namespace {

// The definitions are part of the wire format: agents see these exact bytes.
constexpr std::string_view kQueryDefinition =
    R"({"name":"ravelthorn_project_context_query","title":"Project Context query","description":"Retrieve bounded, evidence-cited project context for the current task phase. Read-only. Returns an empty packet rather than failing when nothing durable is known.",)"
    R"("inputSchema":{"type":"object","additionalProperties":false,"properties":{)"
    R"("phase":{"type":"string","enum":["plan","lookup","impact","verification"],"description":"Which phase of the task this call serves."},)"
    R"("task":{"type":"string","description":"Optional current task restatement."},)"
    R"("query":{"type":"string","description":"Optional focused question."},)"
    R"("predictedPaths":{"type":"array","items":{"type":"string"},"description":"Project-relative paths you expect to touch."},)"
    R"("predictedSymbols":{"type":"array","items":{"type":"string"}},)"
    R"("changedPaths":{"type":"array","items":{"type":"string"},"description":"Project-relative paths already changed this turn."},)"
    R"("maxChars":{"type":"integer","minimum":1,"description":"Upper bound on the returned packet; clamped server-side."}}},)"
    R"("outputSchema":{"type":"object","properties":{)"
    R"("status":{"type":"string","enum":["compiled","abstained","unavailable","disabled"]},)"
    R"("phase":{"type":"string"},"packet":{"type":"string"},)"
    R"("packetId":{"type":["string","null"],"description":"Opaque identity of the exact returned packet. Pass it back to the report tool with citationsUsed."},)"
    R"("citations":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},"path":{"type":["string","null"]},"revision":{"type":["string","null"]},"line":{"type":["integer","null"]},"symbol":{"type":["string","null"]}},"required":["id"]}},)"
    R"("reason":{"type":"string"},"indexGeneration":{"type":"integer"},"liveStateGeneration":{"type":"integer"}},)"
    R"("required":["status","phase","packet","citations","reason"]},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}})";

constexpr std::string_view kReportDefinition =
    R"({"name":"ravelthorn_project_context_report","title":"Project Context report","description":"Report durable, evidence-backed observations and runtime proofs learned while working on this task. Never report task narration, generic programming knowledge, guesses, secrets, or already-cited facts.",)"
    R"("inputSchema":{"type":"object","additionalProperties":false,"properties":{)"
    R"("taskOutcome":{"type":"string","enum":["completed","partial","failed"]},)"
    R"("observations":{"type":"array","maxItems":20,"items":{"type":"object","additionalProperties":false,"properties":{)"
    R"("claim":{"type":"string","description":"One durable operational fact."},)"
    R"("kind":{"type":"string","enum":["architecture","constraint","landmine","decision","verification","environment","dependency"]},)"
    R"("negativeKnowledge":{"type":"boolean"},"paths":{"type":"array","items":{"type":"string"}},"symbols":{"type":"array","items":{"type":"string"}},)"
    R"("evidence":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"},"line":{"type":"integer"},"commitOrFingerprint":{"type":"string"}}}},)"
    R"("verificationRecipe":{"type":"string"}},"required":["claim"]}},)"
    R"("runtimeProofs":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"commandOrCheck":{"type":"string"},"outcome":{"type":"string","enum":["passed","failed","unavailable"]},"scope":{"type":"string"},"evidenceRef":{"type":"string"}}}},)"
    R"("packetId":{"type":"string","description":"Optional: the context packet this report responds to."},)"
    R"("citationsUsed":{"type":"array","items":{"type":"string"},"description":"Optional: citation ids from that packet you actually used. Unknown ids are ignored."}}},)"
    R"("outputSchema":{"type":"object","properties":{)"
    R"("status":{"type":"string","enum":["accepted","partially_accepted","discarded","disabled","unavailable"]},)"
    R"("acceptedObservationIds":{"type":"array","items":{"type":"string"}},)"
    R"("discarded":{"type":"array","items":{"type":"object","properties":{"index":{"type":"integer"},"reason":{"type":"string"}}}},)"
    R"("verifiedProofIds":{"type":"array","items":{"type":"string"}},"provisionalProofIds":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["status","acceptedObservationIds","discarded"]},)"
    R"("annotations":{"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false}})";

TEST(ToolDefinitions, AreWrittenByteForByte) {
    EXPECT_EQ(dump_json(query_tool_schema()), kQueryDefinition);
    EXPECT_EQ(dump_json(report_tool_schema()), kReportDefinition);
    std::string const list = dump_json(tool_schemas());
    EXPECT_EQ(list, fmt::format(R"({{"tools":[{},{}]}})", kQueryDefinition, kReportDefinition));
    EXPECT_EQ(dump_json(tool_schemas()), list);
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
