// The fake `codex` CLI: its probe answers and the Codex app-server steps of
// the scenario engine (scenario_engine.h describes the file format and the
// engine's own steps).
//
// Probe runs answer from the environment:
//   codex --version        FAKE_CODEX_VERSION_STDOUT (default "codex-cli 0.169.0"),
//                          FAKE_CODEX_VERSION_EXIT (default 0)
//   codex login status     FAKE_CODEX_LOGIN_EXIT (default 0), FAKE_CODEX_LOGIN_HANG "1"
//                          sleeps forever
//
// Every other argv is an app-server session speaking JSON-RPC lines without
// a "jsonrpc" member. The scenario $FAKE_CODEX_SCENARIO plays; without one
// every request is answered automatically and stdin is read to its end.
// Requests are answered automatically unless a step turns a method off:
//   initialize             {"userAgent": "fake-codex"}
//   model/list             two models, the second the default
//   config/read            {"config": {"model_context_window": 272000}}, plus
//                          "service_tier" when the variable service_tier is set
//                          ({"set": {"service_tier": "fast"}})
//   thread/start           {"thread": {"id": "thr_fake_N"}}, then the
//                          notification thread/started; sets ${thread_id}
//   thread/resume          {"thread": {"id": the requested threadId}}
//   turn/start             {"turnId": "turn_N"}, then turn/started, one
//                          item/agentMessage/delta with ${turn_text} (default
//                          "Hello from fake codex.") and turn/completed
//   anything else          {} (turn/interrupt, thread/settings/update, ...)
// Steps of this dialect:
//   {"auto": {"method": "m", "result": {...}}}    answers m with the result
//   {"auto": {"method": "m", "error": {"code": -32601, "message": "..."}}}
//   {"auto": {"method": "m", "mode": "never"}}    leaves m unanswered
//   {"auto": {"method": "m", "mode": "off"}}      queues m for expects
//   {"auto": {"method": "m", "delay_ms": 6000}}   answers m late (on its own thread)
//   {"set": {"name": "value"}}                    sets variables (e.g. turn_text)
//   {"expect": "request", "method": "m", "match": {...}, "save_as": "r",
//    "result": {...} | "error": {...} | "no_reply": true}
//       waits for a request of method m whose params hold the match (requests
//       of m are queued, not answered, until the last such step has claimed
//       its own); answers it (default {}); sets ${r.id} and ${r.params}
//   {"server_request": {"id": 7, "method": "m", "params": {...}}, "save_as": "a"}
//       sends a request of the app-server and waits for its answer; sets
//       ${a} (the whole answer line) and records it
//
// ${thread_id} is the last thread started or resumed; ${turn_id} the last
// turn. Any notification of the app-server is sent with the engine's "emit"
// step, e.g. {"emit": {"method": "item/started", "params": {"threadId":
// "${thread_id}", "turnId": "${turn_id}", "item": {...}}}}.
//
// Recipes: a CLI that ignores the handshake: {"auto": {"method":
// "initialize", "mode": "never"}}; a resume that fails: {"auto": {"method":
// "thread/resume", "error": {"code": -32600, "message": "no rollout"}}}; one
// that returns another thread: {"auto": {"method": "thread/resume",
// "result": {"thread": {"id": "thr_other"}}}}; an exit in the middle of a
// turn: {"expect": "request", "method": "turn/start", "result": {"turnId":
// "t1"}}, then {"emit": ...turn/started...}, then {"exit": 3}. The start
// record holds the argv and the whole environment the fake was given.
#pragma once

namespace ravel::fake_cli {

/// The whole fake CLI; main() calls it.
int run_fake_codex(int argc, char** argv);

}  // namespace ravel::fake_cli
