/*
 * Exercises the sleep and pressure observers, the bridges that pass their state on, the on-demand
 * GIO loader and the activity token. Observers are registered in a slot together with a shared
 * state object; a hand-fired source or a settable probe then drives changes, and the tests read
 * the atomics in that state. The bridges are polled directly and report to a recording governor.
 * The Linux probe is pointed at a temporary directory laid out like sysfs, so its cases do not
 * depend on the machine's own sensors.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "lifecycle/activity_assertion.h"
#include "lifecycle/gio_library.h"
#include "lifecycle/project_context_bridges.h"
#include "lifecycle/resource_pressure_observer.h"
#include "lifecycle/sleep_observer.h"
#include "log_dir_fixture.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

std::shared_ptr<SleepState> fresh_sleep_state() {
    return std::make_shared<SleepState>(
        SleepState{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::int64_t>>(0)});
}

// A notification source the test fires by hand.
struct FakeSleepSource final : SleepNotifications {
    // Belongs to the test and must still exist when subscribe runs, which moves the observer's
    // callback into it. The test can then fire events after the slot has taken the source.
    std::function<void(bool)>* out;
    explicit FakeSleepSource(std::function<void(bool)>* o) : out(o) {}
    bool subscribe(std::function<void(bool)> on) override {
        *out = std::move(on);
        return true;
    }
};

TEST(SleepObserver, NotificationsSetTheFlagAndTheWakeTime) {
    ScopedStateHome logs;
    auto state = fresh_sleep_state();
    std::function<void(bool)> fire;
    SleepObserverSlot slot;
    ASSERT_TRUE(slot.register_observer(state, std::make_unique<FakeSleepSource>(&fire)));
    // Calling an empty std::function throws, so the test stops here if the slot never subscribed.
    ASSERT_TRUE(fire);
    fire(true);
    EXPECT_TRUE(state->system_asleep->load());
    // Going to sleep must leave the wake time alone; it still has its starting value.
    EXPECT_EQ(state->last_wake_epoch_secs->load(), 0);
    fire(false);
    EXPECT_FALSE(state->system_asleep->load());
    // The callback carries only a bool, so the exact time is unknown here and just a lower bound
    // can be checked. The log line below is built from the stored value for the same reason.
    EXPECT_GT(state->last_wake_epoch_secs->load(), 1'700'000'000);
    EXPECT_EQ(logs.lines("wake"),
              (std::vector<std::string>{"ns:will-sleep",
                                        fmt::format("ns:did-wake | epoch_s={}", state->last_wake_epoch_secs->load())}));

    // A second registration changes nothing.
    auto other = fresh_sleep_state();
    std::function<void(bool)> fire_other;
    EXPECT_FALSE(slot.register_observer(other, std::make_unique<FakeSleepSource>(&fire_other)));
    EXPECT_EQ(slot.state(), state);
    // Still empty, so the refused source was never subscribed.
    EXPECT_FALSE(fire_other);
}

TEST(SleepObserver, DidWakeStoresTheTimeBeforeClearingTheFlag) {
    ScopedStateHome logs;
    auto state = fresh_sleep_state();
    SleepObserver observer(state);
    observer.will_sleep();
    // Here the time is passed in, so the stored value can be compared exactly.
    observer.did_wake(1234);
    EXPECT_EQ(state->last_wake_epoch_secs->load(), 1234);
    EXPECT_FALSE(state->system_asleep->load());
    observer.did_wake(-5);  // a clock before the epoch counts as 0
    EXPECT_EQ(state->last_wake_epoch_secs->load(), 0);
}

TEST(SleepObserver, LogindSourceWithoutASystemBusStaysDormant) {
    // Containers and CI have no system bus: subscribing reports false and
    // nothing is delivered; with a bus it subscribes. Either way no hang.
    auto source = logind_sleep_notifications();
    bool delivered = false;
    source->subscribe([&](bool) { delivered = true; });
    // The callback refers to a local variable, so the source is destroyed while that variable is
    // still alive and before it is read.
    source.reset();
    EXPECT_FALSE(delivered);
}

TEST(GioLibrary, LoadsOnDemandWithEveryFunctionBound) {
    // A misspelt name would leave both observers dormant on every machine.
    gio::LoadResult const& loaded = gio::load();
    ASSERT_TRUE(loaded.loaded) << loaded.failure;
    EXPECT_TRUE(loaded.failure.empty());
    // The same address on a second call shows that the result is kept, not loaded again.
    EXPECT_EQ(&gio::load(), &loaded);
    // One bound call that needs no bus: a context made and released.
    GMainContext* context = loaded.library.main_context_new();
    ASSERT_NE(context, nullptr);
    loaded.library.main_context_unref(context);
}

// Lays out one zone directory as sysfs does: the temperature in thousandths of a degree Celsius,
// and for each trip a numbered pair of files. With {"active", 50000} first, trip_point_0_type
// holds "active" and trip_point_0_temp holds 50000.
void write_zone(std::filesystem::path const& zone, long temp, std::vector<std::pair<std::string, long>> trips) {
    write_text(zone / "temp", std::to_string(temp) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
        write_text(zone / fmt::format("trip_point_{}_type", i), trips[i].first + "\n");
        write_text(zone / fmt::format("trip_point_{}_temp", i), std::to_string(trips[i].second) + "\n");
    }
}

TEST(PressureProbe, ThermalLevelFromTheHottestZoneAndLowPowerFromThePlatformProfile) {
    struct Case {
        std::string name;
        // Each zone is its temperature followed by its trips as type and threshold.
        std::vector<std::pair<long, std::vector<std::pair<std::string, long>>>> zones;
        ThermalState want;
    };
    std::vector<std::pair<std::string, long>> trips = {
        {"active", 50000}, {"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
    // A trip counts from its exact threshold: 80000 meets the passive trip and gives Fair. 60000
    // passes only the active trip, which leaves the level Nominal, and 99000 lies between hot and
    // critical, giving Serious. A threshold of 0 marks a disabled trip, so 70000 does not reach
    // it.
    Case const cases[] = {
        {"no zones", {}, ThermalState::Nominal},
        {"cool", {{45000, trips}}, ThermalState::Nominal},
        {"active fan only", {{60000, trips}}, ThermalState::Nominal},
        {"passive trip", {{80000, trips}}, ThermalState::Fair},
        {"hot trip", {{99000, trips}}, ThermalState::Serious},
        {"critical trip", {{120000, trips}}, ThermalState::Critical},
        {"hottest zone counts", {{40000, trips}, {96000, trips}}, ThermalState::Serious},
        {"disabled trip", {{70000, {{"passive", 0}}}}, ThermalState::Nominal},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so zones written for an earlier case cannot raise the
        // level of a later one.
        TempDir sys;
        std::filesystem::create_directories(sys / "class/thermal");
        for (std::size_t i = 0; i < c.zones.size(); ++i)
            write_zone(sys / fmt::format("class/thermal/thermal_zone{}", i), c.zones[i].first, c.zones[i].second);
        // A neighbour that is not a thermal zone and has no temp file; it must not affect the
        // result.
        write_text(sys / "class/thermal/cooling_device0/type", "Fan\n");
        auto probe = linux_pressure_probe(sys.path(), /*use_dbus=*/false);
        EXPECT_EQ(probe->thermal_state(), c.want);
    }

    // The profile file does not exist at first, which means no low-power mode. The same probe then
    // follows both rewrites, so the file has to be read on each call.
    TempDir sys;
    auto probe = linux_pressure_probe(sys.path(), false);
    EXPECT_FALSE(probe->low_power_mode());
    write_text(sys / "firmware/acpi/platform_profile", "balanced\n");
    EXPECT_FALSE(probe->low_power_mode());
    write_text(sys / "firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(probe->low_power_mode());
}

