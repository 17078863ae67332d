// The page codec: compressed and raw storage, chain reuse, draining chunks, damaged chains,
// and stores, loads and frees on several threads while the pool grows and drains.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "memory/codec.h"
#include "pool_fixture.h"

namespace {

using Page = std::array<UCHAR, CODEC_PAGE_SIZE>;

// A small deterministic generator.
struct Lcg {
    // The same seed always gives the same sequence; Next answers the top 31 bits of the 64-bit
    // state.
    ULONGLONG State;
    ULONG Next()
    {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<ULONG>(State >> 33);
    }
};

// A page with exactly `ones` one bits, all at its start: compresses to a few bytes.
Page PageWithOnes(ULONG ones)
{
    // ones / 8 whole bytes of 0xFF, then one byte holding the remaining low bits: 15401 ones give
    // 1925 bytes of 0xFF and a byte of 1. The last store always writes page[ones / 8], so ones
    // stays below 32768.
    Page page{};
    ULONG i = 0;
    for (; ones >= 8; ones -= 8) {
        page[i++] = 0xFF;
    }
    page[i] = static_cast<UCHAR>((1u << ones) - 1);
    return page;
}

// `zeros` zero bytes, then bytes 0..127 drawn at random: a bit balance near 44 and hardly any
// repeated sequences, so the stream is about the length of the random part.
Page LiteralPage(ULONG zeros, ULONGLONG seed)
{
    // Each random byte has its top bit cleared; the first zeros bytes stay 0.
    Page page{};
    Lcg lcg{seed};
    for (ULONG i = zeros; i < CODEC_PAGE_SIZE; i++) {
        page[i] = static_cast<UCHAR>(lcg.Next() & 0x7F);
    }
    return page;
}

// Bytes of the page's LZO1X-1 stream.
ULONG StreamLength(const Page& page)
{
    // The compressor's work memory is allocated once and reused by every call.
    static std::vector<UCHAR> dictionary(LZO1X_1_12_MEM_COMPRESS);
    UCHAR out[CODEC_OUTPUT_SIZE];
    lzo_uint length = sizeof(out);
    EXPECT_EQ(lzo1x_1_12_compress(page.data(), page.size(), out, &length, dictionary.data()), LZO_E_OK);
    return static_cast<ULONG>(length);
}

// A literal page whose stream is exactly `length` bytes long.
bool FindPageWithStream(ULONG length, Page* found)
{
    // The search assumes more leading zeros give a shorter stream: for each seed zeros rises until
    // the stream is too short, then the next seed is tried; false when 39 seeds × 600 offsets give
    // no exact length.
    for (ULONGLONG seed = 1; seed < 40; seed++) {
        for (ULONG zeros = 0; zeros < 600; zeros++) {
            Page page = LiteralPage(zeros, seed);
            const ULONG streamLength = StreamLength(page);
            if (streamLength == length) {
                *found = page;
                return true;
            }
            if (streamLength < length) {
                break;
            }
        }
    }
    return false;
}

// A page of text-like bytes: words from a small vocabulary.
Page TextPage(ULONGLONG seed)
{
    // Each step appends one of the 16 words chosen by the generator; the last word is cut short at
    // the page end.
    static const char* words[] = {"cache ", "block ", "chunk ", "page ", "the ", "of ", "drain ", "write ",
                                  "read ", "flush ", "tag ", "bin ", "\n", "index ", "memory ", "disk "};
    Page page{};
    Lcg lcg{seed};
    for (ULONG i = 0; i < CODEC_PAGE_SIZE;) {
        for (const char* w = words[lcg.Next() % 16]; *w != 0 && i < CODEC_PAGE_SIZE; w++) {
            page[i++] = static_cast<UCHAR>(*w);
        }
    }
    return page;
}

class CodecTest : public PoolFixture {
protected:
    void SetUp() override
    {
        // Each test gets a fresh codec and a pool already grown by four chunks, so stores find
        // free blocks from the start.
        PoolFixture::SetUp();
        codec_ = PageCodecCreate();
        ASSERT_NE(codec_, nullptr);
        pool_ = QuietPool(16, 1, 1000);
        ASSERT_NE(pool_, nullptr);
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(GrowPool(pool_));
        }
    }
    void TearDown() override
    {
        PageCodecDestroy(codec_);
        PoolFixture::TearDown();
    }

