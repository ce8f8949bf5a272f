/*
 * Reads a run and then its events through one store, giving both or an error text.
 */
#include "run_modes/voz_journal.h"

#include <fmt/format.h>

namespace ravel::run_modes {

std::expected<VozJournal, std::string> read_voz_journal(Database& db, std::string_view run_id) {
    VozStore store(db);
    auto run = store.get_voz_run(run_id);
    if (!run) return std::unexpected(run.error().message());
    // The read itself succeeded but found no run, which is a different failure from the storage
    // error above.
    if (!*run) return std::unexpected(fmt::format("Voz run not found: {}", run_id));
    auto events = store.list_voz_events(run_id);
    if (!events) return std::unexpected(events.error().message());
    return VozJournal{std::move(**run), std::move(*events)};
}

}  // namespace ravel::run_modes
