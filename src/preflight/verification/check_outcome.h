// The result of one capability check and the status stored from it.
#pragma once

#include <string>

namespace ravel::preflight {

/// pass: the capability is available; fail: the check ran and it is not;
/// error: the check itself could not run. Each with its text.
struct CheckOutcome {
    enum class Kind { Pass, Fail, Error };
    Kind kind = Kind::Fail;
    std::string text;

    static CheckOutcome pass(std::string text) { return {Kind::Pass, std::move(text)}; }
    static CheckOutcome fail(std::string text) { return {Kind::Fail, std::move(text)}; }
    static CheckOutcome error(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(CheckOutcome const&) const = default;
};

}  // namespace ravel::preflight
