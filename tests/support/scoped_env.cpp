/*
 * Saves a variable's current value before each change and undoes the changes in the destructor.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace ravel::test {

ScopedEnv::~ScopedEnv() {
    // Newest first: a variable absent at the start, then set to a and to b, goes back to a and is
    // then removed.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::remember(std::string const& name) {
    char const* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(std::string const& name, std::string const& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(std::string const& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

}  // namespace ravel::test
