/*
 * Tells background work when to pause and how far to slow its polling. Activity notes, summed job
 * time and bursts of watch events become timestamps in last_activity_, which should_pause_at
 * weighs together with flags and running builds or tests. That call also moves backoff_level_,
 * which poll_interval reads, so a polling loop asks it first and takes the interval afterwards.
 * The governor's state is guarded by mutex_. SuspendDetector stands apart, takes no lock and spots
 * a system suspend by comparing two clocks.
 */
#include "project_context/resource_governor.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace ravel::project_context {

namespace {

using namespace std::chrono_literals;

struct KindWindow {
    std::string_view kind;
    std::chrono::seconds window;
};

// How long after its last sighting a kind still causes a pause. A kind returned by
// kind_of_activity needs a row here, or its timestamp has no effect.
constexpr KindWindow kWindows[] = {
    {"sleep", 30s}, {"low_power", 30s}, {"thermal", 30s}, {"shutdown", 30s}, {"build", 5s},
    {"test", 5s},   {"prompt", 5s},     {"stream", 5s},   {"high_cpu", 5s},  {"watcher_storm", 5s},
};

// Returns views of literals, so the result does not depend on the lifetime of text. An empty view
// means unknown.
std::string_view kind_of_activity(std::string_view text) {
    if (text == "sleep" || text == "system_sleep") return "sleep";
    if (text == "low_power") return "low_power";
    if (text == "thermal") return "thermal";
    if (text == "shutdown" || text == "app_shutdown") return "shutdown";
    if (text == "build" || text == "build_start" || text == "build_end") return "build";
    if (text == "test" || text == "test_start" || text == "test_end") return "test";
    if (text == "prompt" || text == "prompt_dispatch" || text == "prompt_start") return "prompt";
    if (text == "stream" || text == "stream_chunk") return "stream";
    if (text == "high_cpu") return "high_cpu";
    if (text == "watcher_storm") return "watcher_storm";
    return {};
}

std::chrono::seconds window_of(std::string_view kind) {
    for (auto const& entry : kWindows)
        if (entry.kind == kind) return entry.window;
    return 0s;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Guards against a time before the clock's epoch: 4 seconds in, a 10 second span gives now itself,
// and older entries are dropped.
template <class Clock>
typename Clock::time_point cutoff(typename Clock::time_point now, std::chrono::seconds span) {
    if (now.time_since_epoch() < span) return now;
    return now - span;
}

}  // namespace

void ResourceGovernor::note_activity_at(std::string_view activity, Clock::time_point now) {
    std::string const text = lower_ascii(trim(activity));
    if (text.empty()) return;
    std::string_view const kind = kind_of_activity(text);
    if (kind.empty()) return;
    std::lock_guard lock(mutex_);
    last_activity_.insert_or_assign(std::string(kind), now);
    // Starts and ends are counted so that overlapping runs work: two starts and one end leave 1,
    // which still pauses. A plain "build" only renews the timestamp.
    if (text == "build_start" || text == "test_start") {
        auto& count = active_[std::string(kind)];
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    } else if (text == "build_end" || text == "test_end") {
        // An end without a start leaves the count at zero instead of wrapping to a huge one.
        if (auto it = active_.find(kind); it != active_.end() && it->second > 0) --it->second;
    }
}

// Not a pure query: each true answer raises the back-off level by one and a false one resets it,
// so extra calls lengthen the poll interval.
bool ResourceGovernor::should_pause_at(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool pause = shutting_down_ || system_asleep_ || low_power_ || thermal_level_ > 2;
    if (!pause)
        pause = std::any_of(active_.begin(), active_.end(), [](auto const& entry) { return entry.second != 0; });
    if (!pause) {
        for (auto const& [kind, seen] : last_activity_) {
            // A timestamp later than now counts as just seen. With a 5 second window, 4.9 seconds
            // truncates to 4 and pauses, while 5 does not.
            auto const elapsed =
                seen > now ? 0s : std::chrono::duration_cast<std::chrono::seconds>(now - seen);
            if (elapsed < window_of(kind)) {
                pause = true;
                break;
            }
        }
    }
    if (!pause) {
        backoff_level_ = 0;
        return false;
    }
    if (backoff_level_ < std::numeric_limits<std::uint32_t>::max()) ++backoff_level_;
    return true;
}

std::chrono::milliseconds ResourceGovernor::poll_interval(std::chrono::milliseconds base) const {
    std::uint32_t level = 0;
    {
        std::lock_guard lock(mutex_);
        level = backoff_level_;
    }
    if (level == 0) return base;
    constexpr std::chrono::milliseconds kCap = 30s;
    std::uint32_t const shift = std::min<std::uint32_t>(level, 8);
    auto const count = base.count();
    // Doubles base once per level up to 30 seconds, comparing before the shift so that it cannot
    // overflow. With base 1000 ms, level 3 gives 8000 ms; at level 5 the limit is 937, so the cap
    // applies.
    std::chrono::milliseconds scaled =
        count > (kCap.count() >> shift) ? kCap : std::min(kCap, std::chrono::milliseconds(count << shift));
    // A base above the cap is kept, so backing off never polls faster than base.
    return std::max(scaled, base);
}

// Reports high load when jobs of the last 10 seconds add up to more than 5: three of 2 seconds do,
// exactly 5 seconds do not.
bool ResourceGovernor::note_job_duration_at(std::chrono::milliseconds duration, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    job_samples_.emplace_back(now, duration);
    auto const from = cutoff<Clock>(now, 10s);
    std::erase_if(job_samples_, [&](auto const& sample) { return sample.first < from; });
    while (job_samples_.size() > 64) job_samples_.pop_front();
    std::chrono::milliseconds total{0};
    for (auto const& sample : job_samples_) total += sample.second;
    if (total <= 5s) return false;
    last_activity_.insert_or_assign("high_cpu", now);
    return true;
}

bool ResourceGovernor::note_watch_events_at(std::uint64_t count, Clock::time_point now) {
    if (count == 0) return false;
    std::lock_guard lock(mutex_);
    // At most 256 entries are added per call, which bounds memory and is already enough for a
    // storm.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, 256); ++i) watch_events_.push_back(now);
    auto const from = cutoff<Clock>(now, 1s);
    while (!watch_events_.empty() && watch_events_.front() < from) watch_events_.pop_front();
    std::erase_if(watch_events_, [&](auto const& at) { return at < from; });
    // From 64 events within a second it is a storm: 40 and then 30 make 70 and count. Above 256
    // only the list is trimmed; the result is the same.
    if (watch_events_.size() > 256) {
        while (watch_events_.size() > 256) watch_events_.pop_front();
    } else if (watch_events_.size() < 64) {
        return false;
    }
    last_activity_.insert_or_assign("watcher_storm", now);
    return true;
}

void ResourceGovernor::set_system_asleep(bool asleep, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    system_asleep_ = asleep;
    if (asleep) {
        last_activity_.insert_or_assign("sleep", now);
    } else {
        // Without this, the 30 second window would keep the pause going after waking.
        last_activity_.erase("sleep");
        backoff_level_ = 0;
    }
}

void ResourceGovernor::set_low_power_mode(bool on) {
    std::lock_guard lock(mutex_);
    low_power_ = on;
    if (!on) {
        last_activity_.erase("low_power");
        backoff_level_ = 0;
    }
}

void ResourceGovernor::set_thermal_pressure(std::uint8_t level) {
    std::lock_guard lock(mutex_);
    thermal_level_ = level;
    // The limit matches the test in should_pause_at: 3 pauses, 2 does not. Each call at 2 or below
    // also resets the back-off.
    if (level <= 2) {
        last_activity_.erase("thermal");
        backoff_level_ = 0;
    }
}

void ResourceGovernor::shut_down(Clock::time_point now) {
    // Runs before the lock below because note_activity_at locks mutex_ itself.
    note_activity_at("app_shutdown", now);
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
}

std::uint32_t ResourceGovernor::backoff_level() const {
    std::lock_guard lock(mutex_);
    return backoff_level_;
}

// The boot-time clock runs on during suspend and the monotonic one stands still, so growth of the
// gap is time spent suspended. The first sample only sets the baseline.
bool SuspendDetector::observe(Sample sample) {
    std::int64_t const gap = sample.boottime_ns - sample.monotonic_ns;
    if (!seen_) {
        seen_ = true;
        last_gap_ns_ = gap;
        return false;
    }
    std::int64_t const grown = gap - last_gap_ns_;
    // Stored whatever the outcome, so one suspend is reported once and small drifts do not add up.
    last_gap_ns_ = gap;
    return grown > std::chrono::duration_cast<std::chrono::nanoseconds>(threshold_).count();
}

SuspendDetector::Sample SuspendDetector::now() {
    auto read = [](clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    return Sample{read(CLOCK_BOOTTIME), read(CLOCK_MONOTONIC)};
}

}  // namespace ravel::project_context
