/*
 * Turns the identifying fields of merges, approvals and agent completions into lowercase SHA-256
 * hex. The merge key and the approval hash feed length-prefixed fields straight into the digest,
 * while the other two hash the text of a JSON array. Both forms keep the borders between fields,
 * and each starts with its domain tag so that different purposes do not share an input. Field
 * order, number format and tag are all part of the digest, so changing one stops new digests from
 * matching stored ones.
 */
#include "orchestration/rules/digests.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/records.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

// Pins the tag lengths at build time; an edit that keeps the length is not caught here.
static_assert(kMergeOperationKeyTag.size() == 33);
static_assert(kApprovalBindingTag.size() == 44);
static_assert(kMergeSnapshotBindingTag.size() == 42);
static_assert(kAgentCompletionBindingTag.size() == 44);

namespace {

// One SHA-256 computation fed piece by piece.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // Writes the length as eight big-endian bytes whatever the host order: 258 ends in 01 02 after
    // six zero bytes.
    void update_length(std::uint64_t length) {
        std::array<unsigned char, 8> be{};
        for (int i = 7; i >= 0; --i) {
            be[static_cast<std::size_t>(i)] = static_cast<unsigned char>(length & 0xff);
            length >>= 8;
        }
        EVP_DigestUpdate(ctx_.get(), be.data(), be.size());
    }
    // The length prefix keeps neighbouring fields apart: "ab","c" and "a","bc" join to the same
    // text but hash differently.
    void framed(std::string_view field) {
        update_length(field.size());
        update(field);
    }
    // Finalizes the context, so call it once, after the last update. The 32 digest bytes become 64
    // characters.
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// An absent field is a single 0 byte; a present one is a 1 byte and the framed text. An empty
// string thus gives 1 and eight zero bytes, distinct from absent.
void optional_field(Sha256& sha, std::optional<std::string_view> field) {
    if (!field) {
        sha.update(std::string_view("\0", 1));
        return;
    }
    sha.update(std::string_view("\1", 1));
    sha.framed(*field);
}

}  // namespace

std::string merge_operation_key(std::string_view run_id, std::string_view step_id, std::int64_t attempt,
                                std::string_view source_branch, std::string_view target_branch,
                                std::string_view source_sha, std::string_view target_sha) {
    Sha256 sha;
    // Named so that the view in the list below points at text that outlives the loop.
    std::string const attempt_text = std::to_string(attempt);
    for (std::string_view field :
         {kMergeOperationKeyTag, run_id, step_id, std::string_view(attempt_text), source_branch, target_branch,
          source_sha, target_sha})
        sha.framed(field);
    return sha.hex();
}

std::string approval_binding_request_hash(ApprovalBindingRequest const& request) {
    std::optional<std::string> const attempt =
        request.attempt ? std::optional(std::to_string(*request.attempt)) : std::nullopt;
    std::optional<std::string> const timeout =
        request.timeout_ms ? std::optional(std::to_string(*request.timeout_ms)) : std::nullopt;
    Sha256 sha;
    // The tag also goes through the optional form and gets a presence byte, unlike the tag in the
    // merge key.
    optional_field(sha, kApprovalBindingTag);
    optional_field(sha, request.kind);
    optional_field(sha, request.run_id);
    optional_field(sha, request.step_id);
    optional_field(sha, attempt ? std::optional<std::string_view>(*attempt) : std::nullopt);
    optional_field(sha, request.binding_key);
    optional_field(sha, request.snapshot_sha);
    optional_field(sha, request.command);
    optional_field(sha, request.cwd);
    optional_field(sha, timeout ? std::optional<std::string_view>(*timeout) : std::nullopt);
    return sha.hex();
}

Result<std::string> merge_approval_snapshot_binding(std::string_view source_sha, std::string_view target_sha,
                                                    std::string_view target_branch) {
    Json array = Json::array({std::string(kMergeSnapshotBindingTag), std::string(source_sha), std::string(target_sha),
                              std::string(target_branch)});
    std::string text;
    try {
        text = dump_json(array);
    } catch (std::exception const& e) {
        return std::unexpected(database_error("Encode merge approval binding failed", e.what()));
    }
    Sha256 sha;
    sha.update(text);
    return sha.hex();
}

Result<std::string> v2_agent_completion_binding(std::string_view run_id, OrchestrationStepAttempt const& step,
                                                std::string_view session_id) {
    // Unknown and non-finite costs both bind as null, while a known cost of zero stays a number
    // and gives another digest.
    Json const cost = step.cost_usd && std::isfinite(*step.cost_usd) ? Json(*step.cost_usd) : Json(nullptr);
    Json array = Json::array({std::string(kAgentCompletionBindingTag), std::string(run_id), step.id, step.node_id,
                              step.attempt, std::string(session_id), step.output, cost, step.input_tokens,
                              step.output_tokens});
    std::string text;
    try {
        text = dump_json(array);
    } catch (std::exception const& e) {
        return std::unexpected(database_error("Encode V2 agent completion binding failed", e.what()));
    }
    Sha256 sha;
    sha.update(text);
    return sha.hex();
}

}  // namespace ravel::orchestration
