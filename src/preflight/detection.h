// Detection of capabilities already present: a secret stored for the project
// and capability, or a hinted environment variable of the program's own
// environment. Only "pre_existing_detection" capabilities are scanned;
// nothing is written and no value is read beyond its presence.
#pragma once

#include <string_view>
#include <vector>

#include "preflight/capability_status.h"
#include "preflight/manifest.h"

namespace ravel::preflight::detection {

/// At most one hit per capability, in manifest order. Never fails: an
/// unreadable secrets file only leaves the environment to look at.
std::vector<DetectionHit> scan(Manifest const& manifest, std::string_view project_id);

}  // namespace ravel::preflight::detection
