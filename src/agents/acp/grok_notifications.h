// The rules behind the Grok CLI's child-agent notifications (spawned,
// progress, finished): which open sub-agent call a child belongs to, and how
// its status, last tool and output read. The mapping itself is
// AcpEventMapper::map_grok_session_notification.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/acp/tool_calls.h"
#include "json/json_fwd.h"

namespace ravel::agents::acp {

/// A Grok child's identifiers as the notification payload gives them.
struct GrokChildIds {
    std::optional<std::string> subagent_id;
    std::optional<std::string> child_session_id;
};

/// The payload's "subagent_id"/"subagentId" and "child_session_id"/
/// "childSessionId", each only when a non-empty string.
GrokChildIds grok_child_ids(Json const& payload);

/// The identifiers in that order, unset ones and a child session id equal to
/// the subagent id left out.
std::vector<std::string> unique_nonempty_ids(GrokChildIds const& ids);

/// The tool call linked to the child (by its subagent id first, then its
/// child session id); none when nothing is linked.
std::optional<std::string> find_grok_tool_call(SubagentRegistry const& registry, GrokChildIds const& ids);

/// The open, unbound call a newly spawned child belongs to: the only
/// candidate, else the best match by prompt id (8), description (4) and type
/// (2), ties to the earliest registered; none without a match.
std::optional<std::string> select_pending_grok_call(std::map<std::string, SubagentCall> const& calls,
                                                    std::optional<std::string> const& parent_prompt_id,
                                                    std::optional<std::string> const& description,
                                                    std::optional<std::string> const& subagent_type);

/// The common name of the last usable entry of the payload's tools used.
std::optional<std::string> last_grok_tool_used(Json const& payload);

/// The finished child's output: a string as it is, another non-null value as
/// compact JSON, else a sentence naming the status word.
std::string grok_lifecycle_output(Json const& payload, std::string const& status_word);

/// "done", "interrupted" or "error" for a Grok child's status.
std::string normalize_grok_subagent_status(std::string const& status);

}  // namespace ravel::agents::acp
