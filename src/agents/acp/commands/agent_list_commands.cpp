/*
 * Answers list_agents by walking the ids of the shared registry and building one JSON object from
 * what each adapter reports about its capabilities, binary and version.
 */
#include "agents/acp/commands/agent_list_commands.h"

#include "shell/command.h"

namespace ravel {

namespace agents {

Json list_agent_descriptors(AdapterRegistry const& registry) {
    Json out = Json::array();
    for (AgentId id : registry.registered_ids()) {
        auto adapter = registry.get(id);
        // An id without an adapter is left out, so the array can be shorter than the id list.
        if (!adapter) continue;
        AgentCapabilitySet const& capabilities = adapter->capabilities();
        Json descriptor = Json::object();
        descriptor["agentId"] = json::write(adapter->agent_id());
        descriptor["displayName"] = capabilities.display_name;
        descriptor["installed"] = adapter->detect_binary().has_value();
        std::optional<std::string> version = adapter->detect_version();
        // A default Json stands for null, so the key is present even when no version was found.
        descriptor["version"] = version ? Json(*version) : Json();
        descriptor["capabilities"] = json::write(capabilities);
        out.push_back(std::move(descriptor));
    }
    return out;
}

}  // namespace agents

void register_agent_list_commands(CommandRegistry& r) {
    add_command(r, "list_agents", CommandMode::Async, args(),
                [] { return agents::list_agent_descriptors(agents::registry::instance()); });
}

}  // namespace ravel
