// The implementation guides of projects (table implementation_guides): one
// opaque JSON document per guide, bound to a project path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel {

class Database;

/// A stored guide: its id and its document text.
struct StoredGuide {
    std::string id;
    std::string data_json;
};

/// Which step of a guide save failed.
struct GuideSaveError {
    enum class Step { Clear, Insert };
    Step step;
    AppError error;
};

/// Reads and writes implementation_guides. Every method holds the database
/// lock for all of its statements.
class GuideStore {
public:
    explicit GuideStore(Database& db) : db_(db) {}

    /// Inserts a row with both times set to datetime('now').
    /// Error: "Insert guide failed: {}".
    Result<void> insert_guide(std::string_view id, std::string_view project_path, std::string_view data_json);
    /// Replaces a guide's document and sets updated_at; no row is no error.
    /// Error: "Update guide failed: {}".
    Result<void> update_guide(std::string_view id, std::string_view data_json);
    /// The project's guide with the latest updated_at, if any.
    /// Error: "Get guide failed: {}".
    Result<std::optional<StoredGuide>> get_guide_for_project(std::string_view project_path);
    /// Error: "Delete guide failed: {}".
    Result<void> delete_guide(std::string_view id);
    /// Error: "Delete guides for project failed: {}".
    Result<void> delete_guides_for_project(std::string_view project_path);

    /// Makes a new guide the project's only one, in one transaction: deletes
    /// the project's guides and inserts "guide-{now_ms}"; when another guide
    /// already holds that id, the next millisecond is tried. A failure leaves
    /// the earlier guides in place. Returns the new id.
    std::expected<std::string, GuideSaveError> replace_project_guide(std::string_view project_path,
                                                                     std::string_view data_json, std::int64_t now_ms);

private:
    Database& db_;
};

}  // namespace ravel
