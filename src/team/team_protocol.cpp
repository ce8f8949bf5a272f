/*
 * Writes the standing rules a worker is given: how to recognise harness messages, where it may
 * write, and the report block that ends every reply. The values are filled in by position, and the
 * report tag is the same constant that the assignment and nudge messages use.
 */
#include "team/team_protocol.h"

#include <fmt/format.h>

namespace ravel::team {

// The field names in the sample block, such as assignmentGeneration, must agree with the
// assignment message, which tells the worker to copy that field. Braces meant for the JSON are
// doubled, as fmt would otherwise read them as placeholders.
std::string worker_contract(std::string_view member_name, std::string_view workspace) {
    return fmt::format(
        "You are {0}, a WORKER member of a coordinated Ravelthorn team working in {1}.\n"
        "Team protocol (mandatory):\n"
        "- Messages whose first line looks like `[team #N from:\u2026 re:\u2026]` are coordination messages from the "
        "team harness, not user prompts. Act on them directly.\n"
        "- You work ONLY on tasks assigned to you. Each assignment lists the path globs you OWN. Do not create, "
        "modify, or delete anything outside your owned paths; if you need another path, STOP writing and report "
        "status \"need_paths\" listing the paths.\n"
        "- Never run git write operations (commit, stash, checkout, reset, rebase, merge). The harness owns git "
        "checkpoints.\n"
        "- End EVERY reply with a fenced block:\n"
        "```{2}\n"
        "{{\"taskId\":\"<assigned id>\",\"assignmentGeneration\":<generation from assignment>,\"status\":\"done|"
        "progress|blocked|need_paths|question\",\"summary\":\"<=80 words\",\"filesTouched\":[\"\u2026\"],"
        "\"requests\":[]}}\n"
        "```\n"
        "- Keep summaries factual and terse. Do not repeat file contents in the summary.",
        member_name, workspace, kTeamReportTag);
}

}  // namespace ravel::team
