#include "core/file_stamps.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

timespec at(time_t sec, long nsec) { return timespec{sec, nsec}; }

TEST(FileStamps, AStampStandsForEveryMomentOfItsStep) {
    struct Case {
        timespec stamp;
        timespec moment;
        bool before;
    };
    Case const cases[] = {
        // Nanosecond stamps: only the stamp's own nanosecond is uncertain.
        {at(100, 123'456'789), at(100, 123'456'790), true},
        {at(100, 123'456'789), at(100, 123'456'789), false},
        // A stamp ending in zeros may have been cut to that many digits.
        {at(100, 500'000'000), at(100, 550'000'000), false},
        {at(100, 500'000'000), at(100, 600'000'000), true},
        // A whole-second stamp may be cut from anywhere in two seconds (FAT).
        {at(100, 0), at(100, 999'999'999), false},
        {at(100, 0), at(101, 999'999'999), false},
        {at(100, 0), at(102, 0), true},
        // Stamps at the edge of the range compare without overflow.
        {at(0x7fff'ffff'0000, 999'999'999), at(0x7fff'ffff'0001, 0), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stamp.tv_sec << "." << c.stamp.tv_nsec << " vs " << c.moment.tv_sec
                                        << "." << c.moment.tv_nsec);
        EXPECT_EQ(stamped_before(c.stamp, c.moment), c.before);
        EXPECT_EQ(may_be_stamped_at_or_after(c.stamp, c.moment), !c.before);
    }
}

TEST(FileStamps, TheStepIsTheCoarsestTheStampAllows) {
    EXPECT_EQ(stamp_step_ns(at(5, 1)), 1);
    EXPECT_EQ(stamp_step_ns(at(5, 120)), 10);
    EXPECT_EQ(stamp_step_ns(at(5, 1'000)), 1'000);
    EXPECT_EQ(stamp_step_ns(at(5, 100'000'000)), 100'000'000);
    EXPECT_EQ(stamp_step_ns(at(5, 0)), 2'000'000'000);
}

}  // namespace
}  // namespace ravel
