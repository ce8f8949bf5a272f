// The files of a run's evidence folder opened by the front end: images as
// data URLs, text artefacts, and the run whose report was written last.
// A path from the front end is confined to the run's evidence folder: the
// file read is the one whose canonical path was checked.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::browser_proof {

/// "data:{mime};base64,{bytes}" of an image below the run's evidence folder,
/// looked for in "screenshots" by its file name when the path cannot be read.
std::expected<std::string, std::string> read_evidence_image(std::string_view project, std::string_view run_id,
                                                            std::string_view rel_path);

/// The UTF-8 text of a file below the run's evidence folder.
std::expected<std::string, std::string> read_evidence_artifact(std::string_view project, std::string_view run_id,
                                                               std::string_view rel_path);

/// The run whose report.json has the latest modification time; none when
/// no run has one.
std::optional<std::string> find_latest_report_run_id(std::string_view project);

/// The MIME type of an image path by its extension, or none.
std::optional<std::string_view> image_mime_type(std::string_view rel_path);

/// Whether a "/"-separated path has a ".." component.
bool has_parent_step(std::string_view path);

/// Whether child lies inside (or is) parent, compared by whole components.
bool path_inside(std::string_view parent, std::string_view child);

/// The canonical path of an existing path (links followed), or the system
/// error's text.
std::expected<std::string, std::string> canonical_path(std::string const& path);

/// The whole file at a canonical path, opened without following a link in
/// its last component.
std::expected<std::string, std::string> read_canonical_file(std::string const& canonical);

}  // namespace ravel::browser_proof
