// The compiler of a prompt's context packet as the compile guard calls it:
// one request with its deadline, answered by a CompileResult. The built-in
// compiler abstains until the packet compiler is available.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "project_context/lifecycle.h"
#include "project_context/session_runtime.h"
#include "settings/project_context_config.h"

namespace ravel::project_context {

/// What one compile is given.
struct CompileRequest {
    ProjectDescriptor descriptor;
    ProjectContextConfig config;
    PromptCompileRequest prompt;
    SharedStore store;
    std::optional<WorkspaceEpoch> change_epoch;  ///< only when reliable
    std::uint32_t budget_limit_chars = 12000;
    std::uint32_t first_trim_chars = 8000;
    std::chrono::milliseconds deadline{150};  ///< counted from the compiler's own start
};

/// Compiles the packet of one prompt; may be called on several threads.
class ContextCompiler {
public:
    virtual ~ContextCompiler() = default;
    virtual CompileResult compile(CompileRequest const& request) = 0;
};

/// Abstains "no_relevant_evidence" for every request.
class AbstainingCompiler final : public ContextCompiler {
public:
    CompileResult compile(CompileRequest const&) override { return CompileAbstained{"no_relevant_evidence"}; }
};

/// (limit, first-trim target) of an automatic budget: the budget clamped to
/// 2000..12000 and two thirds of it.
std::pair<std::uint32_t, std::uint32_t> packet_budget(std::uint32_t automatic_budget_chars);

}  // namespace ravel::project_context
