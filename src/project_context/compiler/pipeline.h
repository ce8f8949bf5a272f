// The context compiler's entry point: a task, its session, the live state of
// the working copy and a budget become a cited context packet, or an
// abstention with its reason. ContextPacketCompiler plugs it into the
// project-context manager's prompt path (set at start-up).
//
// The stages run in order: retrieval (given two fifths of the time budget),
// reranking, the value gate, the filtering of claims the live state
// contradicts, and the packet. They are pure functions run on the compiling
// pool task, with no locks of their own beyond each store call's connection
// mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "project_context/compiler.h"
#include "project_context/compiler/candidate.h"
#include "project_context/live_state.h"
#include "project_context/task_input.h"

namespace ravel::project_context::storage {
class PcDatabase;
}

namespace ravel::project_context::compiler {

/// The session a task belongs to.
struct SessionContext {
    std::string session_id;
    std::string agent_id;
    std::string project_path;
    std::string workspace_path;
    std::vector<std::string> touched_paths;  ///< paths the session's recent turn changed
    std::optional<std::string> note;         ///< not read by the compiler
};

/// Compiles one task; every outcome, store failures and an exhausted time
/// budget included, is a CompileResult carrying its metrics.
CompileResult compile_context(TaskInput const& task, SessionContext const& session, LiveRepositoryState const& live,
                              CompileBudget const& budget, storage::PcDatabase& store,
                              ProjectContextConfig const& config);

/// The descriptor naming a packet's project and workspace.
ProjectDescriptor descriptor_for(SessionContext const& session, LiveRepositoryState const& live,
                                 std::string const& project_key);
/// Sorted, distinct, non-empty source types of the candidates' evidence.
std::vector<std::string> source_mix(std::vector<Candidate> const& candidates);
/// Whether the working copy contradicts the candidate's claim.
bool contradicts_live(Candidate const& candidate, LiveRepositoryState const& live);
/// The candidates the working copy does not contradict, and how many went.
std::pair<std::vector<Candidate>, std::size_t> drop_superseded(std::vector<Candidate> candidates,
                                                               LiveRepositoryState const& live);
/// Every candidate; contradicted claims get "live-fingerprint" in their
/// invalidated-by list.
std::vector<Candidate> mark_superseded_by_changes(std::vector<Candidate> candidates, LiveRepositoryState const& live);

/// The manager's compiler: collects the live state of the workspace (at
/// most 200 changed paths) and runs compile_context on the attached store
/// with the prompt's task.
class ContextPacketCompiler final : public ContextCompiler {
public:
    CompileResult compile(CompileRequest const& request) override;
};

}  // namespace ravel::project_context::compiler
