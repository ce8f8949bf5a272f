// Claim conflict resolution: reconciles incoming claims with the stored
// claims of the same subject. Decides only; writes nothing.
#pragma once

#include <string>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context::conflicts {

/// What to write after a resolution.
struct Resolution {
    std::vector<Claim> current;           ///< written as they are, by id
    std::vector<Claim> conflicted;        ///< written as conflicted, by id
    std::vector<std::string> superseded;  ///< ids of stored claims to invalidate
};

/// Type name, NUL, sorted paths joined with ",", NUL, sorted symbols.
std::string conflict_key(Claim const& claim);

/// Groups the incoming claims by subject with the stored claims they touch
/// and settles supersession and conflicts within each group.
Resolution resolve(std::vector<Claim> const& stored, std::vector<Claim> const& incoming);

}  // namespace ravel::project_context::conflicts
