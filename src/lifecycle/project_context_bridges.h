// The two bridges that carry machine conditions to project context's
// resource governor every 5 s: the system-asleep flag, and the low-power mode
// with the thermal level.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ravel {

class TimerService;
class PressureProbe;
struct ResourcePressureState;

/// What the bridges tell project context's resource governor.
class ResourceGovernorSignals {
public:
    virtual ~ResourceGovernorSignals() = default;
    virtual void set_system_asleep(bool asleep) = 0;
    virtual void set_low_power_mode(bool enabled) = 0;
    /// 0 unrecognised, 1 nominal, 2 fair, 3 serious, 4 critical.
    virtual void set_thermal_pressure(std::uint8_t code) = 0;
};

/// Governor signals handed to three callbacks (the project-context
/// manager's governor at start-up).
class ForwardingGovernorSignals final : public ResourceGovernorSignals {
public:
    ForwardingGovernorSignals(std::function<void(bool)> asleep, std::function<void(bool)> low_power,
                              std::function<void(std::uint8_t)> thermal)
        : asleep_(std::move(asleep)), low_power_(std::move(low_power)), thermal_(std::move(thermal)) {}
    void set_system_asleep(bool asleep) override { asleep_(asleep); }
    void set_low_power_mode(bool enabled) override { low_power_(enabled); }
    void set_thermal_pressure(std::uint8_t code) override { thermal_(code); }

private:
    std::function<void(bool)> asleep_;
    std::function<void(bool)> low_power_;
    std::function<void(std::uint8_t)> thermal_;
};

/// Forwards the asleep flag when it differs from the last value forwarded
/// (initially not asleep).
class SleepBridge {
public:
    void poll(bool asleep, ResourceGovernorSignals& governor);

private:
    bool last_ = false;
};

/// Forwards low power and thermal level when they differ from the last
/// forwarded values; the first poll forwards both.
class PressureBridge {
public:
    void poll(ResourcePressureState const& state, ResourceGovernorSignals& governor);

private:
    std::optional<bool> last_low_power_;
    int last_thermal_ = -1;  // equals no code
};

/// Polls asleep every 5 s, the first time 5 s from now.
void spawn_project_context_sleep_bridge(TimerService& timers, std::shared_ptr<std::atomic<bool>> asleep,
                                        std::shared_ptr<ResourceGovernorSignals> governor);

/// Every 5 s, the first time at once: refreshes state from probe, then
/// forwards what changed.
void spawn_project_context_resource_pressure_bridge(TimerService& timers, std::shared_ptr<ResourcePressureState> state,
                                                    std::shared_ptr<PressureProbe> probe,
                                                    std::shared_ptr<ResourceGovernorSignals> governor);

}  // namespace ravel