    // Stores a page into *chain and expects the status.
    UCHAR Store(const Page& page, BlockChain* chain, NTSTATUS expected = STATUS_SUCCESS, UCHAR flags = 0)
    {
        // kind starts at 0xEE so a store that never sets it shows up in the expectations.
        UCHAR kind = 0xEE;
        EXPECT_EQ(StorePage(codec_, pool_, page.data(), flags, chain, &kind), expected);
        return kind;
    }

    // Loads the page back and expects it to equal `page`.
    void ExpectLoads(const Page& page, BlockChain* chain, UCHAR kind)
    {
        Page loaded{};
        EXPECT_EQ(LoadPage(codec_, pool_, chain, kind, loaded.data()), STATUS_SUCCESS);
        EXPECT_TRUE(loaded == page);
    }

    // Leaves exactly `chunk` draining: drains every chunk, then cancels the others.
    void DrainOnly(Chunk* chunk)
    {
        // StartDrain takes the newest chunk in service, so repeating it reaches chunk after every
        // newer one; CancelDrain brings back the newest draining chunk, so cancelling while more
        // than one drains returns the newer ones and leaves chunk draining alone.
        while (chunk->State != ChunkDraining) {
            StartDrain(pool_);
        }
        while (pool_->DrainingChunks > 1) {
            ASSERT_TRUE(CancelDrain(pool_));
        }
        ASSERT_EQ(chunk->State, ChunkDraining);
    }

    static ULONG Length(BlockChain chain) { return static_cast<ULONG>(Blocks(chain).size()); }

    PageCodec* codec_ = nullptr;
    ChunkPool* pool_ = nullptr;
};

TEST_F(CodecTest, BitBalanceDecidesWhetherToTryCompression)
{
    // Balance is the whole percentage of one bits among the page's 32768, folded about 50: 15400
    // ones are 46.99 % and give 46, 15729 give 48, 17040 are 52.0 % and give 100 − 52 = 48, all
    // ones give 0. Balances of 48 and up are stored raw without trying compression, 47 and below
    // are compressed.
    struct Case {
        ULONG Ones;
        ULONG Balance;
        UCHAR Kind;
    } cases[] = {
        {0, 0, StoreKindCompressed},       {15400, 46, StoreKindCompressed}, {15401, 47, StoreKindCompressed},
        {15729, 48, StoreKindRaw},         {16384, 50, StoreKindRaw},        {17040, 48, StoreKindRaw},
        {17368, 47, StoreKindCompressed}, {32768, 0, StoreKindCompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ones);
        // The all-ones page is built by fill, as PageWithOnes takes fewer ones.
        Page page = c.Ones == 32768 ? Page{} : PageWithOnes(c.Ones);
        if (c.Ones == 32768) {
            page.fill(0xFF);
        }
        EXPECT_EQ(BitBalance(page.data(), CODEC_PAGE_SIZE), c.Balance);
        // The counters start from zero for each case, so each case expects exactly one compression
        // or one raw store.
        ZynResetRecords();
        BlockChain chain = nullptr;
        const UCHAR kind = Store(page, &chain);
        EXPECT_EQ(kind, c.Kind);
        if (c.Kind == StoreKindRaw) {
            // A raw page takes 8 blocks of 512 bytes; CompressionsByBlocks is indexed by blocks
            // minus one, so 8 blocks count at index 7 and a one-block stream at 0.
            EXPECT_EQ(Length(chain), 8u);
            EXPECT_EQ(Counter64Get(&ZynStatistics.FastCodecCompressions), 1u);
            EXPECT_EQ(Counter64Get(&ZynStatistics.Compressions), 0u);
            EXPECT_EQ(ZynStatistics.CompressionsByBlocks[7], 1u);
        } else {
            EXPECT_EQ(Length(chain), 1u) << "runs of equal bytes compress to one block";
            EXPECT_EQ(Counter64Get(&ZynStatistics.Compressions), 1u);
            EXPECT_EQ(Counter64Get(&ZynStatistics.FastCodecCompressions), 0u);
            EXPECT_EQ(ZynStatistics.CompressionsByBlocks[0], 1u);
        }
        ExpectLoads(page, &chain, kind);
        EXPECT_EQ(Counter64Get(c.Kind == StoreKindRaw ? &ZynStatistics.FastCodecDecompressions
                                                      : &ZynStatistics.Decompressions),
                  1u);
        FreeBlockChain(pool_, chain);
    }
}

