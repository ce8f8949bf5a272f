/*
 * Keeps delivered decisions in a map for lookup and their ids in a queue by age, so that the
 * oldest can be evicted first.
 */
#include "approval/decision_receipts.h"

#include <utility>

namespace ravel {

ReceiptCheck DecisionReceipts::check(std::string const& request_id, Json const& decision) const {
    auto it = decisions_.find(request_id);
    if (it == decisions_.end()) return ReceiptCheck::New;
    return it->second == decision ? ReceiptCheck::Duplicate : ReceiptCheck::Conflict;
}

void DecisionReceipts::record(std::string const& request_id, Json decision) {
    auto [it, inserted] = decisions_.try_emplace(request_id, decision);
    if (!inserted) {
        // try_emplace was given a copy, so decision is still intact here; the id keeps its old
        // place in the queue.
        it->second = std::move(decision);
        return;
    }
    order_.push_back(request_id);
    while (order_.size() > kCapacity) {
        decisions_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace ravel
