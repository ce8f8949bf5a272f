/*
 * Translates normalized agent events into the turn events of a session and follows verification
 * commands from start to result. note_turn_event_with_scope dispatches on the payload: a tool
 * start records paths and may remember a pending verification, and the matching result takes that
 * entry, records pass or fail and may schedule a checkout capture. The two halves meet through the
 * tool call id and the workspace epoch seen at the start. The end of a turn or of the process
 * drops what is still pending for the session.
 */
#include "project_context/turn_events.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "core/text.h"
#include "json/json.h"
#include "json/members.h"
#include "project_context/task_input.h"
#include "project_context/tools/internal_tools.h"
#include "project_context/verification_capture.h"
#include "project_context/verification_command.h"
#include "project_context/verification_evidence.h"
#include "settings/project_context_hook.h"

namespace ravel::project_context {

namespace pc = project_context;

namespace {

// Tools that cannot change a checkout, so a pending capture survives them.
bool is_read_only_for_verification(std::string_view tool) {
    // Names are matched exactly, and an unlisted tool is taken as able to change files. The array
    // size must equal the number of names: a spare slot would hold an empty view and match an
    // empty tool name.
    static constexpr std::array<std::string_view, 9> kReadOnly = {
        "Read", "Glob", "Grep", "WebFetch", "WebSearch", "NotebookRead", "ExitPlanMode", "EnterPlanMode",
        "AskUserQuestion",
    };
    return std::find(kReadOnly.begin(), kReadOnly.end(), tool) != kReadOnly.end();
}

// The field of the input, else the same field of its "rawInput".
std::optional<std::string> input_or_raw_field(Json const& input, char const* key) {
    // A direct member wins over the nested one. {"rawInput": {"command": "make test"}} gives "make
    // test" only when the input has no readable "command" of its own.
    if (auto value = json::text_member(input, key)) return value;
    if (!input.is_object()) return std::nullopt;
    auto raw = input.find("rawInput");
    if (raw == input.end()) return std::nullopt;
    return json::text_member(*raw, key);
}

std::vector<std::string> input_paths(Json const& input) {
    std::vector<std::string> paths;
    // The order matters, because callers treat the first path as the main one: the direct members
    // come before the entries of "locations".
    for (char const* key : {"file_path", "path", "notebook_path"})
        if (auto value = json::text_member(input, key)) tool_input_paths(paths, *value);
    if (input.is_object())
        if (auto locations = input.find("locations"); locations != input.end() && locations->is_array())
            for (auto const& location : *locations)
                if (auto value = json::text_member(location, "path")) tool_input_paths(paths, *value);
    return paths;
}

// The command's working directory below the workspace, "/"-joined ("." for
// the root); none when it leaves the workspace.
std::optional<std::string> verification_working_directory(std::optional<std::string> const& cwd,
                                                          std::string const& workspace_path) {
    std::string const text = cwd ? std::string(trim(*cwd)) : std::string();
    // A missing or blank directory stands for the workspace root.
    if (text.empty()) return ".";
    std::filesystem::path path(text);
    if (path.is_absolute()) {
        std::filesystem::path const workspace(workspace_path);
        // An absolute directory can only be placed relative to a known absolute workspace, so
        // there is no answer without one.
        if (workspace_path.empty() || !workspace.is_absolute()) return std::nullopt;
        auto wi = workspace.begin();
        auto pi = path.begin();
        for (; wi != workspace.end(); ++wi) {
            if (wi->empty()) continue;  // a trailing separator of the workspace
            // Compares whole components, not characters: with the workspace "/w/app", "/w/app/src"
            // is inside and leaves "src", while "/w/app2" fails at "app2".
            if (pi == path.end() || *pi != *wi) return std::nullopt;
            ++pi;
        }
        std::filesystem::path below;
        for (; pi != path.end(); ++pi) below /= *pi;
        path = below;
    }
    std::vector<std::string> parts;
    for (auto const& component : path) {
        std::string const name = component.string();
        if (name.empty() || name == ".") continue;
        // A ".." is refused wherever it stands, even in "a/../b", which would stay inside. The
        // comparison above does not resolve it either, so "/w/app/../x" arrives here as "../x" and
        // is refused.
        if (name == ".." || name == "/" || component.has_root_name()) return std::nullopt;
        parts.push_back(name);
    }
    // The directory was the workspace itself, or consisted only of "." components. By contrast
    // "./build//out/" gives "build/out".
    if (parts.empty()) return ".";
    return join(parts, "/");
}

bool reason_says_interrupted(std::optional<std::string> const& reason) {
    if (!reason) return false;
    // Fragments are searched in lower case, so "Cancelled", "user_interrupt" and "aborted" all
    // count. No reason at all does not.
    std::string const lower = to_lower_ascii(*reason);
    return lower.find("interrupt") != std::string::npos || lower.find("cancel") != std::string::npos ||
           lower.find("abort") != std::string::npos;
}

// Records one turn event and counts it.
struct TurnEventSink {
    // The sink holds references only, so the runtime and the session id must outlive it.
    pc::SessionRuntime& runtime;
    std::string const& session_id;
    std::size_t recorded = 0;

