// The quality gates the Loop feature may run in a project: commands suggested
// from the project's top-level manifests, lock files and scripts. Nothing is
// run or written. A manifest is read only as a regular file of at most
// 1 MiB; another counts as unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::run_modes {

/// One suggested gate.
struct LoopQualityGateSuggestion {
    std::string id;
    std::string label;
    std::string command;
    bool required = true;
    std::uint64_t timeout_ms = 0;
    std::string reason;
};

/// The gates of the project folder, in detection order, no command twice;
/// empty when the path is not a folder.
std::vector<LoopQualityGateSuggestion> detect_loop_quality_gates(std::string_view project_path);

}  // namespace ravel::run_modes

namespace ravel::json {
template <>
struct RecordSpec<run_modes::LoopQualityGateSuggestion> {
    static constexpr std::string_view name = "LoopQualityGateSuggestion";
    static constexpr FieldSpec fields[] = {
        required<&run_modes::LoopQualityGateSuggestion::id>("id"),
        required<&run_modes::LoopQualityGateSuggestion::label>("label"),
        required<&run_modes::LoopQualityGateSuggestion::command>("command"),
        required<&run_modes::LoopQualityGateSuggestion::required>("required"),
        required<&run_modes::LoopQualityGateSuggestion::timeout_ms>("timeoutMs"),
        required<&run_modes::LoopQualityGateSuggestion::reason>("reason"),
    };
};
}  // namespace ravel::json
