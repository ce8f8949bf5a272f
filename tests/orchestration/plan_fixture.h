// The version-2 definition the plan tests start from: a planner feeding a
// writer through a typed port, a second writer whose scope overlaps the first
// (so the two are serialised), a review gate and a command gate attesting one
// writer each, and an approval gate before a merge.
#pragma once

#include "json/json.h"

namespace ravel::test {

// Parses the text anew on each call, so a caller may change its copy freely. Some values are
// deliberately untidy: spaces around the instructions and effort, a blank acceptance criterion, a
// fractional token estimate of 900.5, and `./docs//api`, which meets the `docs/api` of `build`
// only once the path is normalised. No edge joins `build` and `docs`, so only their write scopes
// relate them. The seven nodes stay within `maxSteps` of 10, and their input estimates add up to
// 10500 of the 100000 allowed. The fuzz test queries the nodes `build` and `review` by id, so
// those names must stay.
inline Json plan_fixture_definition() {
    return Json::parse(R"({
      "id": "def-release",
      "version": 3,
      "policy": {"maxConcurrency": 2, "allowedAgents": ["claude_code", "opencode", "codex"],
                 "defaultRetry": {"maxAttempts": 2}},
      "budget": {"maxSteps": 10, "maxInputTokens": 100000, "maxDurationMs": 36000000},
      "nodes": [
        {"id": "plan", "kind": "agent_task", "title": "Plan the change",
         "instructions": "  Write the plan.  ", "acceptanceCriteria": [" covers parsing ", "  "],
         "outputs": [{"name": "spec", "type": "text"}],
         "workspace": {"access": "read_only", "isolation": "worktree"},
         "executor": {"agent": "auto"},
         "estimate": {"inputTokens": 1000, "outputTokens": 200, "durationMs": 60000}},
        {"id": "build", "kind": "agent_task", "title": "Build it", "instructions": "Implement the plan.",
         "inputs": [{"name": "spec", "type": "text"}],
         "workspace": {"access": "write", "isolation": "worktree", "writeScope": ["src", "docs/api"]},
         "executor": {"agent": "codex", "modelTier": "premium", "effort": " high "},
         "retry": {"maxAttempts": 3},
         "estimate": {"inputTokens": 4000, "outputTokens": 1500, "durationMs": 300000}},
        {"id": "docs", "kind": "agent_task", "title": "Document it", "instructions": "Update the API docs.",
         "workspace": {"access": "write", "isolation": "worktree", "writeScope": ["./docs//api"]},
         "executor": {"agent": "claude_code", "modelId": "claude-model", "requiredCapabilities": ["subagents"]},
         "metadata": {"owner": "docs"},
         "estimate": {"inputTokens": 2500, "outputTokens": 900.5, "durationMs": 120000}},
        {"id": "review", "kind": "review_gate", "title": "Review the build", "instructions": "Review it.",
         "workspace": {"access": "read_only", "isolation": "worktree"},
         "executor": {"agent": "claude_code", "permissionProfile": "supervised"},
         "estimate": {"inputTokens": 3000, "outputTokens": 400, "durationMs": 90000}},
        {"id": "check", "kind": "command_gate", "title": "Run the tests", "command": "make test",
         "workspace": {"access": "read_only", "isolation": "worktree", "writeScope": []},
         "timeoutMs": 600000, "failurePolicy": "continue",
         "estimate": {"durationMs": 120000}},
        {"id": "approve", "kind": "approval_gate", "title": "Approve the release", "approvalPrompt": "Ship it?",
         "estimate": {"durationMs": 0}},
        {"id": "ship", "kind": "merge", "title": "Merge", "estimate": {"durationMs": 1000}}
      ],
      "edges": [
        {"id": "e1", "from": "plan", "to": "build", "output": "spec", "input": "spec"},
        {"id": "e2", "from": "build", "to": "review"},
        {"id": "e3", "from": "docs", "to": "check"},
        {"id": "e4", "from": "plan", "to": "approve"},
        {"id": "e5", "from": "approve", "to": "ship"}
      ]
    })");
}

}  // namespace ravel::test
