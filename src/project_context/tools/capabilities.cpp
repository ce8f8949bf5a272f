/*
 * Keeps the table of access tokens for the tool bridge and limits how many calls each may run at
 * once. mint stores a scope under a random key with its own permit pool, and resolve looks the key
 * up, renews its time and hands out both. The caller then takes a Permit from that pool for the
 * length of one call. One mutex guards the table, while the pools count atomically, so permits
 * come and go without it.
 */
#include "project_context/tools/capabilities.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"

namespace ravel::project_context::tools::bridge {

// A failed exchange reloads free, so the loop retries with the current count. With one permit left
// and two callers, one swaps 1 for 0 and the other reads 0 and gets false.
bool PermitPool::try_take() {
    int free = free_.load();
    while (free > 0)
        if (free_.compare_exchange_weak(free, free - 1)) return true;
    return false;
}

void PermitPool::give_back() { free_.fetch_add(1); }

// Not copyable, so its destructor returns the permit once, however many Permit copies share it.
struct Permit::Held {
    explicit Held(std::shared_ptr<PermitPool> from) : pool(std::move(from)) {}
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    ~Held() { pool->give_back(); }
    std::shared_ptr<PermitPool> pool;
};

std::optional<Permit> Permit::take(std::shared_ptr<PermitPool> pool) {
    if (!pool || !pool->try_take()) return std::nullopt;
    return Permit(std::make_shared<Held>(std::move(pool)));
}

BridgeState::BridgeState(std::weak_ptr<ProjectContextManager> manager, MonotonicClock clock)
    : manager_(std::move(manager)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point BridgeState::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::string BridgeState::mint(CapabilityScope scope) {
    std::string capability = new_capability();
    auto const at = now();
    std::lock_guard lock(mutex_);
    // Records whose revoke was missed would otherwise stay for the life of
    // the process: the idle ones go whenever a new one is made.
    std::erase_if(table_, [&](auto const& entry) { return at - entry.second.last_used > kCapabilityIdleLimit; });
    table_.insert_or_assign(capability,
                            CapabilityRecord{std::move(scope), at, std::make_shared<PermitPool>(kPermitsPerCapability)});
    return capability;
}

std::optional<ResolvedCapability> BridgeState::resolve(std::string_view capability) {
    std::string_view const key = trim(capability);
    if (key.empty()) return std::nullopt;
    auto const at = now();
    std::lock_guard lock(mutex_);
    auto it = table_.find(std::string(key));
    if (it == table_.end()) return std::nullopt;
    // Idle for exactly 86400 seconds still resolves; one tick more removes the record.
    if (at - it->second.last_used > kCapabilityIdleLimit) {
        table_.erase(it);
        return std::nullopt;
    }
    it->second.last_used = at;
    // The scope is copied and the pool shared, so a call in flight outlives a revoke.
    return ResolvedCapability{it->second.scope, it->second.permits};
}

std::optional<std::string> BridgeState::capability_of_session(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    for (auto const& [key, record] : table_)
        if (record.scope.session_id == session_id) return key;
    return std::nullopt;
}

std::vector<std::string> BridgeState::revoke_session(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (auto const& [key, record] : table_)
        if (record.scope.session_id == session_id) keys.push_back(key);
    // Erased in a second pass, since erasing inside the range loop would invalidate its iterator.
    for (auto const& key : keys) table_.erase(key);
    return keys;
}

void BridgeState::clear() {
    std::lock_guard lock(mutex_);
    table_.clear();
}

std::size_t BridgeState::size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::string new_capability() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<unsigned char> const bytes = random_bytes(32);
    std::string out;
    out.reserve(43);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
    }
    // 32 = 30 + 2: the last two bytes give three characters.
    std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    // Sixteen bits fill three characters, the last one padded with two zero bits: 10 groups of 4
    // plus 3 make 43.
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
    return out;
}

InternalMcpServer descriptor(std::uint16_t port, std::string_view capability) {
    return InternalMcpServer{std::string(kProjectContextServerName),
                             fmt::format("http://{}:{}{}{}", "127.0.0.1", port, "/pc-mcp/", capability)};
}

}  // namespace ravel::project_context::tools::bridge
