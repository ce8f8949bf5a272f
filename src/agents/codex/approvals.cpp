/*
 * Handles both directions of a Codex approval and decides which tool calls belong to the program's
 * internal server. An incoming request is classified by its method name, rewritten as a tool name
 * with input for the prompt, and registered in the ThreadState under a fresh approval id. When the
 * decision arrives, that id fetches the pending kind, whose type selects the shape of the result
 * and whose request id addresses the reply. Separately, InternalToolGate is built from a session's
 * configuration and later compares a requested tool with it; both steps use the same URL check.
 */
#include "agents/codex/approvals.h"

#include <charconv>

#include "agents/codex/json_members.h"
#include "agents/session_config.h"
#include "core/random.h"
#include "core/text.h"
#include "project_context/tools/internal_tools.h"

namespace ravel::agents::codex {

namespace {

using Type = ServerRequestKind::Type;

// Compared in two places: with the name of a configured server entry, and with the server a tool
// request names.
constexpr std::string_view kInternalServerName = "ravelthorn_project_context";

// The words for the "item/..." methods, also used as the elicitation action. The return after the
// switch covers a value outside the enum and refuses.
std::string_view item_word(ApprovalDecision d) {
    switch (d) {
        case ApprovalDecision::Accept: return "accept";
        case ApprovalDecision::Decline: return "decline";
        case ApprovalDecision::Cancel: return "cancel";
    }
    return "decline";
}

// The same three decisions in the words that "execCommandApproval" and "applyPatchApproval" use;
// here too a value outside the enum refuses.
std::string_view legacy_word(ApprovalDecision d) {
    switch (d) {
        case ApprovalDecision::Accept: return "approved";
        case ApprovalDecision::Decline: return "denied";
        case ApprovalDecision::Cancel: return "abort";
    }
    return "denied";
}

// "command" of the older method: the string elements of an array joined
// with one space; the empty text for anything else.
std::string joined_command(Json const& params) {
    Json const* command = member(params, "command");
    if (!command || !command->is_array()) return {};
    std::string out;
    bool first = true;
    for (auto const& part : *command) {
        // Skipped elements leave no extra space: ["git", 5, "status"] gives "git status". Nothing
        // is quoted, so ["echo", "a b"] gives "echo a b" and the argument borders are lost; the
        // caller sends the original array beside it as "commandArgv".
        if (!part.is_string()) continue;
        if (!first) out += ' ';
        out += part.get<std::string>();
        first = false;
    }
    return out;
}

// Rebuilds the questions in the form the prompt takes. The result is an array in every case, empty
// when "questions" is missing or not an array, and each question likewise gets an "options" array,
// even an empty one.
Json converted_questions(Json const& params) {
    Json out = Json::array();
    Json const* questions = member(params, "questions");
    if (!questions || !questions->is_array()) return out;
    for (auto const& q : *questions) {
        Json item = Json::object();
        item["id"] = copy_member(q, "id");
        item["header"] = copy_member(q, "header");
        item["question"] = copy_member(q, "question");
        item["multiSelect"] = false;
        item["isOther"] = bool_member(q, "isOther").value_or(false);
        item["isSecret"] = bool_member(q, "isSecret").value_or(false);
        Json options = Json::array();
        if (Json const* list = member(q, "options"); list && list->is_array()) {
            for (auto const& o : *list) {
                std::string label = string_member(o, "label").value_or("");
                Json option = Json::object();
                option["label"] = label;
                // The label serves as the value too, so two options with the same label cannot be
                // told apart by their value.
                option["value"] = label;
                option["description"] = string_member(o, "description").value_or("");
                options.push_back(std::move(option));
            }
        }
        item["options"] = std::move(options);
        out.push_back(std::move(item));
    }
    return out;
}

// A port text that is its number's own decimal form, 1..65535.
bool canonical_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the parse to end at the last character refuses "80a"; empty text and numbers too
    // large for unsigned fail through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
    // Writing the number back refuses other spellings of it: "080" parses as 80, but "80" differs
    // from "080".
    return std::to_string(value) == text;
}

bool capability_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Gives none for a missing text as well as a blank one, so callers can fall through to another key
// with a single test.
std::optional<std::string> trimmed_non_blank(Json const& value, std::string_view key) {
    auto text = string_member(value, key);
    if (!text) return std::nullopt;
    std::string_view t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

Json ApprovalRequest::to_json() const {
    Json out = Json::object();
    out["requestId"] = request_id;
    out["wexelSessionId"] = session_id;
    out["toolName"] = tool_name;
    out["toolInput"] = tool_input;
    return out;
}

// Each kind has its own result shape. Answer data is used only with Accept; with Decline or Cancel
// it is dropped even if the caller supplied it.
ApprovalResponse build_response(ServerRequestKind const& kind, ApprovalDecision decision, std::optional<Json> answer) {
    bool const accept = decision == ApprovalDecision::Accept;
    Json result = Json::object();
    switch (kind.type) {
        case Type::CommandExecution:
        case Type::FileChange: result["decision"] = item_word(decision); break;
        case Type::LegacyExecCommand:
        case Type::LegacyApplyPatch: result["decision"] = legacy_word(decision); break;
        case Type::McpElicitation:
            result["action"] = item_word(decision);
            // Content is null without an accepted answer; the action word alone then carries the
            // decision.
            result["content"] = accept && answer ? std::move(*answer) : Json();
            break;
        case Type::Permissions:
            // This shape has no decision word: a refusal is an empty permissions object, so
            // Decline and Cancel look the same to the receiver. The scope is sent either way. User
            // input below works alike, with empty answers.
            result["scope"] = "turn";
            result["permissions"] = accept && answer ? std::move(*answer) : Json::object();
            break;
        case Type::ToolUserInput:
            result["answers"] = accept && answer ? std::move(*answer) : Json::object();
            break;
    }
    return ApprovalResponse{kind.request_id, std::move(result)};
}

std::optional<ApprovalResponse> build_response_for(ThreadState& state, std::string const& approval_id,
                                                   ApprovalDecision decision, std::optional<Json> answer) {
    // The kind recorded by classify_server_request supplies both the result shape and the JSON-RPC
    // id, so the caller needs to know nothing but the approval id.
    auto kind = state.take_server_request(approval_id);
    if (!kind) return std::nullopt;
    return build_response(*kind, decision, std::move(answer));
}

std::optional<ApprovalRequest> classify_server_request(ThreadState& state, std::string const& session_id,
                                                       jsonrpc::Id const& request_id, std::string const& method,
                                                       Json const& params) {
    std::string const item_id = string_member(params, "itemId").value_or("");
    std::string const thread_id = string_member(params, "threadId").value_or("");
    // The prompt and the pending entry share this id, while the agent's own request id stays
    // inside the kind until the reply is built.
    std::string const approval_id = uuid_v4();
    // Starts as a command approval, which is why the first branch sets no type; every other
    // accepted method must set its own, or its answer would take the wrong shape.
    ServerRequestKind kind{Type::CommandExecution, request_id, item_id};
    std::string tool;
    Json input = Json::object();
    if (method == "item/commandExecution/requestApproval") {
        tool = "Bash";
        input["command"] = copy_member(params, "command");
        input["cwd"] = copy_member(params, "cwd");
        input["reason"] = copy_member(params, "reason");
    } else if (method == "item/fileChange/requestApproval") {
        kind.type = Type::FileChange;
        tool = "Edit";
        input["path"] = copy_member(params, "path");
        input["diff"] = copy_member(params, "diff");
        input["grantRoot"] = copy_member(params, "grantRoot");
        // The paths are looked up by thread and item, not read from this request. Just one of the
        // two fields below is non-null: the paths found, or the reason they could not be matched.
        auto paths = state.take_file_change_approval_paths(thread_id, item_id);
        if (paths) {
            input["verifiedPaths"] = *paths;
            input["pathCorrelationError"] = nullptr;
        } else {
            input["verifiedPaths"] = nullptr;
            input["pathCorrelationError"] = paths.error();
        }
    } else if (method == "item/permissions/requestApproval") {
        kind.type = Type::Permissions;
        tool = "PermissionRequest";
        input["permissions"] = copy_member(params, "permissions");
    } else if (method == "item/tool/requestUserInput") {
        kind.type = Type::ToolUserInput;
        tool = "AskUserQuestion";
        input["questions"] = converted_questions(params);
        input["agentKind"] = "codex";
    } else if (method == "mcpServer/elicitation/request") {
        kind.type = Type::McpElicitation;
        // A server called "docs" gives "mcp__docs__elicitation"; a missing name gives
        // "mcp__?__elicitation".
        tool = "mcp__" + string_member(params, "serverName").value_or("?") + "__elicitation";
        input["mode"] = string_member(params, "mode").value_or("form");
        input["schema"] = copy_member(params, "schema");
    } else if (method == "execCommandApproval") {
        kind.type = Type::LegacyExecCommand;
        // The older methods identify the item by "callId", so the id read from "itemId" above is
        // replaced.
        kind.item_id = string_member(params, "callId").value_or("");
        tool = "Bash";
        input["command"] = joined_command(params);
        input["commandArgv"] = copy_member(params, "command");
        input["cwd"] = copy_member(params, "cwd");
        input["reason"] = copy_member(params, "reason");
    } else if (method == "applyPatchApproval") {
        kind.type = Type::LegacyApplyPatch;
        kind.item_id = string_member(params, "callId").value_or("");
        tool = "Edit";
        input["fileChanges"] = copy_member(params, "fileChanges");
        input["reason"] = copy_member(params, "reason");
        input["grantRoot"] = copy_member(params, "grantRoot");
    } else {
        // Leaves before the registration below, so an unrelated method creates no pending entry. A
        // new method needs a branch above and a matching case in build_response.
        return std::nullopt;
    }
    // Registered before the prompt is returned, so an answer to it can find its entry.
    state.register_server_request(approval_id, std::move(kind));
    return ApprovalRequest{approval_id, session_id, std::move(tool), std::move(input)};
}

std::optional<std::string> validated_internal_server_url(project_context::tools::bridge::InternalMcpServer const& server) {
    if (server.name != kInternalServerName) return std::nullopt;
    std::string_view url = server.url;
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    auto colon = host.rfind(':');
    if (colon != 9 || host.substr(0, 9) != "127.0.0.1") return std::nullopt;
    if (!canonical_port(host.substr(colon + 1))) return std::nullopt;
    constexpr std::string_view prefix = "/pc-mcp/";
    // "<=" demands at least one character after the prefix, so a bare "/pc-mcp/" is refused.
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
    // The permitted characters leave out "/", "?", "#" and "%", so nothing can follow the single
    // segment: no further path, query or escape.
    for (char c : path.substr(prefix.size()))
        if (!capability_char(c)) return std::nullopt;
    return server.url;
}

std::optional<RequestedToolIdentity> RequestedToolIdentity::read(Json const& value) {
    // The keys are read as pairs: once "toolName" is usable, "namespace" is ignored even if
    // "server" is missing. A blank "toolName" falls through to "tool".
    if (auto tool = trimmed_non_blank(value, "toolName"))
        return RequestedToolIdentity{std::move(*tool), trimmed_non_blank(value, "server")};
    if (auto tool = trimmed_non_blank(value, "tool"))
        return RequestedToolIdentity{std::move(*tool), trimmed_non_blank(value, "namespace")};
    return std::nullopt;
}

std::optional<InternalToolGate> InternalToolGate::for_session(SessionConfig const& config) {
    if (config.no_internal_tools) return std::nullopt;
    std::optional<project_context::tools::bridge::InternalMcpServer> server;
    for (auto const& entry : config.internal_mcp_servers) {
        // The first entry that passes the check is taken; entries with another name or a malformed
        // URL are passed over.
        if (validated_internal_server_url(entry)) {
            server = entry;
            break;
        }
    }
    if (!server) return std::nullopt;
    std::string session_id(trim(config.session_id));
    std::string working_dir(trim(config.project_path));
    if (session_id.empty() || working_dir.empty()) return std::nullopt;
    // The effective directory is the project path unless a non-blank workspace path replaces it.
    // The project path is still required, even when a workspace is given.
    std::string effective = working_dir;
    if (config.workspace_path && !trim(*config.workspace_path).empty())
        effective = std::string(trim(*config.workspace_path));
    return InternalToolGate{std::move(session_id), std::move(working_dir), std::move(effective), std::move(*server)};
}

bool InternalToolGate::accepts(std::string const& handler_session_id, RequestedToolIdentity const& identity,
                               bool project_context_enabled) const {
    if (!project_context_enabled) return false;
    if (!project_context::tools::is_internal_tool(identity.tool)) return false;
    // for_session stored the id trimmed, so the handler's id has to equal that trimmed form.
    if (session_id != handler_session_id) return false;
    // The fields are public and a gate can be filled without for_session, so its conditions on the
    // directories and the server are tested again here.
    if (working_dir.empty() || effective_working_dir.empty()) return false;
    if (!validated_internal_server_url(server)) return false;
    // A request that names no server passes on its tool name alone; one that names a server must
    // name the internal one exactly.
    return !identity.server || *identity.server == kInternalServerName;
}

}  // namespace ravel::agents::codex
