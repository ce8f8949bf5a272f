#include "git/display_settings.h"

namespace ravel::git {

namespace {

std::vector<ConfigSetting> colour_switches() {
    std::vector<ConfigSetting> out;
    for (char const* key : {"color.ui", "color.diff", "color.status", "color.branch", "color.grep", "color.showBranch",
                            "color.interactive", "color.advice", "color.push", "color.remote", "color.transport"})
        out.emplace_back(key, "never");
    return out;
}

}  // namespace

std::vector<ConfigSetting> const& colourless_output() {
    static std::vector<ConfigSetting> const settings = colour_switches();
    return settings;
}

std::vector<ConfigSetting> const& default_display_settings() {
    static std::vector<ConfigSetting> const settings = [] {
        std::vector<ConfigSetting> out = colour_switches();
        std::vector<ConfigSetting> const defaults = {
            // Patches as "diff --git a/<path> b/<path>", paths from the top.
            {"diff.noprefix", "false"},
            {"diff.mnemonicPrefix", "false"},
            {"diff.srcPrefix", "a/"},
            {"diff.dstPrefix", "b/"},
            {"diff.relative", "false"},
            {"core.quotePath", "true"},
            // Hunks, pairs and their order as git makes them by default (an
            // empty order file keeps git's own order; a submodule's form is
            // given on the command line, with the flags that keep diff
            // programs off).
            {"diff.context", "3"},
            {"diff.interHunkContext", "0"},
            {"diff.algorithm", "default"},
            {"diff.indentHeuristic", "true"},
            {"diff.suppressBlankEmpty", "false"},
            {"diff.renames", "true"},
            {"status.renames", "true"},
            {"diff.orderFile", "/dev/null"},
            // Logs and listings.
            {"core.abbrev", "auto"},
            {"log.decorate", "auto"},
            {"log.abbrevCommit", "false"},
            {"log.date", "default"},
            {"log.follow", "false"},
            {"log.showRoot", "true"},
            {"format.pretty", "medium"},
            {"i18n.logOutputEncoding", "UTF-8"},
            {"column.ui", "never"},
            {"column.branch", "never"},
            {"column.status", "never"},
            {"column.tag", "never"},
        };
        out.insert(out.end(), defaults.begin(), defaults.end());
        return out;
    }();
    return settings;
}

}  // namespace ravel::git