// The count runs in wide steps with a byte-wise tail: every length and start offset must count
// each bit once, wherever the bits lie.
TEST(BitBalanceTest, CountsEveryBitWhateverTheLengthAndAlignment)
{
    // The 64 spare bytes cover start offsets up to 13 past windows up to a page long.
    std::vector<UCHAR> buffer(CODEC_PAGE_SIZE + 64);
    Lcg lcg{7};
    struct Case {
        ULONG Offset;
        ULONG Length;
        ULONG OnesPerMille;  // chance of a one bit, in thousandths
    } cases[] = {
        {0, 1, 500},   {0, 31, 300},   {0, 32, 900},   {3, 127, 500},  {0, 128, 100},  {1, 129, 800},
        {5, 255, 470}, {0, 4095, 520}, {0, 4096, 480}, {7, 4096, 200}, {13, 4000, 995}, {0, 4096, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.Offset << " length " << c.Length);
        ULONGLONG ones = 0;
        // Each case refills the whole buffer with fresh bits at its density, then counts only its
        // window with popcount as the reference.
        for (UCHAR& byte : buffer) {
            byte = 0;
            for (int bit = 0; bit < 8; bit++) {
                if (lcg.Next() % 1000 < c.OnesPerMille) {
                    byte |= static_cast<UCHAR>(1u << bit);
                }
            }
        }
        for (ULONG i = 0; i < c.Length; i++) {
            ones += static_cast<ULONGLONG>(__builtin_popcount(buffer[c.Offset + i]));
        }
        // Whole percent of ones in the window, rounded down: 2 per mille over 4096 bytes gives 0,
        // and a 52 % window folds to 48.
        const ULONG percent = static_cast<ULONG>(ones * 100 / (static_cast<ULONGLONG>(c.Length) * 8));
        EXPECT_EQ(BitBalance(buffer.data() + c.Offset, c.Length), percent < 51 ? percent : 100 - percent);
    }
}

TEST_F(CodecTest, StreamOfAWholePageStaysCompressedOneByteMoreIsStoredRaw)
{
    Page fits{};
    Page over{};
    // Pages whose streams are exactly 4096 and 4097 bytes; both must pass the balance check, so
    // only the stream length decides between compressed and raw.
    ASSERT_TRUE(FindPageWithStream(4096, &fits));
    ASSERT_TRUE(FindPageWithStream(4097, &over));
    ASSERT_LE(BitBalance(fits.data(), CODEC_PAGE_SIZE), CODEC_BALANCE_LIMIT);
    ASSERT_LE(BitBalance(over.data(), CODEC_PAGE_SIZE), CODEC_BALANCE_LIMIT);

    BlockChain chain = nullptr;
    EXPECT_EQ(Store(fits, &chain), StoreKindCompressed);
    // A 4096-byte stream fills exactly the 8 blocks a raw page would take, and is kept compressed.
    EXPECT_EQ(Length(chain), 8u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.Compressions), 1u);
    ExpectLoads(fits, &chain, StoreKindCompressed);

    // One byte more would need a ninth block, so the page goes raw into the reused chain; both
    // stores count at CompressionsByBlocks[7].
    EXPECT_EQ(Store(over, &chain), StoreKindRaw);
    EXPECT_EQ(Length(chain), 8u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.FastCodecCompressions), 1u);
    EXPECT_EQ(ZynStatistics.CompressionsByBlocks[7], 2u);
    ExpectLoads(over, &chain, StoreKindRaw);
    FreeBlockChain(pool_, chain);
}

