// The page codec's store path: a page into a block chain, compressed or raw.
#include <cstring>

#include <lzo/lzo1x.h>

#include "control/zyncontrol.h"
#include "frame/globals.h"
#include "memory/chunklists.h"
#include "memory/codec.h"
#include "memory/memstats.h"
#include "memory/physpagesource.h"

namespace {

// The state of one store while it runs.
struct StoreRecord {
    const UCHAR* Source;     // bytes to store
    ULONG Length;            // their count
    ChunkPool* Pool;
    BlockChain Result;       // the chain holding the bytes once stored
    // Chain, Tail and Have come from PrepareChainForWrite; Tail is null when the chain is empty,
    // and then the first new blocks become the chain's head.
    BlockChain Chain;        // the chain being reused (the previous contents)
    BlockDescriptor* Tail;   // its last descriptor
    ULONG Have;              // blocks of Chain
    ULONG Need;              // blocks the bytes need
    UCHAR Kind;              // StoreKind of the result
};

// Copies the record's bytes into a chain of exactly Need blocks, reusing the record's chain.
NTSTATUS StoreBytes(StoreRecord* record)
{
    ChunkPool* pool = record->Pool;
    // Need rounds up, so a length of two blocks plus one byte needs three blocks.
    record->Need = (record->Length + BLOCK_SIZE - 1) / BLOCK_SIZE;
    record->Kind = StoreKindRaw;

    // With too few blocks, only the missing ones are allocated, and they are appended after Tail.
    if (record->Have < record->Need) {
        BlockChain more = AllocBlocks(pool, record->Need - record->Have);
        // When allocation fails, the previous chain is freed too and the record is emptied, so the
        // caller gets no chain at all rather than a partial one.
        if (more == nullptr) {
            FreeBlockChain(pool, record->Chain);
            record->Chain = nullptr;
            record->Tail = nullptr;
            record->Have = 0;
            StatAdd(&ZynStatistics.CompressionOutOfSpace, 1);
            return STORE_NO_BLOCKS;
        }
        if (record->Tail == nullptr) {
            record->Chain = more;
        } else {
            record->Tail->Next = more;
        }
    } else if (record->Need < record->Have) {
        // With too many blocks, the walk stops on the Need-th block and the chain is cut after it:
        // Need 2 of Have 5 keeps two blocks and frees three.
        BlockDescriptor* last = record->Chain;
        for (ULONG i = 1; i < record->Need; i++) {
            last = last->Next;
        }
        BlockChain rest = last->Next;
        last->Next = nullptr;
        FreeBlockChain(pool, rest);
    }
    record->Have = record->Need;
    record->Result = record->Chain;

    // Blocks that lie one after the other in memory take one copy.
    ULONG copied = 0;
    ULONG runStart = 0;
    PUCHAR runTarget = nullptr;
    PUCHAR previousTarget = nullptr;
    const BlockDescriptor* previous = nullptr;
    for (BlockDescriptor* block = record->Chain; block != nullptr; block = block->Next) {
        PUCHAR target = static_cast<PUCHAR>(MapChainBlock(pool->Source, block, previous, previousTarget));
        // A block whose mapped address does not follow the current run's end closes that run with
        // one copy, and the next run starts at this block.
        if (runTarget != nullptr && target != runTarget + (copied - runStart)) {
            CopyBytes(runTarget, record->Source + runStart, copied - runStart);
            runTarget = nullptr;
        }
        if (runTarget == nullptr) {
            runTarget = target;
            runStart = copied;
        }
        // Each block takes a full block of bytes, except the last, which takes what remains.
        copied += record->Length - copied < BLOCK_SIZE ? record->Length - copied : BLOCK_SIZE;
        previous = block;
        previousTarget = target;
    }
    // No later block closes the last run, so it is copied after the loop.
    CopyBytes(runTarget, record->Source + runStart, copied - runStart);
    return STATUS_SUCCESS;
}

// Stores the page compressed when it is worth it, raw otherwise.
NTSTATUS CompressPage(PageCodec* codec, StoreRecord* record)
{
    // Pages whose BitBalance is above CODEC_BALANCE_LIMIT skip the compressor and are stored raw,
    // and these raw stores are counted as fast-codec compressions.
    if (BitBalance(record->Source, record->Length) > CODEC_BALANCE_LIMIT) {
        StatAdd(&ZynStatistics.FastCodecCompressions, 1);
        return StoreBytes(record);
    }
    // Each processor has its own work area, indexed by its number; the caller is inside a mapping
    // bracket at DISPATCH_LEVEL, so it stays on this processor.
    CodecWorkArea* area = &codec->WorkAreas[KeGetCurrentProcessorNumber()];
    lzo_uint streamLength = CODEC_OUTPUT_SIZE;
    const int result = lzo1x_1_12_compress(record->Source, record->Length, area->Output, &streamLength,
                                           area->Dictionary);
    // A failed compression, or a stream longer than a page, is stored raw instead.
    if (result != LZO_E_OK || streamLength > CODEC_PAGE_SIZE) {
        StatAdd(&ZynStatistics.FastCodecCompressions, 1);
        return StoreBytes(record);
    }
    const UCHAR* page = record->Source;
    record->Source = area->Output;
    record->Length = static_cast<ULONG>(streamLength);
    const NTSTATUS status = StoreBytes(record);
    // Kind is marked compressed whatever StoreBytes answered, and the record is pointed back at
    // the uncompressed page.
    record->Kind = StoreKindCompressed;
    record->Source = page;
    record->Length = CODEC_PAGE_SIZE;
    if (status != STORE_NO_BLOCKS) {
        StatAdd(&ZynStatistics.Compressions, 1);
    }
    return status;
}

}  // namespace

NTSTATUS StorePage(PageCodec* codec, ChunkPool* pool, const void* page, UCHAR flags, BlockChain* chain,
                   UCHAR* kind)
{
    BlockChain previous = *chain;
    // When the codec is not ready, the answer is STORE_NOT_READY with no kind and a null chain,
    // and the previous chain is neither reused nor freed here.
    NTSTATUS status = STORE_NOT_READY;
    *kind = StoreKindNone;
    *chain = nullptr;
    InterlockedIncrement(&codec->Users);

    if (ReadNoFence(&codec->Ready) != 0) {
        StoreRecord record = {};
        record.Source = static_cast<const UCHAR*>(page);
        record.Length = CODEC_PAGE_SIZE;
        record.Pool = pool;
        record.Chain = previous;
        BeginMapping(pool->Source);
        record.Have = PrepareChainForWrite(pool, &record.Chain, &record.Tail);
        if (ZynParameters.FastCodec != 0 || (flags & PolicyStoreRaw) != 0) {
            StatAdd(&ZynStatistics.FastCodecCompressions, 1);
            status = StoreBytes(&record);
        } else {
            status = CompressPage(codec, &record);
        }
        EndMapping(pool->Source);
        *kind = record.Kind;
        if (NT_SUCCESS(status)) {
            *chain = record.Result;
            // The per-size counter is indexed by block count less one, so a three-block result
            // counts in entry 2.
            StatIncrement(&ZynStatistics.CompressionsByBlocks[record.Need - 1]);
        }
    }

    InterlockedDecrement(&codec->Users);
    return status;
}