    void note(std::string_view kind, std::vector<std::string> values = {},
              std::optional<std::string> value = std::nullopt) {
        // Only events the runtime accepts are counted; the total becomes the return value of
        // note_turn_event_with_scope.
        if (runtime.note_session_turn_event(session_id, kind, values, value)) ++recorded;
    }
};

void forget_call_evidence(pc::SessionRuntime& runtime, std::string const& session_id,
                          std::string const& tool_call_id) {
    // The runtime may have no capture store, in which case there is nothing to forget.
    if (auto* captures = runtime.verification_captures())
        captures->forget_verification_evidence(session_id, tool_call_id);
}

// Both stores are emptied together: commands still waiting for a result, and evidence already
// gathered for the session. A result that arrives later finds no pending entry and records
// nothing.
void end_of_turn(pc::SessionRuntime& runtime, PendingVerifications& pending, std::string const& session_id) {
    pending.forget_session(session_id);
    runtime.clear_verification_evidence(session_id);
}

void tool_started(pc::SessionRuntime& runtime, PendingVerifications& pending, TurnEventSink& sink,
                  agents::event::ToolUseStart const& start, std::string const& session_id,
                  std::optional<pc::ProjectDescriptor> const& descriptor) {
    // A tool that may change the checkout voids the captures still settling.
    if (!pc::tools::is_internal_tool(start.tool_name) && !is_read_only_for_verification(start.tool_name)) {
        if (auto* captures = runtime.verification_captures()) {
            // With a known workspace only its captures are voided. Without one the change could
            // fall in any workspace, so all of them go.
            if (descriptor) captures->cancel_verification_captures_in_workspace(descriptor->workspace_key);
            else captures->cancel_all_verification_captures();
        }
    }
    // Runs before the early returns below, so a call id used again cannot match the entry or
    // evidence of an earlier call, even if this start remembers nothing.
    pending.forget(session_id, start.tool_use_id);
    forget_call_evidence(runtime, session_id, start.tool_use_id);

    Json const& input = start.tool_input;
    std::string const& tool = start.tool_name;
    std::vector<std::string> const paths = input_paths(input);
    if (!paths.empty()) {
        // Other tools may name paths too, but these are not recorded here, because a search path
        // does not show that a file was read or changed.
        if (tool == "Read" || tool == "NotebookRead") sink.note("read", paths);
        else if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") sink.note("edit", paths);
        else if (tool == "Write") sink.note("write", paths);
    }
    if (tool == "Write" && !paths.empty())
        if (auto content = json::text_member(input, "content"))
            sink.note("fingerprint", {paths.front(), pc::fingerprint::text_hash(*content)});
    // Plan text is scanned for paths it mentions, and a plan without any records no event.
    if (tool == "EnterPlanMode" || tool == "ExitPlanMode")
        if (auto plan = json::text_member(input, "plan"))
            if (auto mentioned = pc::extract_task_input(*plan).paths; !mentioned.empty())
                sink.note("plan", std::move(mentioned));

    // From here on only verification commands matter, and they need a project to be bound to. The
    // path events above are recorded even without one.
    if (!descriptor) return;
    auto command_text = input_or_raw_field(input, "command");
    if (!command_text) return;
    auto command = pc::verification_command(*command_text);
    if (!command) return;
    auto working_directory = verification_working_directory(input_or_raw_field(input, "cwd"),
                                                            descriptor->workspace_path);
    // A command run outside the workspace says nothing about this checkout, so it is not
    // remembered.
    if (!working_directory) return;
    auto epoch = runtime.workspace_change_epoch(descriptor->workspace_key);
    // 0 marks an unknown or unreliable epoch. Tracked epochs start at 1, and tool_finished starts
    // no capture for 0, though it still records the outcome.
    std::uint64_t const seen_epoch = epoch && epoch->reliable ? epoch->epoch : 0;
    // With a blank id the later result could not be matched to this start.
    if (trim(start.tool_use_id).empty()) return;
    pending.remember(PendingVerification{session_id, start.tool_use_id, command->kind, command->command_hash,
                                         descriptor->project_key, descriptor->workspace_key, *working_directory,
                                         seen_epoch, command->scoped});
}

void tool_finished(std::shared_ptr<ProjectContextHook> const& manager, pc::SessionRuntime& runtime,
                   PendingVerifications& pending, TurnEventSink& sink, agents::event::ToolResult const& result,
                   std::string const& session_id, std::optional<pc::ProjectDescriptor> const& descriptor,
                   TaskPool* pool, std::chrono::milliseconds capture_limit) {
    auto entry = pending.take(session_id, result.tool_use_id);
    // No entry means the call was not a remembered verification, so no events are noted and
    // evidence kept under its id is dropped.
    if (!entry) {
        forget_call_evidence(runtime, session_id, result.tool_use_id);
        return;
    }
    std::string const outcome = result.is_error ? "fail" : "pass";
    // A capture needs the project and workspace of the start, a task pool and a reliable starting
    // epoch. If one is missing only the capture is skipped; the events below are noted regardless.
    if (descriptor && pool && descriptor->project_key == entry->project_key &&
        descriptor->workspace_key == entry->workspace_key && entry->epoch != 0) {
        auto current = runtime.workspace_change_epoch(entry->workspace_key);
        auto* captures = runtime.verification_captures();
        // Equal reliable epochs mean that no change was counted while the command ran. If it
        // started at epoch 5 and an edit raised the count to 6, the result no longer belongs to
        // one known state and no capture begins.
        if (current && current->reliable && current->epoch == entry->epoch && captures) {
            // Beginning a capture may yield none, and then nothing is scheduled.
            if (auto capture = captures->begin_verification_capture(session_id, result.tool_use_id,
                                                                    entry->workspace_key))
                schedule_verification_checkout_capture(*pool, manager, std::move(*capture), *descriptor, *entry,
                                                       result.is_error, capture_limit);
        }
    }
    sink.note("activity", {result.tool_use_id});
    // The command is rebuilt from the remembered fields, so the subject describes what was started
    // and needs nothing from the result event.
    sink.note("verification", {pc::VerificationCommand{entry->command, entry->command_hash, entry->scoped}.display_text()},
              outcome);
}

}  // namespace

void tool_input_paths(std::vector<std::string>& paths, std::string const& candidate) {
    // Paths are compared as trimmed text without being normalized, so "a.txt" and "./a.txt" are
    // both kept.
    std::string path(trim(candidate));
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.push_back(std::move(path));
}

std::size_t note_turn_event_with_scope(std::shared_ptr<ProjectContextHook> const& manager,
                                       PendingVerifications& pending, agents::NormalizedEvent const& event,
                                       std::optional<pc::ProjectDescriptor> const& descriptor, TaskPool* pool,
                                       std::chrono::milliseconds capture_limit) {
    pc::SessionRuntime* runtime = manager ? manager->session_runtime() : nullptr;
    // Without a manager or a session runtime the event is ignored and counts as zero recorded
    // events.
    if (!runtime) return 0;
    std::string const& session_id = event.session_id;
    TurnEventSink sink{*runtime, session_id};
    if (auto const* start = std::get_if<agents::event::ToolUseStart>(&event.payload)) {
        tool_started(*runtime, pending, sink, *start, session_id, descriptor);
    } else if (auto const* result = std::get_if<agents::event::ToolResult>(&event.payload)) {
        tool_finished(manager, *runtime, pending, sink, *result, session_id, descriptor, pool, capture_limit);
    } else if (auto const* turn = std::get_if<agents::event::TurnComplete>(&event.payload)) {
        // Either reason is enough: an ordinary stop reason with a terminal reason such as
        // "aborted" still ends the turn as interrupted.
        bool const interrupted =
            reason_says_interrupted(turn->stop_reason) || reason_says_interrupted(turn->terminal_reason);
        sink.note(interrupted ? "turn_interrupted" : "turn_complete");
        end_of_turn(*runtime, pending, session_id);
    } else if (auto const* interrupt = std::get_if<agents::event::InterruptResult>(&event.payload)) {
        // An interrupt that failed leaves the turn running, so its pending verifications must
        // stay.
        if (interrupt->success) {
            sink.note("turn_interrupted");
            end_of_turn(*runtime, pending, session_id);
        }
    } else if (std::holds_alternative<agents::event::ProcessExited>(event.payload)) {
        // A process exit clears the pending state without noting a turn event, so this branch
        // returns 0.
        end_of_turn(*runtime, pending, session_id);
    }
    return sink.recorded;
}

}  // namespace ravel::project_context