// A probe whose answers the test sets.
struct FakeProbe final : PressureProbe {
    bool low = false;
    ThermalState thermal = ThermalState::Nominal;
    bool low_power_mode() override { return low; }
    ThermalState thermal_state() override { return thermal; }
};

// Records what the bridges forward.
struct RecordingGovernor final : ResourceGovernorSignals {
    std::vector<std::string> calls;
    void set_system_asleep(bool v) override { calls.push_back(fmt::format("asleep={}", v)); }
    void set_low_power_mode(bool v) override { calls.push_back(fmt::format("low_power={}", v)); }
    // fmt prints a std::uint8_t as a number, so code 2 becomes "thermal=2" and not a control
    // character.
    void set_thermal_pressure(std::uint8_t code) override { calls.push_back(fmt::format("thermal={}", code)); }
};

TEST(PressureObserver, RegistrationRefreshesAndANotificationRefreshesAgain) {
    auto state = std::make_shared<ResourcePressureState>();
    auto probe = std::make_shared<FakeProbe>();
    probe->low = true;
    probe->thermal = ThermalState::Serious;
    PressureObserverSlot slot;
    ASSERT_TRUE(slot.register_observer(state, probe));
    // No notification has been sent yet, so these values come from the registration itself.
    // Serious is stored as 3, and Unknown further down as 0.
    EXPECT_TRUE(state->low_power_mode.load());
    EXPECT_EQ(state->thermal_code.load(), 3);
    probe->thermal = ThermalState::Unknown;
    slot.pressure_changed();
    EXPECT_EQ(state->thermal_code.load(), 0);
    EXPECT_FALSE(slot.register_observer(std::make_shared<ResourcePressureState>(), probe));
    EXPECT_EQ(slot.state(), state);
}

TEST(Bridges, ForwardOnlyChanges) {
    RecordingGovernor governor;
    SleepBridge sleep;
    // The bridge starts out assuming the system is awake, so the leading false values forward
    // nothing. Only the step to true and the step back do.
    for (bool asleep : {false, false, true, true, false}) sleep.poll(asleep, governor);
    EXPECT_EQ(governor.calls, (std::vector<std::string>{"asleep=true", "asleep=false"}));

    governor.calls.clear();
    ResourcePressureState state;
    // Unlike the sleep bridge, this one has no assumed starting value.
    PressureBridge pressure;
    auto poll = [&](bool low, std::uint8_t thermal) {
        state.low_power_mode = low;
        state.thermal_code = thermal;
        pressure.poll(state, governor);
    };
    poll(false, 2);  // the first poll forwards both
    poll(false, 3);
    poll(false, 2);
    poll(true, 2);
    // The comparison uses the code after it is mapped: 9 becomes 0, which differs from 2 and is
    // forwarded once. The real 0 in the next poll then counts as unchanged.
    poll(true, 9);  // an out-of-range code is forwarded as 0
    poll(true, 0);
    EXPECT_EQ(governor.calls, (std::vector<std::string>{"low_power=false", "thermal=2", "thermal=3", "thermal=2",
                                                        "low_power=true", "thermal=0"}));
}

TEST(ActivityToken, KeepsItsReasonAcrossMoves) {
    auto token = ActivityToken::acquire(kActivityReason);
    // The reason must travel with the token, since the new owner is the one asked for it.
    ActivityToken moved = std::move(token);
    EXPECT_EQ(moved.reason(), kActivityReason);
}

}  // namespace
}  // namespace ravel::test
