#include <gtest/gtest.h>

#include <vector>

#include "engine/CaptureBuffer.h"

namespace lumbrane {
namespace {

TEST(CaptureBuffer, RecordsOnlyWhileArmedAndCutsAtTheEnd)
{
    CaptureBuffer tap;
    std::vector<float> block(960, 1.0f);
    tap.append(block.data(), 480);
    EXPECT_EQ(tap.written(), 0u);

    tap.resize(1000, 2);
    tap.append(block.data(), 480);
    EXPECT_EQ(tap.written(), 0u);

    tap.arm();
    tap.append(block.data(), 480);
    EXPECT_EQ(tap.written(), 960u);
    EXPECT_TRUE(tap.isArmed());
    // 40 floats left: a block of 480 frames writes only those and ends the capture.
    tap.append(block.data(), 480);
    EXPECT_EQ(tap.written(), 1000u);
    EXPECT_TRUE(tap.isFull());
    EXPECT_FALSE(tap.isArmed());
    tap.append(block.data(), 480);
    EXPECT_EQ(tap.written(), 1000u);
    EXPECT_EQ(tap.frames(), 500u);
    EXPECT_EQ(tap.copyWritten().size(), 1000u);
}

TEST(CaptureBuffer, ArmingAgainRewindsAndDisarmKeepsWhatWasWritten)
{
    CaptureBuffer tap;
    tap.resize(100, 2);
    std::vector<float> block(20, 0.5f);
    tap.arm();
    tap.append(block.data(), 10);
    tap.disarm();
    tap.append(block.data(), 10);
    EXPECT_EQ(tap.written(), 20u);
    tap.arm();
    EXPECT_EQ(tap.written(), 0u);
    tap.append(nullptr, 10);
    tap.append(block.data(), 0);
    EXPECT_EQ(tap.written(), 0u);
}

}  // namespace
}  // namespace lumbrane
