// The repair of a spec whose Session Plan failed to parse: one request to the
// user's chosen LLM provider with a fixed system text, the reply unwrapped
// from its fence and refused unless it still carries the spec's title.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::providers {
class ServiceEndpoints;
}

namespace ravel::spec_writer {

/// The arguments of recover_session_plan.
struct RecoverSessionPlanRequest {
    std::string spec_markdown;
    std::string diagnosis;
    std::string provider;
    std::string api_key;
    std::string model;
    std::string filename;
    std::optional<std::string> project_path;
};

/// The repaired spec (or its JSON envelope), with the provider and model asked.
struct RecoverSessionPlanResponse {
    std::string recovered_markdown;
    std::string provider;
    std::string model;
};

/// How long a provider may take to answer.
inline constexpr std::chrono::minutes kRecoveryTimeLimit{10};

/// The fixed system text of every repair request.
std::string_view recovery_system_text();
/// The trimmed text without a surrounding ``` or ~~~ fence.
std::string strip_fence_wrapper(std::string_view text);
/// Sends the repair request and checks the reply.
std::expected<RecoverSessionPlanResponse, std::string> recover_session_plan_impl(
    RecoverSessionPlanRequest const& request, std::optional<std::string> const& landmine_block,
    providers::ServiceEndpoints const& endpoints);

}  // namespace ravel::spec_writer