TEST_F(CodecTest, PreviousChainIsShortenedOrLengthenedInPlace)
{
    Page raw = PageWithOnes(16384);
    Page twoBlocks = LiteralPage(CODEC_PAGE_SIZE - 700, 7);
    // The stream length rounded up to whole blocks: the page must need exactly two.
    ASSERT_EQ((StreamLength(twoBlocks) + BLOCK_SIZE - 1) / BLOCK_SIZE, 2u);

    BlockChain chain = nullptr;
    EXPECT_EQ(Store(raw, &chain), StoreKindRaw);
    std::vector<BlockDescriptor*> eight = Blocks(chain);
    const LONG freeBefore = pool_->FreeBlocks;
    // Shrinking keeps the chain's first two blocks and frees the other six.
    EXPECT_EQ(Store(twoBlocks, &chain), StoreKindCompressed);
    EXPECT_EQ(Blocks(chain), std::vector<BlockDescriptor*>(eight.begin(), eight.begin() + 2))
        << "the first two blocks are kept";
    EXPECT_EQ(pool_->FreeBlocks, freeBefore + 6);
    ExpectLoads(twoBlocks, &chain, StoreKindCompressed);

    // Growing again keeps those two and takes six free blocks, so the free count returns to where
    // it was and eight blocks are active.
    EXPECT_EQ(Store(raw, &chain), StoreKindRaw);
    std::vector<BlockDescriptor*> again = Blocks(chain);
    ASSERT_EQ(again.size(), 8u);
    EXPECT_EQ(again[0], eight[0]);
    EXPECT_EQ(again[1], eight[1]);
    EXPECT_EQ(pool_->FreeBlocks, freeBefore);
    ExpectLoads(raw, &chain, StoreKindRaw);
    EXPECT_EQ(ZynStatistics.ActiveBlocks, 8);
    FreeBlockChain(pool_, chain);
}

TEST_F(CodecTest, PreviousChainInADrainingChunkIsReleasedFirst)
{
    BlockChain chain = nullptr;
    Page text = TextPage(3);
    const UCHAR kind = Store(text, &chain);
    Chunk* chunk = chain->Owner;
    const ULONG length = Length(chain);
    DrainOnly(chunk);
    const ULONG drainedBefore = chunk->DrainedCount;

    // The old chain's blocks go to the drained list first, raising DrainedCount by its length, and
    // the page is stored in fresh blocks of chunks in service.
    EXPECT_EQ(Store(text, &chain), kind);
    for (BlockDescriptor* d : Blocks(chain)) {
        EXPECT_NE(d->Owner, chunk) << "fresh blocks";
    }
    EXPECT_EQ(chunk->DrainedCount, drainedBefore + length);
    ExpectLoads(text, &chain, kind);
    FreeBlockChain(pool_, chain);
}

TEST_F(CodecTest, LoadingFromADrainingChunkMovesTheChain)
{
    // Once per kind: flags 0 gives a compressed store, PolicyStoreRaw a raw one.
    for (UCHAR flags : {UCHAR{0}, static_cast<UCHAR>(PolicyStoreRaw)}) {
        SCOPED_TRACE(flags);
        BlockChain chain = nullptr;
        Page text = TextPage(11);
        const UCHAR kind = Store(text, &chain, STATUS_SUCCESS, flags);
        EXPECT_EQ(kind, flags != 0 ? StoreKindRaw : StoreKindCompressed);
        BlockChain old = chain;
        DrainOnly(chain->Owner);
        // Loading copies the chain out of the draining chunk, so chain changes and its owner is in
        // service; the second load reads the moved chain.
        ExpectLoads(text, &chain, kind);
        EXPECT_NE(chain, old);
        EXPECT_EQ(chain->Owner->State, ChunkInService);
        ExpectLoads(text, &chain, kind);
        FreeBlockChain(pool_, chain);
        // Every drain is cancelled so the next round starts with all chunks in service.
        while (CancelDrain(pool_)) {
        }
    }
}

TEST_F(CodecTest, FastCodecAndThePolicyStoreRaw)
{
    Page text = TextPage(5);
    BlockChain chain = nullptr;
    // PolicyStoreRaw stores raw even text that would compress; with FastCodec set every page is
    // raw, the zero page too, and all three stores reuse one chain.
    EXPECT_EQ(Store(text, &chain, STATUS_SUCCESS, PolicyWriteBack | PolicyStoreRaw), StoreKindRaw);
    ZynParameters.FastCodec = 1;
    EXPECT_EQ(Store(text, &chain), StoreKindRaw);
    EXPECT_EQ(Store(Page{}, &chain), StoreKindRaw) << "even a zero page";
    ZynParameters.FastCodec = 0;
    // Three raw stores of eight blocks each and no compression.
    EXPECT_EQ(Counter64Get(&ZynStatistics.FastCodecCompressions), 3u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.Compressions), 0u);
    EXPECT_EQ(ZynStatistics.CompressionsByBlocks[7], 3u);
    ExpectLoads(Page{}, &chain, StoreKindRaw);
    FreeBlockChain(pool_, chain);
}

