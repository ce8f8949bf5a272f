// A recall LLM client that answers from a script and records each request.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "recall/llm_client.h"

namespace ravel::recall::test {

// Answers are used up in the order they were queued, one per call, so a test must script them
// before the code under test runs. One mutex guards the script and both records, which lets calls
// come from several threads.
class ScriptedLlm final : public LlmClient {
public:
    /// The next answer: reply text with token counts and cost, or an error.
    void reply(std::string text, double cost = 0, std::uint32_t in = 0, std::uint32_t out = 0) {
        std::lock_guard lock(mutex_);
        script_.push_back(LlmResponse{std::move(text), "", "", cost, in, out});
    }
    void fail(std::string message) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::unexpected(RecallError::config(std::move(message))));
    }

    RecallResult<LlmResponse> call(LlmRequest request, std::string const& api_key) override {
        std::lock_guard lock(mutex_);
        // Recording comes before the script is consulted, so a call that finds no answer still
        // shows up in `requests()` and `keys()`.
        requests_.push_back(request);
        keys_.push_back(api_key);
        if (script_.empty()) return std::unexpected(RecallError::config("no scripted answer"));
        auto next = std::move(script_.front());
        script_.pop_front();
        // Scripted replies leave model and provider empty; they are filled in from the request, as
        // if that model had answered.
        if (next) {
            next->model = request.model;
            next->provider = request.provider;
        }
        return next;
    }

    std::vector<LlmRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<RecallResult<LlmResponse>> script_;
    std::vector<LlmRequest> requests_;
    std::vector<std::string> keys_;
};

}  // namespace ravel::recall::test
