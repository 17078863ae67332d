// The page codec's load path: a block chain back into a page.
#include <cstring>

#include <lzo/lzo1x.h>

#include "control/zyncontrol.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "memory/chunklists.h"
#include "memory/codec.h"
#include "memory/memstats.h"
#include "memory/physpagesource.h"

namespace {

// Copies count mapped blocks, in order, into buffer (at most a page); blocks that lie one after
// the other in memory take one copy. Answers the bytes copied.
ULONG GatherBlocks(PVOID* addresses, ULONG count, PUCHAR buffer)
{
    ULONG copied = 0;
    ULONG i = 0;
    while (i < count && copied < CODEC_PAGE_SIZE) {
        const PUCHAR run = static_cast<PUCHAR>(addresses[i]);
        ULONG runBytes = BLOCK_SIZE;
        for (i++; i < count && copied + runBytes < CODEC_PAGE_SIZE && addresses[i] == run + runBytes; i++) {
            runBytes += BLOCK_SIZE;
        }
        CopyBytes(buffer + copied, run, runBytes);
        copied += runBytes;
    }
    return copied;
}

// Decodes the stream held by count mapped blocks into the page; the blocks are taken as one
// byte sequence of count × 512 bytes, gathered first unless they already lie one after the
// other. The decoder checks every step against both ends, so a damaged stream stops with an
// error instead of reading or writing outside its buffers.
NTSTATUS DecodeStream(PageCodec* codec, PVOID* addresses, ULONG count, PUCHAR page)
{
    if (count == 0) {
        return STATUS_DATA_ERROR;
    }
    const UCHAR* stream = static_cast<const UCHAR*>(addresses[0]);
    for (ULONG i = 1; i < count; i++) {
        if (addresses[i] != stream + i * BLOCK_SIZE) {
            PUCHAR gathered = codec->WorkAreas[KeGetCurrentProcessorNumber()].Page;
            GatherBlocks(addresses, count, gathered);
            stream = gathered;
            break;
        }
    }
    lzo_uint decoded = CODEC_PAGE_SIZE;
    const int result = lzo1x_decompress_safe(stream, count * BLOCK_SIZE, page, &decoded, nullptr);
    // The stream ends with its marker; the padding of its last block is left over.
    if ((result == LZO_E_OK || result == LZO_E_INPUT_NOT_CONSUMED) && decoded == CODEC_PAGE_SIZE) {
        return STATUS_SUCCESS;
    }
    return STATUS_DATA_ERROR;
}

// Copies the page out of a raw chain of 8 blocks.
NTSTATUS CopyRaw(PVOID* addresses, ULONG count, PUCHAR page)
{
    return GatherBlocks(addresses, count, page) == CODEC_PAGE_SIZE ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

}  // namespace

NTSTATUS LoadPage(PageCodec* codec, ChunkPool* pool, BlockChain* chain, UCHAR kind, void* destination)
{
    if (kind != StoreKindCompressed && kind != StoreKindRaw) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR page = static_cast<PUCHAR>(destination);
    PVOID addresses[BLOCKS_PER_PAGE];
    NTSTATUS status;

    BeginMapping(pool->Source);
    const ULONG count = MapChainForRead(pool, chain, addresses);
    if (kind == StoreKindCompressed) {
        status = DecodeStream(codec, addresses, count, page);
        StatAdd(&ZynStatistics.Decompressions, 1);
    } else {
        status = CopyRaw(addresses, count, page);
        StatAdd(&ZynStatistics.FastCodecDecompressions, 1);
    }
    EndMapping(pool->Source);

    if (!NT_SUCCESS(status)) {
        // What was decoded is not the page: hand out zeros rather than a mix of bytes.
        std::memset(page, 0, CODEC_PAGE_SIZE);
        InterlockedIncrement(&codec->DamagedPages);
        // Dropped by the reporter above PASSIVE_LEVEL.
        ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), kind, "Damaged cached page");
    }
    return status;
}
