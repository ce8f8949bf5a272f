#include "approval/decision_receipts.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

Json decision(bool approved, Json reason = nullptr) { return Json{{"approved", approved}, {"reason", reason}}; }

TEST(DecisionReceipts, TellsNewDuplicateAndConflictingDecisions) {
    DecisionReceipts receipts;
    EXPECT_EQ(receipts.check("r1", decision(true)), ReceiptCheck::New);
    receipts.record("r1", decision(true));
    EXPECT_EQ(receipts.check("r1", decision(true)), ReceiptCheck::Duplicate);
    EXPECT_EQ(receipts.check("r1", decision(false)), ReceiptCheck::Conflict);
    // An empty reason and no reason are different decisions.
    receipts.record("r2", decision(false, ""));
    EXPECT_EQ(receipts.check("r2", decision(false)), ReceiptCheck::Conflict);
    EXPECT_EQ(receipts.check("r2", decision(false, "")), ReceiptCheck::Duplicate);
}

TEST(DecisionReceipts, KeepsTheNewestReceiptsOnly) {
    DecisionReceipts receipts;
    receipts.record("first", decision(true));
    receipts.record("first", decision(false));  // replaced in place, not appended again
    for (std::size_t i = 0; i < DecisionReceipts::kCapacity - 1; ++i) receipts.record("r" + std::to_string(i), decision(true));
    EXPECT_EQ(receipts.size(), DecisionReceipts::kCapacity);
    EXPECT_EQ(receipts.check("first", decision(false)), ReceiptCheck::Duplicate);
    receipts.record("one-more", decision(true));
    EXPECT_EQ(receipts.size(), DecisionReceipts::kCapacity);
    EXPECT_EQ(receipts.check("first", decision(false)), ReceiptCheck::New);
    EXPECT_EQ(receipts.check("r0", decision(true)), ReceiptCheck::Duplicate);
}

}  // namespace
}  // namespace ravel
