// The driver-wide records: start-up reset and the 64-bit counters kept as two halves.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/globals.h"

namespace {

TEST(Counter64, AddCarriesIntoTheHighHalf)
{
    struct Case {
        ULONGLONG start;
        ULONG add;
        ULONGLONG expected;
    };
    // Each case checks Get after Set, then Add and both halves. 0xFFFFFFFF + 1 carries, giving Low
    // 0 and High 1. 0x1FFFFFFFF + 0xFFFFFFFF carries into High 2 with Low wrapping to 0xFFFFFFFE.
    const Case cases[] = {
        {0, 5, 5},
        {0xFFFFFFFFull, 1, 0x100000000ull},
        {0xFFFFFFF0ull, 0x20, 0x100000010ull},
        {0x1FFFFFFFFull, 0xFFFFFFFFu, 0x2FFFFFFFEull},
        {0x12345678ull << 32, 0, 0x12345678ull << 32},
    };
    for (const Case& c : cases) {
        Counter64 counter;
        Counter64Set(&counter, c.start);
        EXPECT_EQ(Counter64Get(&counter), c.start);
        Counter64Add(&counter, c.add);
        EXPECT_EQ(Counter64Get(&counter), c.expected) << std::hex << c.start << " + " << c.add;
        EXPECT_EQ(counter.Low, static_cast<ULONG>(c.expected));
        EXPECT_EQ(counter.High, static_cast<ULONG>(c.expected >> 32));
    }
}

TEST(Records, ResetZeroesBothRecordsAndSetsTheirVersions)
{
    // 0xA5 in every byte exposes any byte the reset leaves untouched.
    std::memset(&ZynStatistics, 0xA5, sizeof(ZynStatistics));
    std::memset(&ZynParameters, 0xA5, sizeof(ZynParameters));
    ZynResetRecords();

    const auto* stats = reinterpret_cast<const UCHAR*>(&ZynStatistics);
    const auto* params = reinterpret_cast<const UCHAR*>(&ZynParameters);
    // The first four bytes of each record, read little-endian, hold its version: 22 for
    // statistics, 15 for parameters.
    EXPECT_EQ(stats[0] | (stats[1] << 8) | (stats[2] << 16) | (stats[3] << 24), 22);
    EXPECT_EQ(params[0] | (params[1] << 8) | (params[2] << 16) | (params[3] << 24), 15);
    for (std::size_t i = 4; i < sizeof(ZynStatistics); i++) {
        ASSERT_EQ(stats[i], 0) << "statistics byte " << i;
    }
    for (std::size_t i = 4; i < sizeof(ZynParameters); i++) {
        ASSERT_EQ(params[i], 0) << "parameters byte " << i;
    }
}

}  // namespace
