#include "orchestration/writer_order.h"

#include <cstdint>

namespace ravel::orchestration {

Result<void> order_conflicting_writers(NodeDependencies const& authored, std::vector<std::size_t> const& writers,
                                       std::function<Result<bool>(std::size_t later, std::size_t earlier)> const& conflict,
                                       std::function<void(std::size_t node, std::size_t dependency)> const& add) {
    std::size_t const count = authored.size();
    // Who depends directly on each node, kept as dependencies are chosen.
    std::vector<std::vector<std::size_t>> dependents(count);
    for (std::size_t node = 0; node < count; ++node)
        for (std::size_t dependency : authored[node]) dependents[dependency].push_back(node);

    // The nodes that depend on the later writer of the pairs at hand carry
    // its stamp. They stay the same while its pairs are decided: a choice
    // either repeats a dependency that already holds, or makes the later
    // writer depend on a node that does not depend on it, which brings no
    // node a new way to it.
    std::vector<std::uint64_t> stamp(count, 0);
    std::vector<std::size_t> stack;
    for (std::size_t wi = 1; wi < writers.size(); ++wi) {
        std::size_t const later = writers[wi];
        bool walked = false;
        for (std::size_t wj = 0; wj < wi; ++wj) {
            std::size_t const earlier = writers[wj];
            if (!TRY(conflict(later, earlier))) continue;
            if (!walked) {
                stack.assign(1, later);
                while (!stack.empty()) {
                    std::size_t const x = stack.back();
                    stack.pop_back();
                    for (std::size_t d : dependents[x]) {
                        if (stamp[d] == wi) continue;
                        stamp[d] = wi;
                        stack.push_back(d);
                    }
                }
                walked = true;
            }
            if (stamp[earlier] == wi) {
                add(earlier, later);
                dependents[later].push_back(earlier);
            } else {
                add(later, earlier);
                dependents[earlier].push_back(later);
            }
        }
    }
    return {};
}

}  // namespace ravel::orchestration
