// What an integrated terminal of a headless instance has printed, as its
// "terminal-output-{id}" events carried it.
#pragma once

#include <chrono>
#include <string>

#include "support/harness.h"
#include "support/sync.h"

namespace ravel::test {

/// Every byte the terminal id printed so far, in order.
inline std::string terminal_output(Harness& h, std::string const& id) {
    std::string text;
    for (auto const& e : h.events("terminal-output-" + id)) text += e["payload"].get<std::string>();
    return text;
}

/// Whether the terminal id prints needle before eventually gives up.
inline bool terminal_output_contains(Harness& h, std::string const& id, std::string const& needle) {
    return eventually([&] {
        (void)h.wait_for([](Json const&) { return false; }, std::chrono::milliseconds(20));
        return terminal_output(h, id).find(needle) != std::string::npos;
    });
}

}  // namespace ravel::test
