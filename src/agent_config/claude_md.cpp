#include "agent_config/claude_md.h"

namespace ravel::agent_config {

std::string generate_claude_md(ProjectAnalysis const& a) {
    std::string out = "# CLAUDE.md — " + a.name + "\n\n## What This Is\n";
    if (a.description && !a.description->empty())
        out += *a.description + "\n";
    else
        out += "A " + (a.framework ? *a.framework : a.language) + " project.\n";
    out += "\n## Stack\n";
    if (a.framework) out += "- **Framework:** " + *a.framework + "\n";
    out += "- **Language:** " + a.language + "\n";
    if (a.package_manager) out += "- **Package Manager:** " + *a.package_manager + "\n";
    if (!a.scripts.empty()) {
        out += "\n## Commands\n";
        std::string const runner = a.package_manager.value_or("npm");
        for (auto const& [name, command] : a.scripts)
            out += "- `" + runner + " run " + name + "` — " + command + "\n";
    }
    return out;
}

}  // namespace ravel::agent_config
