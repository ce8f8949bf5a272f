// ScopedEnv: environment variables set for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::test {

/// Sets environment variables for its lifetime and restores the earlier
/// values (or their absence) when destroyed. Children started meanwhile
/// inherit them.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

    ScopedEnv& set(std::string const& name, std::string const& value);
    ScopedEnv& unset(std::string const& name);

private:
    void remember(std::string const& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ravel::test
