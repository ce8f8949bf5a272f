// The fake `claude` CLI: its probe answers and the Claude Code steps of the
// scenario engine (scenario_engine.h describes the file format and the
// engine's own steps).
//
// Probe runs answer from the environment (P is VERSION, HELP or AUTH):
//   claude --version             (any argv holding "--version")
//   claude --help                (any argv holding "--help")
//   claude auth status [--json]
//   FAKE_CLAUDE_<P>_STDOUT  text written on stdout, then a line feed unless empty
//                           (defaults: "2.1.348 (Claude Code)"; a help text naming
//                           stream-json, --input-format and --output-format;
//                           {"loggedIn":true,"authMethod":"api_key"})
//   FAKE_CLAUDE_<P>_STDERR  text written on stderr (then a line feed)
//   FAKE_CLAUDE_<P>_STDERR_REPEAT  writes the stderr text this many times
//   FAKE_CLAUDE_<P>_EXIT    exit code (default 0)
//   FAKE_CLAUDE_<P>_HANG    "1": sleep forever after writing
//   FAKE_CLAUDE_<P>_SIGNAL  a signal name: end by that signal after writing
//
// Without $FAKE_CLAUDE_SCENARIO or $FAKE_CLAUDE_RECORD, "<argv[0]>.scenario.jsonl"
// and "<argv[0]>.records" stand in for them when they exist (a managed
// session's launcher passes only an allow-listed environment).
//
// Every other argv is a session: the scenario $FAKE_CLAUDE_SCENARIO plays, or,
// without one, control requests are answered with success and every user
// line gets a streamed text turn. Steps of this dialect:
//
//   {"expect": "user", "contains": "text", "save_as": "u1", "timeout_ms": 30000}
//       waits for a {"type":"user"} line (whose content holds the text);
//       sets ${user_text}; with "capture": {"name": "regex"} also sets
//       ${name} to the regex's first group (or whole match) in the text
//   {"expect": "control_request", "subtype": "interrupt", "reply": "success",
//    "response": {...}, "error": "text"}
//       waits for a control request (of the subtype) and answers it: "success"
//       with "response" (or the subtype's canned answer), "error" with the
//       text, "never" not at all; sets ${request_id}
//   {"auto_control": "success" | "error" | "never" | "off", "error": "text"}
//       from now on answers each control request as it arrives, in the same way
//   {"hook": "PreToolUse", "input": {...}, "save_as": "h1",
//    "if_decision": {"allow": [steps], "deny": [steps], "ask": [...], "other": [steps]}}
//       runs the first command of that hook event in the `--settings` document
//       (JSON text or a file) through bash, with the hook input on its stdin
//       (session_id, transcript_path, cwd, permission_mode, hook_event_name and,
//       for PreToolUse, tool_name, tool_input, tool_use_id; for
//       UserPromptSubmit, prompt; "input" members override), within the hook's
//       "timeout" seconds; sets ${h1.decision} (permissionDecision, or "none"
//       when the output is not a JSON decision, "timeout" when it was killed,
//       "missing" when no such hook is configured), ${h1.reason},
//       ${h1.stdout} and ${h1.exit}; then runs the matching branch
//   {"emit_init": {...}}     a system/init line (members override)
//   {"emit_turn": {"text": "...", "model": "..."}}
//       one streamed text turn: stream events, the whole assistant message and
//       a successful result
//   {"serve_turns": {"text": "...", "count": 0}}
//       waits for each user line and answers it with emit_init and emit_turn;
//       count 0 serves until stdin ends
//
// ${session_id} is $FAKE_CLAUDE_SESSION_ID, else the value of --resume, else
// "cli-fake".
#pragma once

namespace ravel::fake_cli {

/// The whole fake CLI; main() calls it.
int run_fake_claude(int argc, char** argv);

}  // namespace ravel::fake_cli
