// The activity assertion held for the life of the process while long agent
// sessions may run. Linux does not throttle background applications the way
// this assertion guards against, and idle system sleep stays allowed, so the
// token only records that it is held.
#pragma once

#include <string>

namespace ravel {

/// Held from set-up until the managed states are dropped at process end.
class ActivityToken {
public:
    /// Takes the assertion with reason; logs
    /// "[lifecycle] acquired NSProcessInfo activity assertion: {reason}".
    static ActivityToken acquire(std::string reason);

    ActivityToken(ActivityToken&& other) noexcept;
    ActivityToken& operator=(ActivityToken&&) = delete;
    ActivityToken(ActivityToken const&) = delete;
    /// Releases it; logs "[lifecycle] released NSProcessInfo activity assertion: {reason}".
    ~ActivityToken();

    std::string const& reason() const { return reason_; }

private:
    explicit ActivityToken(std::string reason) : reason_(std::move(reason)), held_(true) {}
    std::string reason_;
    bool held_ = false;
};

/// The reason the set-up routine gives.
inline constexpr char const* kActivityReason =
    "Ravelthorn foreground app — long-running Claude / Vezu-Virov sessions";

}  // namespace ravel
