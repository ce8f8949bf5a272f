/*
 * Checks a requested review against the frozen plan and the repository, and works out which
 * commits a reviewer may see. Loading turns a stored run, one writer attempt and one gate node
 * into a FrozenReviewRuntime, whose paths and branch then feed the snapshot check and the
 * merge-base lookup. The snapshot check ties the writer's checkout and the target branch to the
 * two requested commits, and the lookup adds their single common base. The git commands issued
 * here only read, and the first failed check ends its function with a text naming the cause.
 * Nothing is kept between calls, so a result describes the repository at the time of its reads.
 */
#include "orchestration/gates/frozen_review.h"

#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/store/runs.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// Applies to each frozen_git call separately: the snapshot check makes four such reads, so these
// alone may take up to 40 s.
constexpr auto kFrozenGitDeadline = std::chrono::seconds(10);
// Largest merge-base answer that is parsed, in bytes. At 64 digits and a newline per id, 65 bytes,
// it has room for 1,008 ids.
constexpr std::size_t kMergeBaseCaptureLimit = 65'536;

// A read of the frozen review's repository, 10 s: git's answer (its exit
// among answers), or why it gave none.
git::GitRead<git::GitReply> frozen_git(std::string const& cwd, std::vector<std::string> const& args,
                                       std::vector<git::GitExitAnswer> answers = {}) {
    // An exit listed in answers comes back as a reply with a nonzero code, so callers test first
    // for an error and then for the code.
    return git::read_git(cwd, args, {.deadline = kFrozenGitDeadline, .answers = std::move(answers)});
}

// git's words where it has no object of that name: status 128, "fatal: Not
// a valid object name".
git::GitExitAnswer const kNoSuchObject{128, "Not a valid object name"};

// Returns a pointer into node, valid only while that Json lives and is unchanged. A missing
// executor or key gives nullptr, but a key stored as JSON null gives a pointer to that null, so
// callers still have to check the type.
Json const* executor_member(Json const& node, char const* key) {
    if (!node.is_object() || !node.contains("executor") || !node["executor"].is_object()) return nullptr;
    Json const& executor = node["executor"];
    return executor.contains(key) ? &executor[key] : nullptr;
}

// The text must equal an agent's id exactly; nothing is trimmed or case-folded, and an unknown
// name gives nullopt rather than a default agent.
std::optional<agents::AgentId> agent_from_text(std::string_view text) {
    for (auto id : agents::kAllAgentIds)
        if (agents::agent_id_text(id) == text) return id;
    return std::nullopt;
}

// Entries without a string id are skipped, and the first match wins if an id occurs twice. The
// result points into plan, so the plan must outlive it.
Json const* gate_node(Json const& plan, std::string const& gate_id) {
    if (!plan.is_object() || !plan.contains("nodes") || !plan["nodes"].is_array()) return nullptr;
    for (Json const& node : plan["nodes"])
        if (node.is_object() && node.contains("id") && node["id"].is_string() && node["id"] == gate_id) return &node;
    return nullptr;
}

}  // namespace

