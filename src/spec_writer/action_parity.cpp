/*
 * Decides, for each declared action, whether a caller path and the handler path hold the same term
 * and whether the handler holds no stub marker. verify_action_parity checks the root once and
 * passes each request to check_one_action, which picks the term, resolves the paths and asks
 * rg_has_match. That splits its pattern into literals, and scan_for_any looks for them in one file
 * or through a folder tree. No state is kept between requests, and a path that cannot be stat'ed
 * counts as holding nothing.
 */
#include "spec_writer/action_parity.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "spec_writer/spec_context.h"
#include "spec_writer/tree_walk.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

// Bars separate the markers, since rg_has_match splits on them and trims each piece; a marker can
// therefore neither contain a bar nor depend on spaces at its ends.
constexpr std::string_view kStubMarkers =
    "until then|raise NotImplementedError|TODO: implement|unknown action|pass  # stub|return 501";

}  // namespace

std::vector<std::string> caller_list(ActionParityRequest const& request) {
    std::vector<std::string> callers;
    // trim only decides whether the path is blank; the path itself is stored as given.
    if (!trim(request.caller_path).empty()) callers.push_back(request.caller_path);
    for (auto const& path : request.caller_paths) {
        // Order is kept and repeats are dropped by exact text: "a" with ["b", "a", " "] gives "a",
        // "b".
        if (trim(path).empty() || std::find(callers.begin(), callers.end(), path) != callers.end()) continue;
        callers.push_back(path);
    }
    return callers;
}

fs::path resolve_under(fs::path const& root, std::string_view spec_path) {
    // Without "::" find gives npos and the whole text is the path; "src/a.py::run" under /p
    // becomes /p/src/a.py.
    std::string_view const file = spec_path.substr(0, spec_path.find("::"));
    fs::path const path{std::string(file)};
    return path.is_absolute() ? path : root / path;
}

bool scan_for_any(fs::path const& path, std::vector<std::string> const& literals) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return file_contains_any(path, literals);
    if (!S_ISDIR(st.st_mode)) return false;
    static const std::set<std::string> kSkipped = {".git", ".next", ".venv", "target", "dist", "build", "__pycache__",
                                                   "node_modules"};
    return walk_tree(path, [&](fs::path const& entry, std::string const& name, bool is_dir, std::size_t) {
        if (is_dir) return kSkipped.contains(name) ? WalkStep::Skip : WalkStep::Descend;
        // One hit is enough, so the walk stops at the first file that matches.
        return file_contains_any(entry, literals) ? WalkStep::Stop : WalkStep::Skip;
    });
}

bool rg_has_match(fs::path const& path, std::string_view pattern) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::vector<std::string> literals;
    // The loop ends after the piece that has no bar behind it, so "a| b |" yields "a" and "b" and
    // the empty tail is dropped.
    for (std::size_t start = 0;;) {
        std::size_t const bar = pattern.find('|', start);
        std::string_view const piece = trim(pattern.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (!piece.empty()) literals.emplace_back(piece);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (literals.empty()) return false;
    return scan_for_any(path, literals);
}

ActionParityResult check_one_action(fs::path const& root, ActionParityRequest const& request) {
    std::string_view const wire = request.wire ? trim(*request.wire) : std::string_view();
    bool const from_wire = !wire.empty();
    std::string const term = from_wire ? std::string(wire) : request.action;
    std::string_view const kind = from_wire ? "wire" : "action";
    std::vector<std::string> callers = caller_list(request);
    // With no caller named, the whole project tree is searched.
    if (callers.empty()) callers.push_back(".");

    ActionParityResult result;
    result.action = request.action;
    result.caller_present = std::any_of(callers.begin(), callers.end(),
                                        [&](std::string const& c) { return rg_has_match(resolve_under(root, c), term); });
    fs::path const handler = resolve_under(root, request.handler_path);
    result.handler_present = rg_has_match(handler, term);
    struct stat st {};
    // The stat is needed because rg_has_match answers false for a missing path, which would
    // otherwise read as free of stubs.
    result.handler_stub_free = ::stat(handler.c_str(), &st) == 0 && !rg_has_match(handler, kStubMarkers);
    result.status = "FAIL";
    // All three flags are already set; detail explains only the first one that failed.
    if (!result.caller_present) {
        result.detail = fmt::format("no caller path in [{}] references {} '{}'", join(callers, ", "), kind, term);
    } else if (!result.handler_present) {
        result.detail = fmt::format(
            "handler path '{}' does not reference {} '{}' \u2014 the other side of this call has not been implemented",
            request.handler_path, kind, term);
    } else if (!result.handler_stub_free) {
        result.detail = fmt::format(
            "handler path '{}' contains a stub/NotImplemented/unknown-action marker \u2014 implementation is incomplete",
            request.handler_path);
    } else {
        result.status = "PASS";
        std::string const suffix = from_wire ? fmt::format(" (wire for action '{}')", request.action) : "";
        result.detail = fmt::format("caller + handler both reference '{}' and handler is stub-free{}", term, suffix);
    }
    return result;
}

std::expected<std::vector<ActionParityResult>, std::string> verify_action_parity(
    std::string const& project_root, std::vector<ActionParityRequest> const& actions) {
    fs::path const root(project_root);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("project_root is not a directory: {}", project_root));
    std::vector<ActionParityResult> results;
    results.reserve(actions.size());
    for (auto const& action : actions) results.push_back(check_one_action(root, action));
    return results;
}

}  // namespace ravel::spec_writer
