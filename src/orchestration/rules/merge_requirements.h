// What the merge fence proves before a version-2 writer's branch may enter
// its target: the writer's frozen scope, its pre-merge gates and the later
// approval gates it reaches, each with a passing durable verdict for exactly
// this merge, and the policy merge approval when the run asks for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// The merge a fence is about to carry out or finalize.
struct WriterMergeTuple {
    std::string_view writer_id;
    std::int64_t writer_attempt = 0;
    std::string_view source_sha;
    std::string_view target_sha;
    std::string_view target_branch;
};

/// The writer's frozen write scope (sorted, each entry once; none for a
/// legacy plan or a broad writer) when every requirement holds.
Result<std::optional<std::vector<std::string>>> validate_v2_merge_requirements_tx(OrchestrationTx& tx,
                                                                                  OrchestrationRun const& run,
                                                                                  WriterMergeTuple const& merge);

}  // namespace ravel::orchestration