TEST_F(CodecTest, CodecNotReadyTouchesNothing)
{
    BlockChain chain = nullptr;
    Store(TextPage(1), &chain);
    BlockChain previous = chain;
    const LONG active = ZynStatistics.ActiveBlocks;
    PageCodecSetReady(codec_, FALSE);
    // A codec that is not ready refuses the store before touching the previous chain: kind is none
    // and *chain is cleared, but its blocks stay active, previous still loads once the codec is
    // ready again, and no user is left counted.
    EXPECT_EQ(Store(TextPage(2), &chain, STORE_NOT_READY), StoreKindNone);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(ZynStatistics.ActiveBlocks, active) << "the previous chain is not released";
    EXPECT_EQ(codec_->Users, 0);
    PageCodecSetReady(codec_, TRUE);
    ExpectLoads(TextPage(1), &previous, StoreKindCompressed);
    FreeBlockChain(pool_, previous);
}

TEST_F(CodecTest, NoBlocksReleasesThePreviousChain)
{
    BlockChain chain = nullptr;
    // A zero page compresses to one block.
    Store(Page{}, &chain);
    ASSERT_EQ(Length(chain), 1u);
    // TakeAll leaves no free block, so the only block a store can get is the one of the previous
    // chain.
    std::vector<BlockChain> all = TakeAll(pool_);
    struct Case {
        Page Contents;
        UCHAR Kind;
    } cases[] = {{TextPage(9), StoreKindCompressed}, {PageWithOnes(16384), StoreKindRaw}};
    for (const Case& c : cases) {
        const ULONGLONG outOfSpace = Counter64Get(&ZynStatistics.CompressionOutOfSpace);
        const LONG freeBefore = pool_->FreeBlocks;
        // The store still answers the kind it chose when blocks run out; the previous chain is
        // given up and chain is null.
        const UCHAR kind = Store(c.Contents, &chain, STORE_NO_BLOCKS);
        EXPECT_EQ(kind, c.Kind);
        EXPECT_EQ(chain, nullptr);
        EXPECT_EQ(Counter64Get(&ZynStatistics.CompressionOutOfSpace), outOfSpace + 1);
        // The one block the first case gave back stays free: no page fits in it.
        EXPECT_EQ(pool_->FreeBlocks, freeBefore + (c.Kind == StoreKindCompressed ? 1 : 0));
    }
    for (BlockChain taken : all) {
        FreeBlockChain(pool_, taken);
    }
    ExpectConsistent(pool_);
}

TEST_F(CodecTest, UnknownKindLeavesTheDestinationAlone)
{
    BlockChain chain = nullptr;
    Store(TextPage(4), &chain);
    Page destination;
    destination.fill(0x5A);
    for (UCHAR kind : {UCHAR{0}, UCHAR{3}, UCHAR{0xFF}}) {
        // Each of these kinds is refused before anything is written to the destination.
        EXPECT_EQ(LoadPage(codec_, pool_, &chain, kind, destination.data()), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](UCHAR b) { return b == 0x5A; }));
    FreeBlockChain(pool_, chain);
}

