// The named steps of the studio's writes of several steps: a backup that
// replaces today's, a vault restore, a version restored over its document.
// Nothing happens at a step unless a test stops the write there: in process
// through a hook, or in the running application, which holds at the step
// that RAVELTHORN_TEST_HOLD_STEP names (after writing its pid to the file
// RAVELTHORN_TEST_HOLD_MARK names) until it is killed.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace ravel::practice {

/// What a write does at each of its named steps.
class WriteSteps {
public:
    using Hook = std::function<void(std::string_view step)>;

    WriteSteps() = default;
    explicit WriteSteps(Hook hook) : hook_(std::move(hook)) {}

    /// The write has reached step.
    void reach(std::string_view step) const;

private:
    Hook hook_;
};

}  // namespace ravel::practice
