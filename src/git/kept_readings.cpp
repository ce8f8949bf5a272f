/*
 * Keeps the latest readings in a list, newest first, searched under a mutex by a key made from the
 * checkout's path. Looking a reading up leaves its place unchanged; keeping one moves its checkout
 * to the front.
 */
#include "git/kept_readings.h"

namespace ravel::git {

namespace {

std::string kept_key(std::filesystem::path const& repo) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(repo, ec);
    // Normalised as text only: "/a/./b" and "/a/b" share a key, but a symbolic link to the same
    // folder gets its own.
    return (ec ? repo : absolute).lexically_normal().native();
}

}  // namespace

std::optional<KeptReading> KeptReadings::last(std::filesystem::path const& repo) const {
    auto const key = kept_key(repo);
    std::lock_guard lock(mutex_);
    for (auto const& [at, reading] : readings_)
        if (at == key) return reading;
    return std::nullopt;
}

void KeptReadings::keep(std::filesystem::path const& repo, KeptReading reading) {
    auto key = kept_key(repo);
    std::lock_guard lock(mutex_);
    readings_.remove_if([&](auto const& kept) { return kept.first == key; });
    readings_.emplace_front(std::move(key), std::move(reading));
    if (readings_.size() > kMaxCheckouts) readings_.pop_back();
}

}  // namespace ravel::git
