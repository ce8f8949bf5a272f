// The resource-pressure observer: keeps the machine's low-power mode and
// thermal level in a shared record that the project-context bridge reads.
// On Linux the values come from power-profiles-daemon (or the ACPI platform
// profile) and from the thermal zones' trip points.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace ravel {

/// Thermal state as the operating system reports it.
enum class ThermalState { Nominal, Fair, Serious, Critical, Unknown };

/// The pressure values shared between the observer and the bridge.
struct ResourcePressureState {
    std::atomic<bool> low_power_mode{false};
    /// 0 unrecognised, 1 nominal, 2 fair, 3 serious, 4 critical.
    std::atomic<std::uint8_t> thermal_code{0};
};

/// The code of a thermal state: nominal 1 ... critical 4, unknown 0.
std::uint8_t thermal_code(ThermalState state);

/// Where the machine's conditions are read.
class PressureProbe {
public:
    virtual ~PressureProbe() = default;
    virtual bool low_power_mode() = 0;
    virtual ThermalState thermal_state() = 0;
};

/// The Linux probe. Low power: power-profiles-daemon's active profile is
/// "power-saver", else (no daemon) the ACPI platform profile is "low-power".
/// Thermal: the hottest zone against its trip points: at a critical trip
/// Critical, at a hot trip Serious, at a passive trip Fair, else Nominal.
/// sys_root replaces "/sys" (tests).
std::unique_ptr<PressureProbe> linux_pressure_probe(std::filesystem::path sys_root = "/sys", bool use_dbus = true);

/// Reads the probe into the state.
void refresh_pressure_state(ResourcePressureState& state, PressureProbe& probe);

/// The once-per-process registration of the observer.
class PressureObserverSlot {
public:
    /// Refreshes state from probe, then installs it unless one is installed
    /// already (then refused with a warning, false). The probe is kept for
    /// later refreshes.
    bool register_observer(std::shared_ptr<ResourcePressureState> state, std::shared_ptr<PressureProbe> probe);
    /// Refreshes the installed state (what a change notification does).
    void pressure_changed();
    std::shared_ptr<ResourcePressureState> state() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ResourcePressureState> state_;
    std::shared_ptr<PressureProbe> probe_;
};

/// The process's slot.
PressureObserverSlot& process_pressure_observer();

}  // namespace ravel