// A chain whose bytes were damaged never makes the load write outside the page or read outside
// the chain; the page reads as zeros and the damage is counted.
TEST_F(CodecTest, DamagedCompressedChainIsCaughtNotFollowed)
{
    struct Damage {
        const char* Name;
        std::vector<UCHAR> Bytes;  // written at the stream's start
        bool Garbage;              // fill the whole chain with pseudo-random bytes instead
        bool Truncate;             // drop all blocks but the first
    };
    std::vector<UCHAR> longRun = {0x00};  // a literal run whose length goes on and on
    longRun.insert(longRun.end(), 40, 0x00);
    longRun.push_back(0xFF);
    const Damage damages[] = {
        {"garbage", {}, true, false},
        {"literal run beyond the page", longRun, false, false},
        // Four literals, then a match reaching 2048 bytes behind the start of the page.
        {"match before the page", {21, 'a', 'b', 'c', 'd', 0xFC, 0xFF}, false, false},
        {"no end marker", {}, false, true},
        {"end marker too early", {17 + 3, 'x', 'y', 'z', 0x11, 0x00, 0x00}, false, false},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.Name);
        BlockChain chain = nullptr;
        Page text = LiteralPage(CODEC_PAGE_SIZE - 1200, 21);  // three blocks of stream
        ASSERT_EQ(Store(text, &chain), StoreKindCompressed);
        ASSERT_EQ(Length(chain), 3u);
        BeginMapping(source_);
        Lcg lcg{99};
        // Only the garbage case changes the blocks here; the others write their bytes at the start
        // of the first block or cut the chain.
        for (BlockDescriptor* block = chain; block != nullptr; block = block->Next) {
            if (d.Garbage) {
                auto* bytes = static_cast<PUCHAR>(MapOne(block));
                for (ULONG i = 0; i < BLOCK_SIZE; i++) {
                    bytes[i] = static_cast<UCHAR>(lcg.Next());
                }
            }
        }
        if (!d.Bytes.empty()) {
            std::memcpy(MapOne(chain), d.Bytes.data(), d.Bytes.size());
        }
        EndMapping(source_);
        if (d.Truncate) {
            // Truncation frees every block after the first and unlinks them, leaving a one-block
            // chain.
            FreeBlockChain(pool_, chain->Next);
            chain->Next = nullptr;
        }

        // The page sits between two guard areas that must stay as they are.
        std::vector<UCHAR> buffer(3 * CODEC_PAGE_SIZE, 0xC3);
        PUCHAR page = buffer.data() + CODEC_PAGE_SIZE;
        const LONG damagedBefore = codec_->DamagedPages;
        // Every damage must give a data error, count once in DamagedPages, and leave the page
        // zeroed with both guards still 0xC3.
        EXPECT_EQ(LoadPage(codec_, pool_, &chain, StoreKindCompressed, page), STATUS_DATA_ERROR);
        EXPECT_EQ(codec_->DamagedPages, damagedBefore + 1);
        EXPECT_TRUE(std::all_of(page, page + CODEC_PAGE_SIZE, [](UCHAR b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + CODEC_PAGE_SIZE, [](UCHAR b) { return b == 0xC3; }));
        EXPECT_TRUE(std::all_of(page + CODEC_PAGE_SIZE, buffer.data() + buffer.size(), [](UCHAR b) { return b == 0xC3; }));
        FreeBlockChain(pool_, chain);
    }
    // A raw chain that lost blocks is damaged too.
    BlockChain chain = nullptr;
    // A raw page of 8 blocks cut down to one cannot be loaded whole.
    ASSERT_EQ(Store(PageWithOnes(16384), &chain), StoreKindRaw);
    FreeBlockChain(pool_, chain->Next);
    chain->Next = nullptr;
    Page loaded;
    EXPECT_EQ(LoadPage(codec_, pool_, &chain, StoreKindRaw, loaded.data()), STATUS_DATA_ERROR);
    FreeBlockChain(pool_, chain);
    BlockChain none = nullptr;
    // An empty chain gives a data error as well.
    EXPECT_EQ(LoadPage(codec_, pool_, &none, StoreKindCompressed, loaded.data()), STATUS_DATA_ERROR);
}

TEST_F(CodecTest, CreationFailuresAreUndone)
{
    // For each codec tag, first its first and then its second allocation fails.
    for (ULONG tag : {TAG_CODEC, TAG_CODEC_WORK, TAG_CODEC_OUTPUT, TAG_CODEC_PAGE, TAG_CODEC_DICTIONARY}) {
        for (ULONG nth : {1u, 2u}) {
            ZynPoolFailNth(tag, nth);
            PageCodec* codec = PageCodecCreate();
            ZynPoolClearFaults();
            if (codec != nullptr) {
                // A codec may come back only when the second allocation of TAG_CODEC or
                // TAG_CODEC_WORK was to fail, which holds when each of those tags is taken once; a
                // second fault of any other tag must still fail creation.
                EXPECT_TRUE(nth > 1 && (tag == TAG_CODEC || tag == TAG_CODEC_WORK)) << "only one of those";
                PageCodecDestroy(codec);
            }
        }
    }
    // Destroy accepts null.
    PageCodecDestroy(nullptr);
}

