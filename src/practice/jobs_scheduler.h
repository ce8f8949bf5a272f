// The hourly portal-watching runs for the cabinet the settings name.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "json/json_fwd.h"
#include "practice/jobs.h"

namespace ravel {
class TimerService;
}

namespace ravel::practice {

class StudioJobsState;

/// Sends one event to the front end.
using StudioEmitter = std::function<void(std::string_view event, Json const& payload)>;

/// The cabinet of a "lawyer" or "other" profile whose cabinet.json exists.
std::optional<std::filesystem::path> cabinet_root_from_settings();
/// As above, from given settings values.
std::optional<std::filesystem::path> cabinet_root_from(std::optional<std::string> const& profile,
                                                       std::optional<std::string> const& cabinet_path,
                                                       std::optional<std::string> const& cabinet_name);

/// One scheduler pass for the cabinet: each enabled job by itself, unless a
/// run holds the flag (or, with the catch-up rule, one started recently).
void run_scheduled_tick(StudioJobsState& state, std::filesystem::path const& root, StudioEmitter const& emit,
                        bool catch_up);

/// 15 s after set-up, then every 3600 s after the previous pass ended.
void spawn_scheduler(TimerService& timers, std::shared_ptr<StudioJobsState> state, StudioEmitter emit);

/// Sinks that send a run's events to the front end.
ProgressSink progress_emitter(StudioEmitter emit);
FinishedSink finished_emitter(StudioEmitter emit);

}  // namespace ravel::practice
