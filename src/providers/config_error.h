// ConfigError: the error of the OpenCode configuration code (the merged
// opencode.json, the managed runtime and the provider credential rules).
#pragma once

#include <string>

namespace ravel::providers {

/// One failure of the OpenCode configuration code: a kind and one message.
class ConfigError {
public:
    enum class Kind { NotManageable, Write, InvalidPolicy };

    static ConfigError not_manageable(std::string message) { return {Kind::NotManageable, std::move(message)}; }
    static ConfigError write(std::string message) { return {Kind::Write, std::move(message)}; }
    static ConfigError invalid_policy(std::string message) { return {Kind::InvalidPolicy, std::move(message)}; }

    Kind kind() const { return kind_; }
    std::string const& message() const { return message_; }
    /// "existing opencode.json is not manageable: {}", "could not write
    /// opencode.json: {}" or "invalid managed OpenCode runtime policy: {}".
    std::string display() const;

    bool operator==(ConfigError const&) const = default;

private:
    ConfigError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace ravel::providers
