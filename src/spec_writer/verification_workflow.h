// The verification workflow section the spec writer appends once to a
// project's CLAUDE.md, and the bounded reader of a few project files.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::spec_writer {

/// The heading line by which the section is recognised.
inline constexpr std::string_view kVerificationHeading = "## DedeRevoro Verification Workflow";
/// The appended bytes: two line feeds, then the section.
std::string_view verification_section();

/// Appends the section to CLAUDE.md unless it is there: "added" or
/// "already_exists". CLAUDE.md is read as file_text reads a whole file (a
/// regular file of at most 2 MiB) and replaced whole through
/// replace_file_text (a link to another file of the project replaces that
/// file; one that leads outside the project is not written through); a
/// failed write leaves it as it was.
/// before_rename runs once the new text is whole beside it, before the rename.
std::expected<std::string, std::string> add_verification_workflow(std::string_view project_path,
                                                                  std::function<void()> const& before_rename = {});

/// One file of read_project_files.
struct FileReadResult {
    std::string path;
    bool found = false;
    std::optional<std::string> content;
    std::uint64_t total_lines = 0;
    bool truncated = false;
};
/// The first five requested files that resolve inside the project, each cut
/// to max_lines lines (read as a stream, each line cut to kBriefLineBytes).
std::vector<FileReadResult> read_project_files(std::string_view project_path, std::vector<std::string> const& paths,
                                               std::uint64_t max_lines);

}  // namespace ravel::spec_writer
