/*
 * Reads the power profile and the thermal zones of a Linux machine and publishes them as two
 * atomic values. The probe does the slow reading over D-Bus and sysfs, refresh_pressure_state
 * turns the result into stored values, and the slot keeps one state and probe pair for the
 * process. Sources that cannot be read fall back to normal power and a nominal level instead of
 * raising an error. The slot's mutex guards only its pointers and is not held while a probe runs.
 */
#include "lifecycle/resource_pressure_observer.h"

#include <charconv>
#include <string>

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "lifecycle/gio_library.h"

namespace ravel {

namespace {

namespace fs = std::filesystem;

// An unreadable file gives nullopt, while a readable but blank one gives an empty string; the trip
// loop below relies on that difference to find its end.
std::optional<std::string> read_trimmed(fs::path const& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}

// The whole trimmed text must be a number: "45000" gives 45000, while "45 C", an empty text or an
// overflowing value gives nullopt.
std::optional<long long> read_number(fs::path const& path) {
    auto text = read_trimmed(path);
    if (!text) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

// power-profiles-daemon's ActiveProfile, under either of its bus names.
std::optional<std::string> active_power_profile() {
    gio::LoadResult const& loaded = gio::load();
    // Each synchronous call opens a descriptor GLib cannot do without.
    if (!loaded.loaded || !gio::descriptor_available()) return std::nullopt;
    gio::Library const& g = loaded.library;
    GError* error = nullptr;
    GDBusConnection* bus = g.bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (error) g.error_free(error);
        return std::nullopt;
    }
    struct Name {
        char const* service;
        char const* path;
    };
    std::optional<std::string> profile;
    for (Name n : {Name{"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
                   Name{"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}}) {
        // NO_AUTO_START keeps the query from launching a daemon that is not running. The 500 ms
        // limit applies to each name, so two unanswered calls can take about a second.
        GVariant* reply = g.dbus_connection_call_sync(
            bus, n.service, n.path, "org.freedesktop.DBus.Properties", "Get",
            g.variant_new("(ss)", n.service, "ActiveProfile"), gio::variant_type("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
        if (!reply) continue;
        GVariant* value = nullptr;
        g.variant_get(reply, "(v)", &value);
        // The property arrives wrapped in a variant, so its inner type is checked before it is
        // read. The text belongs to value and is copied into profile before the unref below.
        if (value && g.variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            profile = g.variant_get_string(value, nullptr);
        if (value) g.variant_unref(value);
        g.variant_unref(reply);
        if (profile) break;
    }
    g.object_unref(bus);
    return profile;
}

class LinuxPressureProbe final : public PressureProbe {
public:
    LinuxPressureProbe(fs::path sys_root, bool use_dbus) : sys_(std::move(sys_root)), use_dbus_(use_dbus) {}

    // A profile obtained over D-Bus decides alone: "balanced" returns false without a look at the
    // ACPI file.
    bool low_power_mode() override {
        if (use_dbus_)
            if (auto profile = active_power_profile()) return *profile == "power-saver";
        auto platform = read_trimmed(sys_ / "firmware/acpi/platform_profile");
        return platform && *platform == "low-power";
    }

    // Takes the worst level over all zones. For example, a zone at 96000 with a passive trip at
    // 95000 and a critical one at 105000 gives Fair.
    ThermalState thermal_state() override {
        std::error_code ec;
        fs::directory_iterator it(sys_ / "class/thermal", ec);
        if (ec) return ThermalState::Nominal;
        ThermalState worst = ThermalState::Nominal;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto name = it->path().filename().string();
            if (!name.starts_with("thermal_zone")) continue;
            auto temp = read_number(it->path() / "temp");
            if (!temp) continue;
            // Trip points are numbered from 0, and the first missing type file ends the zone.
            for (int trip = 0;; ++trip) {
                auto type = read_trimmed(it->path() / ("trip_point_" + std::to_string(trip) + "_type"));
                if (!type) break;
                auto at = read_number(it->path() / ("trip_point_" + std::to_string(trip) + "_temp"));
                // A trip with an unreadable, zero or negative temperature is skipped without
                // ending the scan, so later trips still count.
                if (!at || *at <= 0 || *temp < *at) continue;
                ThermalState reached = *type == "critical" ? ThermalState::Critical
                                       : *type == "hot"    ? ThermalState::Serious
                                       : *type == "passive" ? ThermalState::Fair
                                                            : ThermalState::Nominal;
                // The comparison relies on the enum running from Nominal up to Critical. Unknown
                // is declared after Critical and would outrank it, so it must not be used as a
                // reached level.
                if (static_cast<int>(reached) > static_cast<int>(worst)) worst = reached;
            }
        }
        return worst;
    }

private:
    fs::path sys_;
    bool use_dbus_;
};

}  // namespace

// Spelled out because the enum values differ from the codes: a plain cast would turn Nominal into
// 0 and Unknown into 4, the code for critical.
std::uint8_t thermal_code(ThermalState state) {
    switch (state) {
    case ThermalState::Nominal: return 1;
    case ThermalState::Fair: return 2;
    case ThermalState::Serious: return 3;
    case ThermalState::Critical: return 4;
    case ThermalState::Unknown: return 0;
    }
    return 0;
}

std::unique_ptr<PressureProbe> linux_pressure_probe(fs::path sys_root, bool use_dbus) {
    return std::make_unique<LinuxPressureProbe>(std::move(sys_root), use_dbus);
}

// The two stores are separate, so a reader in between can see the new power mode beside the old
// thermal code.
void refresh_pressure_state(ResourcePressureState& state, PressureProbe& probe) {
    state.low_power_mode.store(probe.low_power_mode());
    state.thermal_code.store(thermal_code(probe.thermal_state()));
}

// Both pointers must be non-null. The refresh comes before the lock, so slow probe reads do not
// block state(), and an installed state already holds real values. A refused duplicate has had its
// own state refreshed too.
bool PressureObserverSlot::register_observer(std::shared_ptr<ResourcePressureState> state,
                                             std::shared_ptr<PressureProbe> probe) {
    refresh_pressure_state(*state, *probe);
    std::lock_guard lock(mutex_);
    if (state_) {
        spdlog::warn("[lifecycle] resource-pressure observer already registered — ignoring duplicate");
        return false;
    }
    state_ = std::move(state);
    probe_ = std::move(probe);
    spdlog::info("[lifecycle] NSProcessInfo power/thermal observer registered");
    return true;
}

// Copies the pointers under the lock and probes after releasing it; the copies keep both objects
// alive meanwhile. Does nothing before a registration.
void PressureObserverSlot::pressure_changed() {
    std::shared_ptr<ResourcePressureState> state;
    std::shared_ptr<PressureProbe> probe;
    {
        std::lock_guard lock(mutex_);
        state = state_;
        probe = probe_;
    }
    if (state && probe) refresh_pressure_state(*state, *probe);
}

std::shared_ptr<ResourcePressureState> PressureObserverSlot::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

PressureObserverSlot& process_pressure_observer() {
    static PressureObserverSlot slot;
    return slot;
}

}  // namespace ravel
