/*
 * Polls shared machine conditions on a timer and passes them to the resource governor only when
 * they change. Each spawn function creates one bridge that remembers the last forwarded values,
 * and its timer callback shares ownership of everything it reads or calls. The bridges take no
 * lock, so polls of the same bridge must not overlap.
 */
#include "lifecycle/project_context_bridges.h"

#include "lifecycle/resource_pressure_observer.h"
#include "runtime/timer_service.h"

namespace ravel {

namespace {
constexpr auto kBridgePeriod = std::chrono::seconds(5);
}  // namespace

// A sleep that begins and ends between two polls never reaches the governor.
void SleepBridge::poll(bool asleep, ResourceGovernorSignals& governor) {
    if (asleep == last_) return;
    last_ = asleep;
    governor.set_system_asleep(asleep);
}

void PressureBridge::poll(ResourcePressureState const& state, ResourceGovernorSignals& governor) {
    bool low_power = state.low_power_mode.load();
    if (!last_low_power_ || *last_low_power_ != low_power) {
        last_low_power_ = low_power;
        governor.set_low_power_mode(low_power);
    }
    std::uint8_t code = state.thermal_code.load();
    // Codes above 4 count as unrecognised: a 7 becomes 0, and is forwarded on the first poll
    // because 0 differs from the initial -1.
    if (code > 4) code = 0;
    if (code != last_thermal_) {
        last_thermal_ = code;
        governor.set_thermal_pressure(code);
    }
}

void spawn_project_context_sleep_bridge(TimerService& timers, std::shared_ptr<std::atomic<bool>> asleep,
                                        std::shared_ptr<ResourceGovernorSignals> governor) {
    // Held by pointer so that the last value survives from tick to tick, even if the callback is
    // copied.
    auto bridge = std::make_shared<SleepBridge>();
    timers.every(kBridgePeriod, kBridgePeriod,
                 [bridge, asleep = std::move(asleep), governor = std::move(governor)] {
                     bridge->poll(asleep->load(), *governor);
                 });
}

void spawn_project_context_resource_pressure_bridge(TimerService& timers, std::shared_ptr<ResourcePressureState> state,
                                                    std::shared_ptr<PressureProbe> probe,
                                                    std::shared_ptr<ResourceGovernorSignals> governor) {
    auto bridge = std::make_shared<PressureBridge>();
    timers.every(std::chrono::milliseconds(0), kBridgePeriod,
                 [bridge, state = std::move(state), probe = std::move(probe), governor = std::move(governor)] {
                     refresh_pressure_state(*state, *probe);
                     bridge->poll(*state, *governor);
                 });
}

}  // namespace ravel
