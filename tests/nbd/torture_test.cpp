// The load client's sector images and its crash check: what a backing file may and may not hold
// after a kill, given the journal of what was answered and flushed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "torture.h"

namespace {

using namespace zyn::torture;

// Two 4 KiB blocks of 8 sectors each, so the block checks see one boundary, at sector 8.
constexpr std::uint64_t kSectors = 16;  // two 4 KiB blocks

// An image of kSectors sectors, zeros until written.
struct Image {
    std::vector<std::uint8_t> Bytes = std::vector<std::uint8_t>(kSectors * kSectorSize, 0);
    // Writes whole sector images as writer 7 into sectors first to first + count - 1, the way an
    // answered write of that seq would leave them.
    void Put(std::uint64_t first, std::uint64_t count, std::uint64_t seq)
    {
        for (std::uint64_t s = first; s < first + count; s++) {
            FillSector(Bytes.data() + s * kSectorSize, s, seq, 7);
        }
    }
};

// The parse uses EXPECT rather than ASSERT, so a malformed journal is reported and the check still
// runs on whatever was parsed.
CheckResult Check(const std::string& journalText, const Image& image, bool allAcked = false)
{
    Journal journal;
    std::string error;
    EXPECT_TRUE(ParseJournal(journalText, &journal, &error)) << error;
    return CheckJournal(journal, image.Bytes.data(), image.Bytes.size(), allAcked);
}

// Run 1, counts 1 to 3: s1 and s3 are odd and take the repeated-word fill, while s2 takes the
// chained one.
const std::uint64_t s1 = MakeSeq(1, 1), s2 = MakeSeq(1, 2), s3 = MakeSeq(1, 3);

TEST(TortureSector, ARangeIsTheSectorImagesItCrossesAndAFlippedByteIsNoWrite)
{
    // 700 bytes from the middle of sector 2 into sector 3, as one write makes them.
    std::vector<std::uint8_t> range(700);
    // Offset 1324 is byte 300 of sector 2, so the first 212 bytes must be the tail of sector 2's
    // image and the other 488 the head of sector 3's.
    FillRange(range.data(), 2 * kSectorSize + 300, range.size(), s2, 3);
    std::uint8_t sector[kSectorSize];
    FillSector(sector, 2, s2, 3);
    EXPECT_EQ(std::memcmp(range.data(), sector + 300, kSectorSize - 300), 0);
    FillSector(sector, 3, s2, 3);
    EXPECT_EQ(std::memcmp(range.data() + (kSectorSize - 300), sector, 700 - (kSectorSize - 300)), 0);

    SectorHeader header{};
    EXPECT_TRUE(DecodeSector(sector, 3, &header));
    EXPECT_EQ(header.Seq, s2);
    EXPECT_EQ(header.Writer, 3u);
    // The header still says sector 3, so decoding it at sector 4 fails.
    EXPECT_FALSE(DecodeSector(sector, 4, &header)) << "a sector image at another sector is misplaced";
    for (std::uint64_t seq : {s1, s2}) {  // the compressible fill and the random one
        FillSector(sector, 3, seq, 3);
        // Flipping the last byte leaves the header intact, so DescribeSector sees the magic and
        // reports the image as damaged or misplaced.
        sector[kSectorSize - 1] ^= 1;
        EXPECT_FALSE(DecodeSector(sector, 3, &header));
        EXPECT_NE(DescribeSector(sector, 3).find("damaged"), std::string::npos);
    }
}

TEST(TortureCheck, WhatABackingFileMayHoldAfterAKill)
{
    struct Case {
        const char* name;
        std::string journal;
        std::vector<std::vector<std::uint64_t>> puts;  // first, count, seq
        bool allAcked;
        std::uint64_t stale, torn;
    };
    // W is at position 2, S at 3 and A at 4, so CoveredBefore[1] is 3 and the write is covered:
    // sectors 0 to 7 must hold s1 or later.
    const std::string flushed = "R 1\nW 1 " + std::to_string(s1) + " 0 8 0\nS 1 1\nA 1 1\n";
    // Each stale count is the number of covered sectors left at zeros or older data. It is 8 with
    // nothing written and 4 with half written. It is 8 when only s1 is there but s2 was flushed
    // over it. It is 4 when FUA covers sectors 8 to 15 but only 8 to 11 were written, and 2 when
    // allAcked covers 0 to 7 but only 6 sectors were written.
    const Case cases[] = {
        {"a flushed write is there", flushed, {{0, 8, s1}}, false, 0, 0},
        {"a flushed write is missing", flushed, {}, false, 8, 0},
        {"a flushed write half there", flushed, {{0, 4, s1}}, false, 4, 0},
        {"a later unflushed write replaced it", flushed, {{0, 8, s1}, {2, 2, s2}}, false, 0, 0},
        {"a flushed write older than the one covered",
         flushed + "W 1 " + std::to_string(s2) + " 0 8 0\nS 1 2\nA 1 2\n", {{0, 8, s1}}, false, 8, 0},
        {"a FLUSH not answered covers nothing",
         "R 1\nW 1 " + std::to_string(s1) + " 0 8 0\nS 1 1\n", {}, false, 0, 0},
        {"a write answered after the FLUSH was sent is not covered",
         "R 1\nS 1 1\nW 1 " + std::to_string(s1) + " 0 8 0\nA 1 1\n", {}, false, 0, 0},
        {"a FUA write covers itself", "R 1\nW 1 " + std::to_string(s1) + " 8 8 1\n", {{8, 4, s1}}, false, 4, 0},
        {"a FLUSH of a later run does not cover an earlier run's writes",
         "R 1\nW 1 " + std::to_string(s1) + " 0 8 0\nR 2\nS 2 1\nA 2 1\n", {}, false, 0, 0},
        {"after a clean stop every answered write is there",
         "R 1\nW 1 " + std::to_string(s1) + " 0 8 0\n", {{0, 6, s1}}, true, 2, 0},
        {"every answered write of the last run only",
         "R 1\nW 1 " + std::to_string(s1) + " 0 8 0\nR 2\nW 2 " + std::to_string(MakeSeq(2, 1)) + " 8 8 0\n",
         {{8, 8, MakeSeq(2, 1)}}, true, 0, 0},
        {"a torn sector", flushed, {{0, 8, s1}}, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        for (const auto& put : c.puts) {
            image.Put(put[0], put[1], put[2]);
        }
        // Overwrites the second half of sector 5 with the same bytes of another write's image, so
        // the sector matches no image. That gives one torn sector and, since torn sectors are
        // skipped, none stale.
        if (std::string(c.name) == "a torn sector") {
            std::uint8_t later[kSectorSize];
            FillSector(later, 5, s3, 7);
            std::memcpy(image.Bytes.data() + 5 * kSectorSize + 256, later + 256, 256);
        }
        const CheckResult result = Check(c.journal, image, c.allAcked);
        EXPECT_EQ(result.Stale, c.stale);
        EXPECT_EQ(result.Torn, c.torn);
        EXPECT_EQ(result.Ok(), c.stale == 0 && c.torn == 0);
        // Every stale or torn sector records a fault, and these cases stay under the cap of 20, so
        // Faults is empty exactly when Ok.
        EXPECT_EQ(result.Faults.empty(), result.Ok());
    }
}

TEST(TortureCheck, MixedBlocksAreCountedNotFaults)
{
    Image image;
    // Sectors 3 and 4 of block 0 hold s2 over the flushed s1. They count as newer, not stale, and
    // block 0 counts as mixed.
    image.Put(0, 8, s1);
    image.Put(3, 2, s2);
    const CheckResult result = Check("R 1\nW 1 " + std::to_string(s1) + " 0 8 0\nS 1 1\nA 1 1\n", image);
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.MixedBlocks, 1u);
    EXPECT_EQ(result.Newer, 2u);
}

TEST(TortureJournal, ALastLineCutShortIsDroppedAndOtherDamageNamed)
{
    Journal journal;
    std::string error;
    // The final A record has no newline, so it is dropped: the FLUSH counts as sent but not
    // answered.
    ASSERT_TRUE(ParseJournal("R 1\nW 1 5 0 8 0\nS 1 1\nA 1 1", &journal, &error)) << error;
    EXPECT_EQ(journal.FlushesAcked, 0u);
    EXPECT_EQ(journal.Writes.size(), 1u);
    EXPECT_EQ(journal.LastRun, 1u);

    EXPECT_FALSE(ParseJournal("R 1\nW 1 5 0 0 0\nS 1 1\n", &journal, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    // An unknown kind fails the same way.
    EXPECT_FALSE(ParseJournal("R 1\nX\nS 1 1\n", &journal, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
