// Points the diagnostic logs of one test at a temporary directory.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Sets XDG_STATE_HOME to a fresh directory for its lifetime.
class ScopedStateHome {
public:
    ScopedStateHome() {
        if (char const* old = std::getenv("XDG_STATE_HOME")) old_ = old;
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    }
    ~ScopedStateHome() {
        if (old_)
            ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }
    /// The lines of one category's log, without their time stamps.
    std::vector<std::string> lines(std::string const& category) const {
        std::vector<std::string> out;
        std::string text = read_text(dir_ / std::string(kAppIdentifier) / "logs" / (category + ".log"));
        for (std::size_t start = 0; start < text.size();) {
            std::size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            out.push_back(line.substr(line.find(' ') + 1));
            start = nl + 1;
        }
        return out;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

}  // namespace ravel::test
