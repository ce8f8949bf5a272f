// The action parity check: for each cross-system action a spec declares,
// some caller path and the handler path mention it, and the handler holds
// no stub marker. A plain in-process literal search over files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::spec_writer {

/// One action to check.
struct ActionParityRequest {
    std::string action;
    std::string caller_path;
    std::vector<std::string> caller_paths;
    std::string handler_path;
    std::optional<std::string> wire;
};

/// The verdict for one action.
struct ActionParityResult {
    std::string action;
    bool caller_present = false;
    bool handler_present = false;
    bool handler_stub_free = false;
    std::string status;  ///< "PASS" or "FAIL"
    std::string detail;
};

/// callerPath, then the callerPaths not already listed, blanks dropped.
std::vector<std::string> caller_list(ActionParityRequest const& request);
/// The text before "::", joined to the root unless absolute.
std::filesystem::path resolve_under(std::filesystem::path const& root, std::string_view spec_path);
/// Whether the file or folder holds one of the "|"-separated literals.
bool rg_has_match(std::filesystem::path const& path, std::string_view pattern);
/// Whether the file, or any file of the folder tree, holds one of the literals.
bool scan_for_any(std::filesystem::path const& path, std::vector<std::string> const& literals);
ActionParityResult check_one_action(std::filesystem::path const& root, ActionParityRequest const& request);
/// Every verdict in order, or "project_root is not a directory: {}".
std::expected<std::vector<ActionParityResult>, std::string> verify_action_parity(
    std::string const& project_root, std::vector<ActionParityRequest> const& actions);

}  // namespace ravel::spec_writer
