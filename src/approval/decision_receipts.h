// DecisionReceipts: the record that makes delivering a decision idempotent.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "json/json.h"

namespace ravel {

/// What a receipt check found for a request id.
enum class ReceiptCheck {
    New,        ///< no receipt
    Duplicate,  ///< a receipt with an equal decision
    Conflict,   ///< a receipt with a different decision
};

/// The decisions already delivered, by request id: the same decision twice
/// is accepted once, a different second decision refused. Keeps the newest
/// kCapacity receipts.
class DecisionReceipts {
public:
    static constexpr std::size_t kCapacity = 2048;

    ReceiptCheck check(std::string const& request_id, Json const& decision) const;
    /// Records (or replaces) the receipt, evicting the oldest beyond kCapacity.
    void record(std::string const& request_id, Json decision);
    std::size_t size() const { return decisions_.size(); }

private:
    std::deque<std::string> order_;
    std::unordered_map<std::string, Json> decisions_;
};

}  // namespace ravel
