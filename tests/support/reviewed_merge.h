// The arguments of a guarded merge made as its preview showed it, for the
// black-box tests that merge through the harness.
#pragma once

#include <string>

#include "json/json.h"

namespace ravel::test {

/// merge_branch_guarded's arguments for merging source into the checkout at
/// path as preview (merge_branch_preview's "ok" answer) showed it.
inline Json reviewed_merge_args(Json const& preview, std::string const& path, std::string const& source,
                                Json message = nullptr) {
    return {{"projectPath", path},
            {"source", source},
            {"expectedTarget", preview["targetBranch"]},
            {"expectedSourceSha", preview["sourceSha"]},
            {"expectedTargetSha", preview["targetSha"]},
            {"message", std::move(message)}};
}

}  // namespace ravel::test
