// An in-memory key store that counts writes and can refuse access.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "cloud/key_store.h"

namespace ravel::cloud::testing {

// Entries and refusals are both keyed by the pair of service and account. The overrides and
// vault() each take the same non-recursive mutex, so none of them may call another. The public
// fields are not guarded by themselves: a test touching them while other threads use the store
// must hold mutex.
class FakeKeyStore final : public KeyStore {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                std::string_view account) override {
        std::lock_guard lock(mutex);
        // Counted before the refusal check, so a refused read counts too, while a refused write
        // returns before its counter.
        ++reads;
        auto key = std::make_pair(std::string(service), std::string(account));
        if (refused.contains(key)) return std::unexpected(std::string("access refused"));
        auto it = entries.find(key);
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::string_view password) override {
        std::lock_guard lock(mutex);
        if (refuse_writes) return std::unexpected(std::string("access refused"));
        ++writes;
        entries[{std::string(service), std::string(account)}] = std::string(password);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex);
        // Erasing a missing key still succeeds, and neither refused nor refuse_writes is
        // consulted.
        entries.erase({std::string(service), std::string(account)});
        return {};
    }
    std::string vault() {
        std::lock_guard lock(mutex);
        // operator[] adds an empty entry when none is stored, so a later read finds an empty
        // string, not nullopt.
        return entries[{std::string(kCloudCredentialsService), "vault-v1"}];
    }

    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::set<std::pair<std::string, std::string>> refused;
    bool refuse_writes = false;
    int reads = 0;
    int writes = 0;
};

}  // namespace ravel::cloud::testing
