// The fake ACP agent (an OpenCode or Grok Build stand-in): the Agent Client
// Protocol steps of the scenario engine (scenario_engine.h describes the
// file format and the engine's own steps).
//
//   fake_acp --version      prints FAKE_ACP_VERSION_STDOUT (default
//                           "fake-acp 1.0.0") and exits FAKE_ACP_VERSION_EXIT
//   fake_acp version --json (the Grok CLI's) prints FAKE_ACP_VERSION_JSON
//                           (default {"currentVersion":"1.0.3"}) and exits
//                           FAKE_ACP_VERSION_EXIT
//   fake_acp models         (OpenCode's) prints FAKE_ACP_MODELS, one
//                           provider/model a line (default
//                           "opencode/fake-model" and "openai/gpt-5"), and
//                           exits FAKE_ACP_MODELS_EXIT
//
// Every other argv is a session speaking JSON-RPC 2.0 lines (every line
// written carries "jsonrpc": "2.0"). At start it records the event
// {"opencode_json": text or null, "path": p}: the opencode.json of the
// "--cwd DIR" argument (else of its working directory) as it found it.
// The scenario $FAKE_ACP_SCENARIO plays;
// without one every request is answered automatically and stdin is read to
// its end. Requests are answered automatically unless a step turns a method
// off:
//   initialize       {"protocolVersion": 1, "agentCapabilities": ${capabilities}}
//                    (default {"loadSession": false}; FAKE_ACP_CAPABILITIES or
//                    the "capabilities" step change it), with "_meta" when
//                    FAKE_ACP_INIT_META or the "init_meta" step gives one
//                    (the Grok CLI's models: {"modelState": {...}})
//   session/new      {"sessionId": "ses_fake_N"}; sets ${acp_session_id}
//   session/load     {} for the requested sessionId; sets ${acp_session_id}
//   session/prompt   one agent_message_chunk update with ${turn_text}
//                    (default "Hello from fake acp."), then
//                    {"stopReason": ${stop_reason}} (default "end_turn")
//   anything else    {}
// A "session/cancel" notification answers a held prompt (mode "hold") with
// {"stopReason": "cancelled"}.
// Steps of this dialect:
//   {"auto": {"method": "m", "result": {...}}}    answers m with the result
//   {"auto": {"method": "m", "error": {"code": -32000, "message": "boom"}}}
//   {"auto": {"method": "m", "mode": "never"}}    leaves m unanswered
//   {"auto": {"method": "m", "mode": "off"}}      queues m for expects
//   {"auto": {"method": "m", "mode": "hold"}}     keeps m until "session/cancel"
//   {"auto": {"method": "m", "delay_ms": 500}}    answers m late (on its own thread)
//   {"set": {"name": "value"}}                    sets variables (turn_text, stop_reason)
//   {"capabilities": {...}}                       the agentCapabilities of initialize
//   {"init_meta": {...}}                          the _meta of initialize (a step may
//                                                 run after initialize came: prefer
//                                                 the setting)
//   {"gated_tool": {"toolCallId": "c1", "title": "t", "kind": "execute",
//                   "tool_name": "run_terminal_command", "tool_input": {...},
//                   "output": "text"}, "save_as": "g"}
//       a tool call gated as the Grok CLI gates it: sends "tool_call"
//       (pending), runs each command hook of $GROK_HOME/hooks/gate.json
//       (hooks.PreToolUse[].hooks[]) by /bin/sh in our process group within
//       its "timeout" seconds, with {"hook_event_name": "pre_tool_use",
//       "session_id", "cwd", "tool_name", "tool_input"} on stdin. Exit status
//       2 or a printed {"decision": "deny"} stops the call; anything else
//       (no gate file, no verdict) lets it run. Then "tool_call_update"
//       completed with the output, or failed with "Denied by hook: <reason>";
//       sets ${g} to allow or deny and records {"gate": {"tool_name", "path",
//       "hooks": [{"command", "exit", "stdout", "verdict", "timed_out"}],
//       "ran"}} (or "error" when there is no usable gate file)
//   {"expect": "request", "method": "m", "match": {...}, "save_as": "r",
//    "result": {...} | "error": {...} | "no_reply": true}
//       waits for a request of method m whose params hold the match (requests
//       of m are queued, not answered, until the last such step has claimed
//       its own); answers it (default: the automatic answer); sets ${r.id}
//       and ${r.params}
//   {"reply": "r", "result": {...} | "error": {...}}
//       answers the request saved as r
//   {"update": {...}}          sends "session/update" with {"sessionId":
//                              ${acp_session_id}, "update": the object}
//   {"grok": {...}}            sends the Grok CLI's "_grok/session/notification"
//                              with {"sessionId", "update": the object}
//   {"replay": "turn.jsonl"}   writes a captured transcript of notifications,
//                              one JSON-RPC line each, with every params
//                              "sessionId" made ${acp_session_id} (relative
//                              names: $FAKE_ACP_FIXTURES, then beside the
//                              scenario)
//   {"notify": {"method": "m", "params": {...}}}   sends any notification
//   {"permission": {"toolCall": {...}, "options": ["allow_once", "reject_once"]},
//    "id": 7, "save_as": "a", "no_wait": true}
//       sends "session/request_permission" (options given by kind become
//       {"optionId": "opt-<kind>", "name": <kind>, "kind": <kind>}) and waits
//       for the answer (unless no_wait); sets ${a} and records it
//   {"request": {"id": 8, "method": "fs/read_text_file", "params": {...}},
//    "save_as": "a", "no_wait": true}
//       sends any request of the agent and waits for the answer likewise
//
// A scripted turn: {"expect": "request", "method": "session/prompt",
// "save_as": "p", "no_reply": true}, then the updates (message and thought
// chunks, "tool_call" and "tool_call_update", "plan", "usage_update",
// "current_mode_update"), Grok child-agent notifications and permission
// requests, then {"reply": "p", "result": {"stopReason": "max_tokens"}} for
// the stop reason chosen, or {"exit": 3} to die mid-turn. Every line the
// agent receives is in the stdin record (scenario_engine.h).
#pragma once

namespace ravel::fake_cli {

/// The whole fake ACP agent; main() calls it.
int run_fake_acp(int argc, char** argv);

}  // namespace ravel::fake_cli
