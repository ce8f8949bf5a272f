// Scan exclusions: which workspace paths project context never indexes
// (122 built-in patterns, then the project's own globs, matched by a segment
// matcher of our own), counted per reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/locked.h"

namespace ravel {
struct ProjectContextConfig;
}

namespace ravel::project_context {

/// The built-in and project exclusions of one scan with their counters.
class ExclusionSet {
public:
    /// Trims the globs and drops blank ones; counters start empty.
    explicit ExclusionSet(std::vector<std::string> const& globs = {});
    /// The set of the globs the configuration holds for the project key.
    static ExclusionSet from_config(ProjectContextConfig const& config, std::string const& project_key);

    /// The reason the path is excluded under (counted), or nothing.
    std::optional<std::string_view> evaluate(std::string_view path, bool is_dir);
    /// Adds one to a reason's counter.
    void count(std::string_view reason);
    /// (reason, count) pairs in byte order of the reason.
    std::vector<std::pair<std::string, std::uint64_t>> counters() const;

    /// Whether a glob matches a path given by its segments.
    static bool matches_segments(std::string_view pattern, std::vector<std::string_view> const& segments, bool is_dir);

private:
    // A glob split once: its parts ("**" for a floating one) and whether it
    // names directories only.
    struct Pattern {
        std::vector<std::string> parts;
        bool dir_only = false;
    };
    static std::optional<Pattern> compile(std::string_view pattern);
    static bool matches(Pattern const& pattern, std::vector<std::string_view> const& segments, bool is_dir);
    static std::vector<Pattern> const& builtins();

    std::vector<std::string> globs_;
    std::vector<Pattern> compiled_globs_;
    PlainLocked<std::map<std::string, std::uint64_t, std::less<>>> counters_;
};

}  // namespace ravel::project_context
