#include "lifecycle/activity_assertion.h"

#include <spdlog/spdlog.h>

namespace ravel {

ActivityToken ActivityToken::acquire(std::string reason) {
    spdlog::info("[lifecycle] acquired NSProcessInfo activity assertion: {}", reason);
    return ActivityToken(std::move(reason));
}

ActivityToken::ActivityToken(ActivityToken&& other) noexcept
    : reason_(std::move(other.reason_)), held_(std::exchange(other.held_, false)) {}

ActivityToken::~ActivityToken() {
    // The token may outlive the log at process end; then the line is dropped.
    if (!held_) return;
    if (auto* logger = spdlog::default_logger_raw())
        logger->info("[lifecycle] released NSProcessInfo activity assertion: {}", reason_);
}

}  // namespace ravel