// Abbreviated ids fail on length: a 7-digit prefix is refused even if it is unique in the
// repository. The cast matters because isxdigit is undefined for negative char values.
bool is_full_hex_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Cheap checks on the request come first, then the run is read once and both the writer attempt
// and the gate node are taken from that one copy. writer and node point into detail; the runtime
// receives copies of the strings, so it can outlive the database result.
std::expected<FrozenReviewRuntime, std::string> load_frozen_review_runtime(Database& db,
                                                                           OrchestrationReviewGateInput const& input) {
    for (auto [label, value] : {std::pair{"sourceSha", &input.source_sha}, std::pair{"targetSha", &input.target_sha}})
        if (!is_full_hex_object_id(*value))
            return std::unexpected(fmt::format("Review {} must be a full hexadecimal Git object id", label));
    auto detail = get_orchestration_run(db, input.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    OrchestrationStepAttempt const* writer = nullptr;
    // Both step and attempt must match, so a retry, say attempt 2, never stands in for a requested
    // attempt 1.
    for (auto const& step : detail->steps)
        if (step.node_id == input.step_id && step.attempt == input.attempt) {
            writer = &step;
            break;
        }
    if (!writer)
        return std::unexpected(
            fmt::format("Writer attempt {}:{}:{} does not exist", input.run_id, input.step_id, input.attempt));
    if (!writer->worktree_path) return std::unexpected(std::string("The frozen writer attempt has no retained worktree"));
    if (!writer->branch) return std::unexpected(std::string("The frozen writer attempt has no source branch"));
    Json const* node = gate_node(detail->run.plan, input.gate_id);
    if (!node) return std::unexpected(fmt::format("Frozen plan has no review gate {}", input.gate_id));
    Json const* agent_text = executor_member(*node, "agentId");
    if (!agent_text || !agent_text->is_string())
        return std::unexpected(fmt::format("Frozen review gate {} has no agent route", input.gate_id));
    auto agent = agent_from_text(agent_text->get<std::string>());
    if (!agent)
        return std::unexpected(fmt::format("Frozen review gate {} uses unsupported agent {}", input.gate_id,
                                           agent_text->get<std::string>()));
    FrozenReviewRuntime runtime;
    runtime.agent = *agent;
    // A missing, non-string or blank model leaves the field unset instead of failing the load.
    if (Json const* model = executor_member(*node, "modelId"); model && model->is_string())
        if (auto t = trim(model->get_ref<std::string const&>()); !t.empty()) runtime.model = std::string(t);
    // Effort is stricter than the model: missing, null or blank means unset, but another type,
    // such as a number, is refused.
    if (Json const* effort = executor_member(*node, "effort"); effort && !effort->is_null()) {
        if (!effort->is_string())
            return std::unexpected(fmt::format("Frozen review gate {} has an invalid effort route", input.gate_id));
        if (auto t = trim(effort->get_ref<std::string const&>()); !t.empty()) runtime.effort = std::string(t);
    }
    // The agent was just read from this same node, so what this call adds is mainly the comparison
    // of the requested time limit with the plan's.
    if (auto route = validate_frozen_review_route(*node, input.gate_id, runtime.agent, runtime.model, runtime.effort,
                                                  input.timeout_ms);
        !route)
        return std::unexpected(route.error());
    runtime.project_path = detail->run.project_path;
    runtime.worktree_path = *writer->worktree_path;
    runtime.branch = *writer->branch;
    return runtime;
}

// Compares a session's actual settings with the gate node and stops at the first difference, in
// the order agent, model, effort, time limit. It needs neither database nor git.
std::expected<void, std::string> validate_frozen_review_route(Json const& node, std::string const& gate_id,
                                                              agents::AgentId agent,
                                                              std::optional<std::string> const& model,
                                                              std::optional<std::string> const& effort,
                                                              std::uint64_t timeout_ms) {
    Json const* route_agent = executor_member(node, "agentId");
    if (!route_agent || !route_agent->is_string())
        return std::unexpected(fmt::format("Frozen review gate {} has no agent route", gate_id));
    if (route_agent->get<std::string>() != agents::agent_id_text(agent))
        return std::unexpected(fmt::format("Review session agent {} differs from frozen route {}",
                                           agents::agent_id_text(agent), route_agent->get<std::string>()));
    if (Json const* route_model = executor_member(node, "modelId"); route_model && route_model->is_string()) {
        std::string const& stored = route_model->get_ref<std::string const&>();
        // A blank stored model sets no constraint, so the session may use any. Otherwise the texts
        // must be equal, and an unset session model counts as different.
        if (!trim(stored).empty() && model != stored)
            return std::unexpected(fmt::format("Review session model differs from frozen route {}", stored));
    }
    // Missing, null and blank all become nullopt, and the comparison below then requires the
    // session's effort to be unset too. The word "inherit" appears only in the message, as the
    // text for unset.
    std::optional<std::string> route_effort;
    if (Json const* e = executor_member(node, "effort"); e && !e->is_null()) {
        if (!e->is_string()) return std::unexpected(fmt::format("Frozen review gate {} has an invalid effort route", gate_id));
        if (!trim(e->get_ref<std::string const&>()).empty()) route_effort = e->get<std::string>();
    }
    if (effort != route_effort)
        return std::unexpected(fmt::format("Review session effort {} differs from frozen route {}",
                                           effort.value_or("inherit"), route_effort.value_or("inherit")));
    Json const* timeout = node.is_object() && node.contains("timeoutMs") ? &node["timeoutMs"] : nullptr;
    // The sign is tested before the conversion to unsigned, which would turn -1 into
    // 18446744073709551615. Fractional numbers and numeric strings are refused as well, while 0 is
    // accepted.
    bool const valid = timeout && (timeout->is_number_unsigned() ||
                                   (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0));
    if (!valid) return std::unexpected(fmt::format("Frozen review gate {} has no valid timeout", gate_id));
    std::uint64_t const frozen = timeout->get<std::uint64_t>();
    if (frozen != timeout_ms)
        return std::unexpected(fmt::format("Review timeout {} differs from frozen gate timeout {}", timeout_ms, frozen));
    return {};
}

// Examines the writer's worktree first, then the target branch and both commits in the project
// repository. All of it is a reading at one moment, since no lock is taken here.
std::expected<void, std::string> validate_frozen_review_snapshot(FrozenReviewRuntime const& runtime,
                                                                 OrchestrationReviewGateInput const& input) {
    auto writer = validate_command_gate_cwd(runtime.worktree_path);
    if (!writer) return std::unexpected(writer.error());
    if (auto clean = validate_command_gate_snapshot(*writer, input.source_sha); !clean) return clean;
    // Replacement refs can make git show another object under a commit's id; the option turns them
    // off so that ids mean the real objects.
    auto branch = git::read_git_text(*writer, {"--no-replace-objects", "rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch)
        return std::unexpected(fmt::format("Cannot resolve the frozen writer branch: {}", branch.error().message()));
    if (branch->empty()) return std::unexpected(std::string("Cannot resolve the frozen writer branch"));
    // On a detached HEAD git prints the word HEAD here, which differs from the recorded branch and
    // is refused even when the commit is right.
    if (*branch != runtime.branch)
        return std::unexpected(
            fmt::format("Frozen writer checkout moved from branch {} to {}", runtime.branch, *branch));
    // The name is checked before it is built into a revision below. Exit 128 with the listed words
    // means a bad name; a timeout or other failure is reported as a check that could not be made.
    auto format = frozen_git(runtime.project_path, {"check-ref-format", "--branch", input.target_branch},
                             {{128, "is not a valid branch name"}});
    if (!format) return std::unexpected(fmt::format("Cannot validate review target branch: {}", format.error().message()));
    if (format->code != 0)
        return std::unexpected(fmt::format("Review target branch is not a valid branch name: {}", input.target_branch));
    // For a branch named main this asks for refs/heads/main^{commit}. The full prefix keeps a tag
    // of the same name from being picked, and the suffix demands a commit. The doubled braces are
    // fmt's escape for single ones.
    auto target = frozen_git(runtime.project_path,
                             {"--no-replace-objects", "rev-parse", "--verify",
                              fmt::format("refs/heads/{}^{{commit}}", input.target_branch)},
                             {{128, "Needed a single revision"}});
    if (!target)
        return std::unexpected(
            fmt::format("Cannot resolve review target branch {}: {}", input.target_branch, target.error().message()));
    if (target->code != 0 || target->text().empty())
        return std::unexpected(fmt::format("Cannot resolve review target branch {}", input.target_branch));
    // Even a plain fast-forward of the target since the freeze ends the check, because the review
    // would otherwise cover a different base than the one recorded.
    if (target->text() != input.target_sha)
        return std::unexpected(fmt::format("Review target moved: frozen {}, current {}", input.target_sha, target->text()));
    // Asks the project repository, not the worktree, and the suffix makes an id that names a tree
    // or blob insufficient.
    for (auto [label, id] : {std::pair{"source", &input.source_sha}, std::pair{"target", &input.target_sha}}) {
        auto exists = frozen_git(runtime.project_path, {"--no-replace-objects", "cat-file", "-e", *id + "^{commit}"},
                                 {kNoSuchObject});
        if (!exists)
            return std::unexpected(fmt::format("Cannot verify review {} object: {}", label, exists.error().message()));
        if (exists->code != 0)
            return std::unexpected(
                fmt::format("Review {} object {} is not available in the run repository", label, *id));
    }
    return {};
}

// Takes the ids as given, so the object checks of validate_frozen_review_snapshot belong before
// it. With --all git lists every best common ancestor, which is what lets an ambiguous history be
// noticed instead of silently settled by the first one.
std::expected<PrivateReviewGitScope, std::string> resolve_private_review_git_scope(
    FrozenReviewRuntime const& runtime, OrchestrationReviewGateInput const& input) {
    // Commits that share no history: status 1 without a word, no base.
    auto bases = frozen_git(runtime.project_path,
                            {"--no-replace-objects", "merge-base", "--all", input.target_sha, input.source_sha},
                            {{1, {}}});
    if (!bases)
        return std::unexpected(fmt::format("Cannot resolve private review merge base: {}", bases.error().message()));
    if (bases->out.size() > kMergeBaseCaptureLimit)
        return std::unexpected(std::string("Private review merge-base proof exceeded its bounded capture limit"));
    if (!is_valid_utf8(bases->out))
        return std::unexpected(std::string("Private review merge-base proof was not UTF-8"));
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word even if the output has no final newline. After a normal
    // trailing newline the word is already empty, so no extra entry arises.
    for (char c : bases->out + " ") {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    // Unrelated histories give 0 words and criss-cross merges can give 2 or more; both are
    // refused, since neither yields one base to diff from.
    if (words.size() != 1)
        return std::unexpected(std::string("Private review requires exactly one backend-verifiable source/target merge base"));
    if (!is_full_hex_object_id(words[0]))
        return std::unexpected(std::string("Review mergeBaseSha must be a full hexadecimal Git object id"));
    auto exists = frozen_git(runtime.project_path, {"--no-replace-objects", "cat-file", "-e", words[0] + "^{commit}"},
                             {kNoSuchObject});
    if (!exists)
        return std::unexpected(
            fmt::format("Cannot verify private review merge-base object: {}", exists.error().message()));
    if (exists->code != 0)
        return std::unexpected(fmt::format("Private review merge-base object {} is unavailable", words[0]));
    // The order is source, target, base, the reverse of the first two arguments given to
    // merge-base above.
    return PrivateReviewGitScope{input.source_sha, input.target_sha, words[0]};
}

}  // namespace ravel::orchestration