// Threads store, load and free pages in their own slots while the resize worker grows the pool
// when blocks run short and drains chunks when frees pile them up; every load must give back
// exactly the page stored.
TEST_F(CodecTest, StoresLoadsAndFreesWhileThePoolGrowsAndDrains)
{
    // Unlike the quiet pool, this one has a resize worker, stopped before the checks at the end.
    ChunkPool* live = LivePool(64, 2, 4);
    ASSERT_NE(live, nullptr);
    constexpr int kThreads = 3;
    constexpr int kSlots = 24;
    std::atomic<bool> stop{false};
    std::atomic<long> loads{0};
    std::atomic<long> mismatches{0};
    std::atomic<long> noBlocks{0};

    // A page is rebuilt from its seed when checked, so no thread keeps copies; the seed's low bits
    // choose text, literal, ones or wholly random bytes.
    auto makePage = [](ULONG type, ULONGLONG seed) {
        switch (type % 4) {
        case 0: return TextPage(seed);
        case 1: return LiteralPage(static_cast<ULONG>(seed % 3000), seed);
        case 2: return PageWithOnes(static_cast<ULONG>(seed % 32000));
        default: {
            Page page;
            Lcg lcg{seed};
            for (UCHAR& b : page) {
                b = static_cast<UCHAR>(lcg.Next());
            }
            return page;
        }
        }
    };
    auto worker = [&](int id) {
        struct Slot {
            BlockChain Chain = nullptr;
            UCHAR Kind = 0;
            ULONGLONG Seed = 0;
        };
        Slot slots[kSlots];
        Lcg lcg{static_cast<ULONGLONG>(id) * 7919 + 1};
        Page loaded;
        while (!stop.load()) {
            Slot& slot = slots[lcg.Next() % kSlots];
            // Of eight actions two store, five load and one frees; an empty slot is always stored.
            const ULONG action = lcg.Next() % 8;
            if (slot.Chain == nullptr || action < 2) {
                // The thread id in the high 32 bits keeps seeds of different threads apart.
                slot.Seed = (static_cast<ULONGLONG>(id) << 32) | lcg.Next();
                const NTSTATUS status =
                    StorePage(codec_, live, makePage(static_cast<ULONG>(slot.Seed), slot.Seed).data(), 0, &slot.Chain, &slot.Kind);
                // Running out of blocks is counted, not a mismatch: the slot's chain is then null
                // and is stored again on a later pick.
                if (status == STORE_NO_BLOCKS) {
                    noBlocks++;
                }
            } else if (action < 7) {
                // A failed load or a page that differs from its seed's page counts as a mismatch.
                if (LoadPage(codec_, live, &slot.Chain, slot.Kind, loaded.data()) != STATUS_SUCCESS ||
                    loaded != makePage(static_cast<ULONG>(slot.Seed), slot.Seed)) {
                    mismatches++;
                }
                loads++;
            } else {
                // FreeBlockChain accepts a null chain, so freeing an emptied slot does nothing.
                FreeBlockChain(live, slot.Chain);
                slot.Chain = nullptr;
            }
        }
        for (Slot& slot : slots) {
            FreeBlockChain(live, slot.Chain);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back(worker, i);
    }
    // At least a third of a second and 2000 loads, at most two seconds.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2) &&
           (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300) || loads.load() < 2000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    // The worker stops before the checks, so no resize step runs while the pool is checked and
    // destroyed.
    StopWorker(live->ResizeWorker);
    live->ResizeWorker = nullptr;
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GE(loads.load(), 2000);
    EXPECT_GE(Counter64Get(&ZynStatistics.ChunkGrows), 3u);
    EXPECT_EQ(ZynStatistics.ActiveBlocks, 0);
    EXPECT_EQ(codec_->DamagedPages, 0);
    // RecordProperty writes the count of no-block stores and of drains into the test's report.
    RecordProperty("NoBlocks", static_cast<int>(noBlocks.load()));
    RecordProperty("Drains", static_cast<int>(Counter64Get(&ZynStatistics.ChunkShrinks)));
    ExpectConsistent(live);
    DestroyPool(live);
}

}  // namespace
