// Case folders under a client's "cases" folder, named by their slugs.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

std::filesystem::path case_dir(std::filesystem::path const& root, std::string_view folder, std::string_view slug);
std::filesystem::path case_json_path(std::filesystem::path const& root, std::string_view folder, std::string_view slug);
std::filesystem::path portal_snapshot_path(std::filesystem::path const& root, std::string_view folder,
                                           std::string_view slug);

/// A numbered case (open) or, without a number, a draft.
Outcome<CaseRecord> create_case(std::filesystem::path const& root, std::string_view client,
                                std::optional<std::string> const& number);
/// The client's cases, most recently updated first.
Outcome<std::vector<CaseRecord>> list_cases(std::filesystem::path const& root, std::string_view client);
Outcome<CaseRecord> get_case(std::filesystem::path const& root, std::string_view client, std::string_view slug);
/// As get_case, with the client's folder name.
Outcome<CaseRecord> load_case_record(std::filesystem::path const& root, std::string_view folder,
                                     std::string_view slug);
/// Writes case.json into the folder named by the record's slug.
Outcome<void> save_case_record(std::filesystem::path const& root, std::string_view folder, CaseRecord const& record);
/// Every non-empty trimmed case number of the cabinet.
Outcome<std::set<std::string>> list_known_case_numbers(std::filesystem::path const& root);

/// "Case '{}' was not found."
std::string case_not_found(std::string_view slug);

}  // namespace ravel::practice
