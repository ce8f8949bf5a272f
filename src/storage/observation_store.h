// Vezar-Oze's observations of a project (table super_bro_observations): six
// texts per observation, both times chosen by the front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace ravel {

class Database;

/// One remembered observation.
struct ObservationRow {
    std::string id;
    std::string project_path;
    std::string text;
    std::string category;
    std::string created_at;
    std::string last_referenced_at;
};

/// The observation statements; each holds the database lock for its one
/// statement.
class ObservationStore {
public:
    explicit ObservationStore(Database& db) : db_(db) {}

    /// Stores the observation, replacing the whole row of the same id.
    Result<void> insert_observation(ObservationRow const& row);
    /// The project's 50 most recently referenced observations.
    Result<std::vector<ObservationRow>> list_observations(std::string_view project_path);
    Result<void> delete_observation(std::string_view id);

private:
    Database& db_;
};

namespace json {
template <>
struct RecordSpec<ObservationRow> {
    static constexpr std::string_view name = "ObservationRow";
    static constexpr FieldSpec fields[] = {
        required<&ObservationRow::id>("id"),
        required<&ObservationRow::project_path>("projectPath"),
        required<&ObservationRow::text>("text"),
        required<&ObservationRow::category>("category"),
        required<&ObservationRow::created_at>("createdAt"),
        required<&ObservationRow::last_referenced_at>("lastReferencedAt"),
    };
};
}  // namespace json

}  // namespace ravel
