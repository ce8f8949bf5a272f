/*
 * Turns a version text into a support level, names the levels, and runs an executable to collect
 * its output. The two name functions map the same levels to two spellings, one for JSON and one
 * for messages. The run and the classification meet only through an optional string, so a failed
 * run can end as an unread version rather than an error.
 */
#include "agents/opencode/cli_detection.h"

#include "process/semver.h"
#include "process/subprocess.h"

namespace ravel::agents::acp {

namespace fs = std::filesystem;

std::string_view support_level_json_text(SupportLevel level) {
    switch (level) {
        case SupportLevel::Supported: return "supported";
        case SupportLevel::UntestedNewer: return "untested_newer";
        case SupportLevel::UnsupportedOld: return "unsupported_old";
        case SupportLevel::NotInstalled: return "not_installed";
    }
    return "not_installed";
}

std::string_view support_level_name(SupportLevel level) {
    switch (level) {
        case SupportLevel::Supported: return "Supported";
        case SupportLevel::UntestedNewer: return "UntestedNewer";
        case SupportLevel::UnsupportedOld: return "UnsupportedOld";
        case SupportLevel::NotInstalled: return "NotInstalled";
    }
    return "NotInstalled";
}

SupportLevel classify_version_support(std::optional<std::string> const& parsed, std::string_view minimum,
                                      std::string_view tested_max) {
    // An unreadable version counts as newer, not as old or absent, because an executable may still
    // be there. With minimum "1.2.0" and tested_max "1.4.0", "1.1.9" is UnsupportedOld, "1.4.0" is
    // Supported and "1.4.1" is UntestedNewer.
    if (!parsed) return SupportLevel::UntestedNewer;
    auto version = SemVer::parse(*parsed);
    if (!version) return SupportLevel::UntestedNewer;
    auto const low = SemVer::parse(minimum);
    auto const high = SemVer::parse(tested_max);
    // A bound that does not parse is skipped, so the other one still decides.
    if (low && compare_semver(*version, *low) < 0) return SupportLevel::UnsupportedOld;
    if (high && compare_semver(*version, *high) > 0) return SupportLevel::UntestedNewer;
    return SupportLevel::Supported;
}

std::optional<std::string> run_cli_for_output(fs::path const& executable, std::vector<std::string> const& args,
                                              std::chrono::milliseconds limit) {
    SpawnOptions options;
    // A bare name would be looked up in PATH; the caller means this path.
    std::string program = executable.native();
    // "opencode" becomes "./opencode"; "bin/opencode" and absolute paths stay as they are.
    if (program.find('/') == std::string::npos) program = "./" + program;
    options.argv.push_back(std::move(program));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    auto ran = run_with_deadline(std::move(options), limit);
    // A run that printed a version but exited with another status gives nothing, and its error
    // output is dropped.
    if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
    return std::move(ran->stdout_text);
}

}  // namespace ravel::agents::acp
