/*
 * Walks the manifest and looks for each eligible capability first in the project's secrets, then
 * in the environment. The stored secret gives confidence 1.0, the variable 0.85.
 */
#include "preflight/detection.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "preflight/secrets.h"

namespace ravel::preflight::detection {

std::vector<DetectionHit> scan(Manifest const& manifest, std::string_view project_id) {
    std::vector<DetectionHit> hits;
    for (auto const& capability : manifest.capabilities) {
        if (capability.category != Category::PreExistingDetection) continue;
        if (auto present = is_present(project_id, capability.id); present && *present) {
            hits.push_back({capability.id, "secret_store", 1.0, "Already saved for this project"});
            continue;
        }
        for (auto const& name : capability.detection_hints.env_vars) {
            char const* value = std::getenv(name.c_str());
            // Unset, empty and non-UTF-8 values are passed over and the next hinted name is tried.
            if (!value || !*value || !is_valid_utf8(value)) continue;
            // Only the name is shown: for FOO the text is "$FOO is set on your system".
            hits.push_back({capability.id, "env_var", 0.85, fmt::format("${} is set on your system", name)});
            break;
        }
    }
    return hits;
}

}  // namespace ravel::preflight::detection
