// The fidelity check of a harvested note: the fact-like tokens of its body
// (paths, snake_case and CamelCase identifiers, dotted names) are looked up
// in the commit's changed paths and changed lines; those not found are flagged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel::recall {
struct CommitInfo;
}

namespace ravel::recall::harvester {

/// The outcome of one check; tokens are lowered (ASCII) and listed once.
struct FidelityReport {
    std::vector<std::string> flagged_tokens;
    std::vector<std::string> verified_tokens;
    bool is_flagged = false;
};

/// The fact-like tokens of a body, in order of first appearance; fenced code
/// is left out.
std::vector<std::string> extract_tokens(std::string_view body);
FidelityReport check(std::string_view body, CommitInfo const& commit);

}  // namespace ravel::recall::harvester
