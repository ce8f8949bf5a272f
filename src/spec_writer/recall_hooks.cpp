/*
 * Connects the spec writer to the recall library: each function passes on a spec, a brief or a set
 * of verdicts and turns a failed recall call into a logged warning. The brief and the plan repair
 * both find their paths with extract_session_plan_paths. Three functions work during the call on a
 * borrowed database; record_parity_failures hands its work to the pool and therefore shares
 * ownership of the database.
 */
#include "spec_writer/recall_hooks.h"

#include <spdlog/spdlog.h>

#include "recall/spec/context_section.h"
#include "recall/spec/parity_to_landmine.h"
#include "recall/spec/recovery_landmines.h"
#include "recall/spec/spec_to_note.h"
#include "runtime/task_pool.h"
#include "spec_writer/spec_context.h"

namespace ravel::spec_writer {

void harvest_saved_spec(Database& db, std::string_view project_path, std::string_view filename,
                        std::string_view content) {
    auto outcome = recall::spec::harvest(db, project_path, filename, content);
    if (!outcome) {
        spdlog::warn("[recall.spec_to_note] harvest failed: {}", outcome.error().message());
        return;
    }
    spdlog::info("[recall.spec_to_note] {}", recall::spec::debug_text(*outcome));
}

std::string append_recall_section(Database& db, std::string_view project_path, std::string context) {
    auto const paths = recall::spec::relevant_paths(extract_session_plan_paths(context));
    auto appended = recall::spec::append_section(db, project_path, context, paths);
    if (!appended) {
        spdlog::warn("[recall.gather_spec_context] append failed: {}", appended.error().message());
        return context;
    }
    return std::move(*appended);
}

std::optional<std::string> recovery_landmine_block(Database& db, std::string_view project_path,
                                                   std::string_view spec_markdown) {
    auto block = recall::spec::render_landmine_block(db, project_path, extract_session_plan_paths(spec_markdown));
    if (!block) {
        spdlog::warn("[recall.recovery_landmines] render failed: {}; sending base prompt", block.error().message());
        return std::nullopt;
    }
    // recover_session_plan_impl puts a block it is given in front of the prompt, followed by a
    // blank line, so an empty block is turned into none here.
    if (block->empty()) return std::nullopt;
    return std::move(*block);
}

void record_parity_failures(TaskPool& pool, std::shared_ptr<Database> db, std::string project_root,
                            std::vector<ActionParityRequest> const& requests,
                            std::vector<ActionParityResult> const& results) {
    // Holds copies, because the task may run after the caller's vectors are gone. Request i
    // belongs to result i, so both lists need the same order; surplus entries of the longer one
    // are ignored.
    std::vector<std::pair<ActionParityRequest, ActionParityResult>> failed;
    for (std::size_t i = 0; i < requests.size() && i < results.size(); ++i)
        if (results[i].status != "PASS") failed.emplace_back(requests[i], results[i]);
    // The shared pointer keeps the database alive until the task ends. Without a failed verdict
    // the task still starts and finds nothing to do.
    pool.spawn([db = std::move(db), root = std::move(project_root), failed = std::move(failed)] {
        for (auto const& [request, result] : failed) {
            auto const callers = caller_list(request);
            recall::spec::ParityFail const fail{request.action, callers, request.handler_path, result.detail};
            auto outcome = recall::spec::landmine_from_fail(*db, root, fail);
            if (!outcome) {
                spdlog::warn("[recall.parity_to_landmine] failed: {}", outcome.error().message());
                // A note that fails does not stop the remaining ones.
                continue;
            }
            spdlog::info("[recall.parity_to_landmine] {}", recall::spec::debug_text(*outcome));
        }
    });
}

}  // namespace ravel::spec_writer
