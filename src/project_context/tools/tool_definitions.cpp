/*
 * Builds the JSON descriptions of the query and report tools, each with an input schema, an output
 * schema and behaviour hints. Small helpers produce schema fragments, object_schema joins them
 * into objects, and definition wraps the finished pair with name, title and description. No state
 * is kept: each call builds a new value, and tool_schemas puts both definitions into one list. The
 * tool names given here have to agree with the names call_tool accepts and compares.
 */
#include "project_context/tools/tool_definitions.h"

#include "json/json.h"

namespace ravel::project_context::tools::bridge {

namespace {

Json type_of(char const* type) { return Json{{"type", type}}; }

// A "type" that lists two names lets the member be present with the value null, which differs from
// leaving it out: absence is governed by "required".
Json nullable(char const* type) { return Json{{"type", Json::array({type, "null"})}}; }

// The schema is taken by value, so a caller can pass a temporary or move a fragment in, and the
// added description never reaches a fragment used elsewhere.
Json with_description(Json schema, char const* description) {
    schema["description"] = description;
    return schema;
}

Json string_enum(std::initializer_list<char const*> names) {
    Json schema = type_of("string");
    // Starting from an explicit array keeps "enum" an array even for an empty list of names.
    schema["enum"] = Json::array();
    for (char const* name : names) schema["enum"].push_back(name);
    return schema;
}

Json array_of(Json items) {
    Json schema = type_of("array");
    schema["items"] = std::move(items);
    return schema;
}

Json string_array() { return array_of(type_of("string")); }

// An object schema: "type", then "additionalProperties": false when closed,
// "properties" and "required" when given.
Json object_schema(bool closed, Json properties, Json required = nullptr) {
    Json schema = type_of("object");
    // Only closed objects get this member. Without it JSON Schema permits members that are not
    // listed, so the open output schemas can gain members without making older answers or clients
    // invalid.
    if (closed) schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    // A null list leaves "required" out altogether, which makes each property optional. The query
    // input is built this way, so an empty object satisfies it.
    if (!required.is_null()) schema["required"] = std::move(required);
    return schema;
}

Json annotations(bool read_only) {
    // Only the read-only hint differs between the two tools; neither is announced as destructive
    // or as reaching an open world.
    return Json{{"readOnlyHint", read_only}, {"destructiveHint", false}, {"openWorldHint", false}};
}

Json definition(char const* name, char const* title, char const* description, Json input, Json output,
                bool read_only) {
    return Json{{"name", name},
                {"title", title},
                {"description", description},
                {"inputSchema", std::move(input)},
                {"outputSchema", std::move(output)},
                {"annotations", annotations(read_only)}};
}

}  // namespace

Json query_tool_schema() {
    // Built ahead of the input because type_of has no place for a minimum. With the bound of 1, a
    // maxChars of 0 does not fit the schema.
    Json max_chars = type_of("integer");
    max_chars["minimum"] = 1;
    Json input = object_schema(
        true,
        Json{{"phase", with_description(string_enum({"plan", "lookup", "impact", "verification"}),
                                        "Which phase of the task this call serves.")},
             {"task", with_description(type_of("string"), "Optional current task restatement.")},
             {"query", with_description(type_of("string"), "Optional focused question.")},
             {"predictedPaths", with_description(string_array(), "Project-relative paths you expect to touch.")},
             {"predictedSymbols", string_array()},
             {"changedPaths", with_description(string_array(), "Project-relative paths already changed this turn.")},
             {"maxChars", with_description(std::move(max_chars),
                                           "Upper bound on the returned packet; clamped server-side.")}});
    // Only "id" must be present in a citation. The other members may be missing or null, so a fact
    // without a file, line or symbol can still be cited.
    Json citation = object_schema(false,
                                  Json{{"id", type_of("string")},
                                       {"path", nullable("string")},
                                       {"revision", nullable("string")},
                                       {"line", nullable("integer")},
                                       {"symbol", nullable("string")}},
                                  Json::array({"id"}));
    // The required members hold for each status, so an answer without knowledge still carries
    // "packet" and "citations", empty if need be. "packetId" and the two generations may be
    // missing.
    Json output = object_schema(
        false,
        Json{{"status", string_enum({"compiled", "abstained", "unavailable", "disabled"})},
             {"phase", type_of("string")},
             {"packet", type_of("string")},
             {"packetId", with_description(nullable("string"),
                                           "Opaque identity of the exact returned packet. Pass it back to the "
                                           "report tool with citationsUsed.")},
             {"citations", array_of(std::move(citation))},
             {"reason", type_of("string")},
             {"indexGeneration", type_of("integer")},
             {"liveStateGeneration", type_of("integer")}},
        Json::array({"status", "phase", "packet", "citations", "reason"}));
    return definition("ravelthorn_project_context_query", "Project Context query",
                      "Retrieve bounded, evidence-cited project context for the current task phase. Read-only. "
                      "Returns an empty packet rather than failing when nothing durable is known.",
                      std::move(input), std::move(output), true);
}

Json report_tool_schema() {
    Json evidence = object_schema(
        true, Json{{"path", type_of("string")}, {"line", type_of("integer")}, {"commitOrFingerprint", type_of("string")}});
    // Closed like the input around it: the outer object's rule does not reach into nested objects,
    // so each level has to refuse unlisted members itself. Only "claim" is required, and evidence
    // may be left out.
    Json observation = object_schema(
        true,
        Json{{"claim", with_description(type_of("string"), "One durable operational fact.")},
             {"kind", string_enum({"architecture", "constraint", "landmine", "decision", "verification", "environment",
                                   "dependency"})},
             {"negativeKnowledge", type_of("boolean")},
             {"paths", string_array()},
             {"symbols", string_array()},
             {"evidence", array_of(std::move(evidence))},
             {"verificationRecipe", type_of("string")}},
        Json::array({"claim"}));
    // Assembled by hand rather than with array_of because the list also needs an upper bound: 20
    // observations fit the schema, 21 do not.
    Json observations = type_of("array");
    observations["maxItems"] = 20;
    observations["items"] = std::move(observation);
    Json proof = object_schema(true, Json{{"commandOrCheck", type_of("string")},
                                          {"outcome", string_enum({"passed", "failed", "unavailable"})},
                                          {"scope", type_of("string")},
                                          {"evidenceRef", type_of("string")}});
    // Nothing is required at the top level, so a report may carry only observations, only runtime
    // proofs, or just the citations used from an earlier packet.
    Json input = object_schema(
        true,
        Json{{"taskOutcome", string_enum({"completed", "partial", "failed"})},
             {"observations", std::move(observations)},
             {"runtimeProofs", array_of(std::move(proof))},
             {"packetId", with_description(type_of("string"), "Optional: the context packet this report responds to.")},
             {"citationsUsed", with_description(string_array(), "Optional: citation ids from that packet you actually "
                                                                "used. Unknown ids are ignored.")}});
    Json discarded = object_schema(false, Json{{"index", type_of("integer")}, {"reason", type_of("string")}});
    // The two proof lists are optional, while the accepted and discarded lists are required even
    // when empty.
    Json output = object_schema(
        false,
        Json{{"status", string_enum({"accepted", "partially_accepted", "discarded", "disabled", "unavailable"})},
             {"acceptedObservationIds", string_array()},
             {"discarded", array_of(std::move(discarded))},
             {"verifiedProofIds", string_array()},
             {"provisionalProofIds", string_array()}},
        Json::array({"status", "acceptedObservationIds", "discarded"}));
    // The final false marks this tool as not read-only, in contrast to the query tool.
    return definition("ravelthorn_project_context_report", "Project Context report",
                      "Report durable, evidence-backed observations and runtime proofs learned while working on this "
                      "task. Never report task narration, generic programming knowledge, guesses, secrets, or "
                      "already-cited facts.",
                      std::move(input), std::move(output), false);
}

Json tool_schemas() { return Json{{"tools", Json::array({query_tool_schema(), report_tool_schema()})}}; }

}  // namespace ravel::project_context::tools::bridge
