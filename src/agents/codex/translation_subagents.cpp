// Sub-agent activity items: a child agent's start, interaction and
// interruption as sub-agent lifecycle events keyed by its thread id.
#include "agents/codex/json_members.h"
#include "agents/codex/translation.h"

namespace ravel::agents::codex {

// Needs a thread id and a kind; without either there are no events. A kind that is no string
// becomes empty and so matches no branch, as does an unknown kind.
std::vector<NormalizedEvent> Translator::on_sub_agent_activity(Json const& item) const {
    auto thread = string_member(item, "agentThreadId");
    if (!thread) return {};
    std::string const path = string_member(item, "agentPath").value_or("agent");
    Json const* kind_member = member(item, "kind");
    if (!kind_member) return {};
    std::string const kind = kind_member->is_string() ? kind_member->get<std::string>() : std::string();

    std::vector<NormalizedEvent> out;
    if (kind == "started" || kind == "interacted") {
        auto known = thread_state_->child_agent(*thread);
        // A start is announced for a child that is unknown, has ended or comes with a different
        // path. The look-up precedes the registration because it needs the earlier record:
        // "started" followed by "interacted" on the same path gives one start, then just progress.
        bool const announce = !(known && !known->terminal_status && known->owner == path);
        thread_state_->register_child_agent(*thread, path);
        if (announce) out.push_back(child_started_event(*thread, path));
        if (kind == "interacted") {
            event::SubAgentProgress progress;
            progress.tool_use_id = *thread;
            progress.tool_count = 0;
            progress.token_count = 0;
            progress.current_activity = "Interacting with parent agent";
            out.push_back(event(std::move(progress)));
        }
        return out;
    }
    if (kind == "interrupted") {
        // An interruption can be the first news of a child; it is registered so there is a record
        // to mark, but no start event is sent. A known child keeps its recorded path.
        if (!thread_state_->child_agent(*thread)) thread_state_->register_child_agent(*thread, path);
        if (thread_state_->mark_child_terminal(*thread, "interrupted")) {
            event::SubAgentComplete complete;
            complete.tool_use_id = *thread;
            complete.tool_count = 0;
            complete.token_count = 0;
            complete.status = "interrupted";
            out.push_back(event(std::move(complete)));
        }
    }
    return out;
}

}  // namespace ravel::agents::codex
