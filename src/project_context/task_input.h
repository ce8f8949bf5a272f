// What a free text (a prompt, a plan, an agent's query) says about the task:
// its paths, symbols, commands, error lines, environments and word terms,
// and the classification of that task by type, risk, subsystems and the
// evidence it calls for. Table-driven and deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context {

/// The task read from a text; every list keeps first-seen order without
/// repeats.
struct TaskInput {
    std::string text;                        ///< the text as given
    std::vector<std::string> terms;          ///< at most 24 lower-case words
    std::vector<std::string> paths;          ///< at most 24
    std::vector<std::string> symbols;        ///< at most 16 identifiers
    std::vector<std::string> commands;       ///< at most 8, secrets masked
    std::vector<std::string> error_signals;  ///< at most 8, secrets masked
    std::vector<std::string> environments;   ///< at most 8
    std::vector<std::string> citation_ids;   ///< ids already cited in the turn
    std::optional<QueryPhase> phase;         ///< absent for prompts

    bool operator==(TaskInput const&) const = default;
};

/// What a task is, how risky it is and which subsystems its paths touch.
struct Classification {
    RiskLevel risk = RiskLevel::Low;
    TaskType task_type = TaskType::Mixed;
    std::vector<std::string> subsystems;  ///< distinct, ascending
};

/// A class of evidence retrieval looks for (0 to 5; 3 is the file map).
using EvidenceClass = std::uint8_t;

/// The evidence classes a task calls for.
struct EvidenceNeeds {
    std::vector<EvidenceClass> classes;
    std::vector<EvidenceClass> verification_classes;
};

/// The task of a text; a blank text gives every list empty.
TaskInput extract_task_input(std::string_view text);
/// Type, risk and subsystems of a task.
Classification classify(TaskInput const& task);
/// The evidence classes of a task type and risk.
EvidenceNeeds evidence_needs(TaskType task_type, RiskLevel risk);

namespace classification {
/// Runs of Unicode letters and digits ("_" separates), repeats kept.
std::vector<std::string> tokenize(std::string_view text);
/// The first word with its outer non-alphanumeric characters removed,
/// lower-cased; none when nothing is left.
std::optional<std::string> first_word(std::string_view text);
/// normalize_rel of each path, lower-cased, unusable ones and repeats dropped.
std::vector<std::string> normalized_paths(std::vector<std::string> const& paths);
/// The subsystem of each normalized path, distinct and ascending.
std::vector<std::string> subsystems_for(std::vector<std::string> const& normalized);
}  // namespace classification

}  // namespace ravel::project_context
